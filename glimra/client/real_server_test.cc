// The client side against a real RFB encoder: for each encoding and pixel
// depth, hundreds of updates must be followed in step, and the publishing
// read must hand on exactly the bytes the server sent. (The library here is
// built without PNG support, so it never sends TightPNG.)
#include <cstdlib>
#include <string>
#include <vector>

#include "glimra/client/testdata/follow_check.h"
#include "glimra/client/testdata/rfb_test_server.h"
#include "gtest/gtest.h"

namespace glimra {
namespace {

struct Param {
  EncodingType enc;
  int bpp;
};

class RealServerTest : public testing::TestWithParam<Param> {};

TEST_P(RealServerTest, FollowsHundredsOfUpdatesByteForByte) {
  const Param p = GetParam();
  testdata::RfbTestServer server(96, 64);
  ASSERT_NE(server.port(), 0);
  auto stream = testdata::DialTcp(server.port());
  ASSERT_NE(stream, nullptr);
  testdata::FollowOptions o;
  o.bpp = p.bpp;
  o.encodings = {p.enc, EncCursorPseudo, EncLastRectPseudo};
  if (p.enc == EncCopyRect) o.encodings.push_back(EncHextile);
  // GLIMRA_SEED_DIR=dir writes the start of each stream as a fuzzing seed.
  if (const char* dir = getenv("GLIMRA_SEED_DIR")) {
    o.seed_path =
        std::string(dir) + "/" + std::string(EncodingTypeName(p.enc)) + "_" + std::to_string(p.bpp);
  }
  auto r = testdata::FollowUpdates(stream, o);
  ASSERT_EQ(r.connect_error, "");
  EXPECT_FALSE(r.loop_ended) << "the reading loop lost step";
  EXPECT_EQ(r.updates, o.updates);
  EXPECT_TRUE(r.bytes_match) << "published bytes differ from the bytes received";
  // Raw is read by a fresh object per update, outside the counted list.
  if (p.enc != EncRaw) {
    EXPECT_GT(r.rects[p.enc], 0);
  }
  EXPECT_GT(r.rects[EncCursorPseudo], 0);
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (EncodingType enc :
       {EncRaw, EncCopyRect, EncRRE, EncCoRRE, EncHextile, EncZlib, EncTight, EncZRLE}) {
    for (int bpp : {8, 16, 32}) out.push_back({enc, bpp});
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Encodings, RealServerTest, testing::ValuesIn(AllParams()),
                         [](const testing::TestParamInfo<Param>& info) {
                           std::string name(EncodingTypeName(info.param.enc));
                           return name + "_" + std::to_string(info.param.bpp) + "bpp";
                         });

}  // namespace
}  // namespace glimra
