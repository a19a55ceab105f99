#include "glimra/client/testdata/follow_check.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "glimra/client/client_conn.h"
#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"
#include "lib/testing/test_util.h"

namespace glimra::testdata {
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

// Counts the rectangles each encoding reads (on the loop's thread).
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

// Asks for the next update after each one and keeps what was published.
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
      ClientConn* c = conn.load();
      if (++updates < target && c) return c->Write(Request(!full_frames));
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
  std::atomic<ClientConn*> conn{nullptr};
  uint16_t width = 0, height = 0;
  std::atomic<int> updates{0};
  int target = 0;
  bool full_frames = false;
  size_t handshake_size = 0;
  std::mutex mu;
  Bytes published;
};

}  // namespace

PixelFormat TestFormat(int bpp) {
  if (bpp == 16) return {16, 16, 0, 1, 31, 63, 31, 11, 5, 0};
  if (bpp == 8) return {8, 8, 0, 1, 7, 7, 3, 0, 3, 6};
  return NewPixelFormat(32);
}

FollowResult FollowUpdates(std::shared_ptr<Stream> raw, const FollowOptions& o) {
  // GLIMRA_TEST_LOG=debug shows every message and rectangle read.
  if (const char* level = getenv("GLIMRA_TEST_LOG")) logger::SetLogLevel(level);
  FollowResult result;
  auto tee = std::make_shared<TeeStream>(std::move(raw));
  auto config = std::make_shared<ClientConfig>();
  config->Auth = o.auth;
  std::atomic<bool> ended{false};
  config->OnLoopExit = [&] { ended = true; };
  auto driver = std::make_shared<Driver>();
  driver->tee = tee.get();
  driver->target = o.updates;
  driver->full_frames = o.full_frames;
  std::map<EncodingType, int> counts;
  {
    ClientConn conn(tee, config);
    conn.Listeners()->AddListener(driver);
    if (auto s = conn.Connect(); !s.ok()) {
      result.connect_error = s.message();
      return result;
    }
    result.desktop_name = conn.DesktopName;
    driver->width = conn.FrameBufferWidth;
    driver->height = conn.FrameBufferHeight;
    EncodingList encs;
    EncodingList all = NewDefaultEncodings();
    all.push_back(std::make_shared<ExtendedDesktopSizePseudoEncoding>());
    all.push_back(std::make_shared<DesktopNamePseudoEncoding>());
    for (auto& e : all) encs.push_back(std::make_shared<Counting>(e, counts));
    conn.SetEncodings(encs);

    const PixelFormat pf = TestFormat(o.bpp);
    if (conn.SetPixelFormat(pf).ok()) conn.StorePixelFormat(pf);
    Bytes set_encodings = {2, 0};
    PutU16(set_encodings, static_cast<uint16_t>(o.encodings.size()));
    for (EncodingType e : o.encodings) PutU32(set_encodings, static_cast<uint32_t>(e));
    // A target that refuses these writes has gone; the loop's end shows it.
    conn.Write(set_encodings).IgnoreError();
    driver->conn = &conn;
    conn.Write(driver->Request(false)).IgnoreError();

    const int step = std::max(1, o.updates / 10);
    for (int next = step; next <= o.updates; next += step) {
      testing_util::WaitUntil([&] { return driver->updates >= next || ended; },
                              std::chrono::seconds(60));
      if (ended || driver->updates < next) break;
      if (o.on_progress) o.on_progress(driver->updates);
    }
    testing_util::WaitUntil([&] { return driver->updates >= o.updates || ended; },
                            std::chrono::seconds(60));
    result.loop_ended = ended;
    driver->conn = nullptr;
    conn.Close().IgnoreError();  // only to end the loop awaited next
    conn.Wait();
  }
  result.updates = driver->updates;
  result.rects = counts;
  Bytes published;
  {
    std::lock_guard<std::mutex> lock(driver->mu);
    published = driver->published;
  }
  std::lock_guard<std::mutex> lock(tee->mu);
  result.published = published.size();
  result.bytes_match =
      tee->seen.size() >= driver->handshake_size + published.size() &&
      std::equal(published.begin(), published.end(), tee->seen.begin() + driver->handshake_size);
  if (!o.seed_path.empty()) {
    std::string seed(1, static_cast<char>(o.bpp == 8 ? 0 : o.bpp == 16 ? 1 : 2));
    seed.append(published.begin(), published.begin() + std::min<size_t>(published.size(), 3000));
    testing_util::WriteFile(o.seed_path, seed);
  }
  return result;
}

std::shared_ptr<Stream> DialTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<FdStream>(base::UniqueFd(fd));
}

std::shared_ptr<Stream> DialUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return nullptr;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return nullptr;
  }
  return std::make_shared<FdStream>(base::UniqueFd(fd));
}

}  // namespace glimra::testdata
