#include "glimra/server/client_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts how many bytes were taken, to show that a refused message reads no
// further than its header.
class CountingReader : public ByteReader {
 public:
  explicit CountingReader(const Bytes& b) : inner_(b) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_.Read(buf);
    if (n.ok()) taken += *n;
    return n;
  }
  size_t taken = 0;

 private:
  SpanReader inner_;
};

std::shared_ptr<ClientMessage> Prototype(ClientMessageType t) {
  for (auto& m : DefaultClientMessages()) {
    if (m->Type() == t) return m;
  }
  return nullptr;
}

// Whole messages as viewers send them: reading the body after the type byte
// and writing the record again must reproduce every byte.
TEST(ClientMessagesTest, ReadThenWriteReproducesTheWireForm) {
  const std::vector<Bytes> cases = {
      {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0},
      {2, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0x11},
      {2, 0, 0, 0},
      {3, 1, 0, 10, 0, 20, 4, 0, 3, 0},
      {4, 1, 0, 0, 0, 0, 0xff, 0x0d},
      {5, 4, 1, 2, 3, 4},
      {6, 0, 0, 0, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'},
      {6, 0, 0, 0, 0, 0, 0, 0},
      {255, 0, 0, 1, 0, 0, 0, 0x61, 0, 0, 0, 0x1e},
      // SetDesktopSize: 800x600 with one screen, then with two.
      {251, 0, 3, 0x20, 2, 0x58, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3, 0x20, 2, 0x58, 0, 0, 0, 0},
      {251, 0, 0, 0x10, 0, 0x10, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0,    0, 8, 0, 0x10,
       0,   0, 0, 0,    0, 0,    0, 2, 0, 8, 0, 0, 0, 8, 0, 0x10, 0, 0, 0, 0},
  };
  for (const Bytes& wire : cases) {
    SCOPED_TRACE(::testing::PrintToString(wire));
    auto proto = Prototype(wire[0]);
    ASSERT_NE(proto, nullptr);
    Bytes body(wire.begin() + 1, wire.end());
    SpanReader r(body);
    auto m = proto->Read(r);
    ASSERT_TRUE(m.ok()) << m.status().message();
    EXPECT_EQ(r.Remaining(), 0u);
    EXPECT_EQ((*m)->Type(), wire[0]);
    VectorWriter w;
    ASSERT_TRUE((*m)->Write(w).ok());
    EXPECT_EQ(w.bytes, wire);
  }
}

TEST(ClientMessagesTest, FieldsAreDecodedBigEndianAndSigned) {
  Bytes body = {0, 0, 2, 0xff, 0xff, 0xff, 0x11, 0, 0, 0, 7};
  SpanReader r(body);
  auto m = MsgSetEncodings().Read(r);
  ASSERT_TRUE(m.ok());
  auto* se = dynamic_cast<MsgSetEncodings*>(m->get());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->EncNum, 2);
  EXPECT_EQ(se->Encodings, (std::vector<EncodingType>{-239, 7}));

  Bytes pf = {0, 0, 0, 16, 16, 1, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0};
  SpanReader r2(pf);
  auto p = MsgSetPixelFormat().Read(r2);
  ASSERT_TRUE(p.ok());
  auto* spf = dynamic_cast<MsgSetPixelFormat*>(p->get());
  PixelFormat want{16, 16, 1, 1, 31, 63, 31, 11, 5, 0};
  EXPECT_EQ(spf->PF, want);
}

TEST(ClientMessagesTest, WriteRaisesCountsToTheListLength) {
  MsgSetEncodings se;
  se.Encodings = {0, 7};
  VectorWriter w;
  ASSERT_TRUE(se.Write(w).ok());
  EXPECT_EQ(se.EncNum, 2);
  EXPECT_EQ(w.bytes, (Bytes{2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7}));

  MsgClientCutText ct;
  ct.Text = "abc";
  VectorWriter w2;
  ASSERT_TRUE(ct.Write(w2).ok());
  EXPECT_EQ(ct.Length, 3u);
  EXPECT_EQ(w2.bytes, (Bytes{6, 0, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'}));
}

TEST(ClientMessagesTest, OversizedCutTextIsRefusedAfterItsHeader) {
  // 16 MiB + 1 announced, followed by a few bytes that must stay unread.
  Bytes body = {0, 0, 0, 0x01, 0x00, 0x00, 0x01, 'x', 'y'};
  CountingReader r(body);
  auto m = MsgClientCutText().Read(r);
  ASSERT_FALSE(m.ok());
  EXPECT_NE(m.status().message().find("exceeds"), std::string::npos);
  EXPECT_EQ(r.taken, 7u);

  // Exactly at the bound is accepted (the text itself is then short here).
  Bytes at = {0, 0, 0, 0x01, 0x00, 0x00, 0x00};
  SpanReader r2(at);
  auto m2 = MsgClientCutText().Read(r2);
  ASSERT_FALSE(m2.ok());
  EXPECT_TRUE(IsEof(m2.status()));
}

TEST(ClientMessagesTest, TruncatedBodiesFail) {
  for (auto& proto : DefaultClientMessages()) {
    SCOPED_TRACE(int{proto->Type()});
    Bytes two = {0, 1};
    SpanReader r(two);
    EXPECT_FALSE(proto->Read(r).ok());
  }
}

TEST(ClientMessagesTest, DefaultPrototypesInTypeOrder) {
  std::vector<int> types;
  for (auto& m : DefaultClientMessages()) types.push_back(m->Type());
  EXPECT_EQ(types, (std::vector<int>{0, 2, 3, 4, 5, 6, 251, 255}));
}

}  // namespace
}  // namespace glimra
