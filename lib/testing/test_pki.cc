#include "lib/testing/test_pki.h"

#include <cstdio>

namespace testing_util {
namespace {

// Runs `command` through the shell; its exit status, output in `output`.
int Shell(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (output != nullptr) *output = text;
  return rc;
}

}  // namespace

TestPki::TestPki(std::vector<std::string> names) {
  std::string args = "init '" + dir() + "'";
  for (const std::string& n : names) args += " '" + n + "'";
  Run(args);  // a failure is left in error()
}

bool TestPki::Run(const std::string& args, std::string* output) {
  std::string out;
  int rc = Shell("'" + SourcePath("server/velto-pki") + "' " + args, &out);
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
  int rc = Shell("cd '" + d + "' && openssl req -new -key node.key -subj '/CN=" + id +
                     "' -out expired.csr && VELTO_PKI_SAN=DNS:unused openssl ca -batch -notext"
                     " -config ../../ca.cnf -extensions node_ext -startdate 20200101000000Z"
                     " -enddate 20200102000000Z -in expired.csr -out node.crt",
                 &out);
  if (rc != 0) error_ = "expired certificate: " + out;
  return rc == 0;
}

}  // namespace testing_util
