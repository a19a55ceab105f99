#include "lib/testing/test_pki.h"

namespace testing_util {

TestPki::TestPki(std::vector<std::string> names) {
  std::string args = "init '" + dir() + "'";
  for (const std::string& n : names) args += " '" + n + "'";
  Run(args);  // a failure is left in error()
}

bool TestPki::Run(const std::string& args, std::string* output) {
  std::string out;
  int rc = RunShell("'" + SourcePath("server/velto-pki") + "' " + args, &out);
  if (output != nullptr) *output = out;
  if (rc != 0) error_ = "velto-pki " + args + ": " + out;
  return rc == 0;
}

bool TestPki::Issue(const std::string& id) { return Run("issue '" + dir() + "' '" + id + "'"); }

bool TestPki::Revoke(const std::string& id) { return Run("revoke '" + dir() + "' '" + id + "'"); }

bool TestPki::IssueExpired(const std::string& id) {
  if (!Issue(id)) return false;
  const std::string d = dir() + "/nodes/" + id;
  std::string out;
  int rc = RunShell("cd '" + d + "' && openssl req -new -key node.key -subj '/CN=" + id +
                        "' -out expired.csr && VELTO_PKI_SAN=DNS:unused openssl ca -batch -notext"
                        " -config ../../ca.cnf -extensions node_ext -startdate 20200101000000Z"
                        " -enddate 20200102000000Z -in expired.csr -out node.crt",
                    &out);
  if (rc != 0) error_ = "expired certificate: " + out;
  return rc == 0;
}

}  // namespace testing_util
