// The client side against a real RFB encoder: for each encoding and pixel
// depth, hundreds of updates must be followed in step, and the publishing
// read must hand on exactly the bytes the server sent. (The library here is
// built without PNG support, so it never sends TightPNG.)
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "glimra/client/client_conn.h"
#include "glimra/client/testdata/rfb_test_server.h"
#include "glimra/encodings/encodings.h"
#include "gtest/gtest.h"
#include "lib/testing/test_util.h"

namespace glimra {
namespace {

using Bytes = std::vector<uint8_t>;

// Keeps a copy of everything read from the socket.
class TeeStream : public Stream {
 public:
  explicit TeeStream(std::shared_ptr<Stream> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = inner_->Read(buf);
    if (n.ok()) {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(seen.end(), buf.begin(), buf.begin() + *n);
    }
    return n;
  }
  base::Status Write(std::span<const uint8_t> data) override { return inner_->Write(data); }
  base::Status Close() override { return inner_->Close(); }
  std::mutex mu;
  Bytes seen;

 private:
  std::shared_ptr<Stream> inner_;
};

// Counts the rectangles each encoding reads.
class Counting : public IEncoding {
 public:
  Counting(std::shared_ptr<IEncoding> inner, std::map<EncodingType, int>& counts)
      : inner_(std::move(inner)), counts_(counts) {}
  base::Result<std::shared_ptr<IEncoding>> Read(const PixelFormat& pf, const Rectangle& rect,
                                                RfbReadHelper& r) override {
    ++counts_[inner_->Type()];
    return inner_->Read(pf, rect, r);
  }
  EncodingType Type() const override { return inner_->Type(); }
  base::Result<size_t> WriteTo(ByteWriter& w) override { return inner_->WriteTo(w); }

 private:
  std::shared_ptr<IEncoding> inner_;
  std::map<EncodingType, int>& counts_;
};

// Asks for the next update after each one, and records what was published.
class Driver : public SegmentConsumer {
 public:
  base::Status Consume(const RfbSegment& seg) override {
    if (seg.SegmentType == SegmentServerInitMessage) {
      std::lock_guard<std::mutex> lock(tee->mu);
      handshake_size = tee->seen.size();
    }
    if (seg.SegmentType == SegmentBytes) {
      std::lock_guard<std::mutex> lock(mu);
      published.insert(published.end(), seg.Bytes.begin(), seg.Bytes.end());
    }
    if (seg.SegmentType == SegmentMessageEnd && seg.UpcomingObjectType == 0) {
      if (++updates < target && conn) return conn->Write(Request(true));
    }
    return base::Status::Ok();
  }
  Bytes Request(bool incremental) const {
    Bytes r = {3, static_cast<uint8_t>(incremental)};
    PutU16(r, 0);
    PutU16(r, 0);
    PutU16(r, width);
    PutU16(r, height);
    return r;
  }
  TeeStream* tee = nullptr;
  ClientConn* conn = nullptr;
  uint16_t width = 0, height = 0;
  std::atomic<int> updates{0};
  int target = 300;
  size_t handshake_size = 0;
  std::mutex mu;
  Bytes published;
};

PixelFormat FormatFor(int bpp) {
  PixelFormat pf = NewPixelFormat(32);
  if (bpp == 16) {
    pf = {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  } else if (bpp == 8) {
    pf = {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
  }
  return pf;
}

struct Param {
  EncodingType enc;
  int bpp;
};

class RealServerTest : public testing::TestWithParam<Param> {};

TEST_P(RealServerTest, FollowsHundredsOfUpdatesByteForByte) {
  const Param p = GetParam();
  testdata::RfbTestServer server(96, 64);
  ASSERT_NE(server.port(), 0);

  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  auto tee = std::make_shared<TeeStream>(std::make_shared<FdStream>(base::UniqueFd(fd)));

  auto config = std::make_shared<ClientConfig>();
  std::atomic<bool> ended{false};
  config->OnLoopExit = [&] { ended = true; };
  ClientConn conn(tee, config);
  auto driver = std::make_shared<Driver>();
  driver->tee = tee.get();
  conn.Listeners()->AddListener(driver);
  ASSERT_TRUE(conn.Connect().ok());
  driver->width = conn.FrameBufferWidth;
  driver->height = conn.FrameBufferHeight;

  std::map<EncodingType, int> counts;
  EncodingList encs;
  for (auto& e : NewDefaultEncodings()) encs.push_back(std::make_shared<Counting>(e, counts));
  conn.SetEncodings(encs);

  const PixelFormat pf = FormatFor(p.bpp);
  ASSERT_TRUE(conn.SetPixelFormat(pf).ok());
  conn.StorePixelFormat(pf);
  Bytes set_encodings = {2, 0};
  std::vector<EncodingType> asked = {p.enc, EncCursorPseudo, EncLastRectPseudo};
  if (p.enc == EncCopyRect) asked.push_back(EncHextile);
  PutU16(set_encodings, static_cast<uint16_t>(asked.size()));
  for (EncodingType e : asked) PutU32(set_encodings, static_cast<uint32_t>(e));
  ASSERT_TRUE(conn.Write(set_encodings).ok());
  driver->conn = &conn;
  ASSERT_TRUE(conn.Write(driver->Request(false)).ok());

  ASSERT_TRUE(testing_util::WaitUntil([&] { return driver->updates >= driver->target || ended; },
                                      std::chrono::seconds(60)));
  ASSERT_FALSE(ended) << "the reading loop lost step";
  // Raw is read by a fresh object per update, outside the counted list.
  if (p.enc != EncRaw) {
    EXPECT_GT(counts[p.enc], 0);
  }
  EXPECT_GT(counts[EncCursorPseudo], 0);

  Bytes published, seen;
  {
    std::lock_guard<std::mutex> lock(driver->mu);
    published = driver->published;
  }
  {
    std::lock_guard<std::mutex> lock(tee->mu);
    seen = tee->seen;
  }
  ASSERT_GE(seen.size(), driver->handshake_size + published.size());
  EXPECT_TRUE(std::equal(published.begin(), published.end(),
                         seen.begin() + driver->handshake_size))
      << "published bytes differ from the bytes received";
  // GLIMRA_SEED_DIR=dir writes the start of each stream as a fuzzing seed.
  if (const char* dir = getenv("GLIMRA_SEED_DIR")) {
    Bytes seed = {static_cast<uint8_t>(p.bpp == 8 ? 0 : p.bpp == 16 ? 1 : 2)};
    size_t n = std::min<size_t>(published.size(), 3000);
    seed.insert(seed.end(), published.begin(), published.begin() + n);
    testing_util::WriteFile(std::string(dir) + "/" + std::string(EncodingTypeName(p.enc)) + "_" +
                                std::to_string(p.bpp),
                            std::string(seed.begin(), seed.end()));
  }
  driver->conn = nullptr;
  (void)conn.Close();
  conn.Wait();
}

std::vector<Param> AllParams() {
  std::vector<Param> out;
  for (EncodingType enc : {EncRaw, EncCopyRect, EncRRE, EncCoRRE, EncHextile, EncZlib, EncTight,
                           EncZRLE}) {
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
