// velto-pki, the fleet's certificate authority tool, run as the operator
// runs it: what its certificates say, which requests it refuses, and what
// a revocation changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "lib/testing/test_pki.h"
#include "lib/testing/test_util.h"

namespace {

using testing_util::RunShell;
using testing_util::TestPki;

std::string Text(const std::string& cert) {
  std::string out;
  RunShell("openssl x509 -noout -text -in '" + cert + "'", &out);
  return out;
}

bool Verifies(const TestPki& pki, const std::string& cert) {
  return RunShell("openssl verify -CAfile '" + pki.ca() + "' -crl_check -CRLfile '" + pki.crl() +
                  "' '" + cert + "'") == 0;
}

TEST(VeltoPkiTest, CertificatesSayWhatTheFleetNeeds) {
  TestPki pki({"velto.example", "10.0.0.1"});
  ASSERT_TRUE(pki.ok()) << pki.error();
  ASSERT_TRUE(pki.Run("--days 10 issue '" + pki.dir() + "' node-7")) << pki.error();

  const std::string server = Text(pki.server_cert());
  EXPECT_NE(server.find("DNS:velto.example, IP Address:10.0.0.1"), std::string::npos) << server;
  EXPECT_NE(server.find("TLS Web Server Authentication"), std::string::npos);
  const std::string node = Text(pki.node_cert("node-7"));
  EXPECT_NE(node.find("Subject: CN = node-7"), std::string::npos) << node;
  EXPECT_NE(node.find("TLS Web Client Authentication"), std::string::npos);
  for (const std::string& text : {server, node, Text(pki.ca())}) {
    EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos) << text;
  }
  // --days 10: still valid in nine days, no longer in eleven.
  ASSERT_EQ(RunShell("openssl x509 -noout -checkend 777600 -in '" + pki.node_cert("node-7") + "'"),
            0);
  EXPECT_NE(RunShell("openssl x509 -noout -checkend 950400 -in '" + pki.node_cert("node-7") + "'"),
            0);

  struct stat st {};
  ASSERT_EQ(stat(pki.node_key("node-7").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((pki.dir() + "/ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(VeltoPkiTest, RevocationListsEveryCertificateOfTheIdOnly) {
  TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  ASSERT_TRUE(pki.Issue("a") && pki.Issue("b")) << pki.error();
  const std::string first_a = pki.dir() + "/first-a.crt";
  ASSERT_EQ(RunShell("cp '" + pki.node_cert("a") + "' '" + first_a + "'"), 0);
  ASSERT_TRUE(pki.Issue("a")) << pki.error();  // a second certificate for the same node
  EXPECT_TRUE(Verifies(pki, first_a));
  ASSERT_TRUE(pki.Revoke("a")) << pki.error();
  EXPECT_FALSE(Verifies(pki, first_a));
  EXPECT_FALSE(Verifies(pki, pki.node_cert("a")));
  EXPECT_TRUE(Verifies(pki, pki.node_cert("b")));
  // Enrolled again after the revocation, the node is trusted again.
  ASSERT_TRUE(pki.Issue("a")) << pki.error();
  EXPECT_TRUE(Verifies(pki, pki.node_cert("a")));
}

TEST(VeltoPkiTest, RefusesWhatWouldHarmTheAuthority) {
  TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string d = "'" + pki.dir() + "' ";
  for (const std::string& args :
       {"init " + d + "other.example", "issue " + d + "../escape", "issue " + d + "'a/b'",
        "issue " + d + "'CN=x, O=y'", "issue " + d + "''", "--days 0 issue " + d + "n",
        "--days x issue " + d + "n", "revoke " + d + "never-issued",
        "issue '" + pki.dir() + "/none' n"}) {
    std::string out;
    EXPECT_FALSE(pki.Run(args, &out)) << args;
    EXPECT_NE(out.find("velto-pki"), std::string::npos) << args << ": " << out;
  }
  EXPECT_TRUE(Verifies(pki, pki.server_cert())) << "the authority is intact";
}

}  // namespace
