// A throwaway certificate authority for tests, made with the velto-pki tool
// the server package ships: authority, server certificate, node bundles,
// revocation, plus an already expired node certificate. Lives in a TempDir
// removed with the object.
//
// Test-only. One owner thread.
#ifndef VELTO_LIB_TESTING_TEST_PKI_H_
#define VELTO_LIB_TESTING_TEST_PKI_H_

#include <string>
#include <vector>

#include "lib/testing/test_util.h"

namespace testing_util {

class TestPki {
 public:
  // `names`: the server certificate's names (default localhost, 127.0.0.1).
  explicit TestPki(std::vector<std::string> names = {"localhost", "127.0.0.1"});

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Node bundle for `id`; false (and error()) when velto-pki fails.
  bool Issue(const std::string& id);
  // A node certificate for `id` whose validity ended in 2020.
  bool IssueExpired(const std::string& id);
  bool Revoke(const std::string& id);

  // The authority's directory (velto-pki's DIR).
  const std::string& dir() const { return pki_; }
  std::string ca() const { return dir() + "/ca.crt"; }
  std::string crl() const { return dir() + "/crl.pem"; }
  std::string server_cert() const { return dir() + "/server.crt"; }
  std::string server_key() const { return dir() + "/server.key"; }
  std::string node_cert(const std::string& id) const {
    return dir() + "/nodes/" + id + "/node.crt";
  }
  std::string node_key(const std::string& id) const { return dir() + "/nodes/" + id + "/node.key"; }

  // Runs velto-pki with `args` (shell words, already quoted); its output.
  bool Run(const std::string& args, std::string* output = nullptr);

 private:
  TempDir tmp_;
  std::string pki_ = tmp_.File("pki");
  std::string error_;
};

}  // namespace testing_util

#endif  // VELTO_LIB_TESTING_TEST_PKI_H_
