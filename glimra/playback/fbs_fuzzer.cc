// Fuzz target: any file offered as a recording is read and played to a
// viewer that keeps asking for updates, without crashing or hanging.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "glimra/logger/logger.h"
#include "glimra/playback/fbs_play_listener.h"
#include "glimra/playback/fbs_reader.h"

namespace {

class NullViewer : public glimra::IServerConn {
 public:
  glimra::PixelFormat CurrentPixelFormat() const override { return pf; }
  std::string DesktopName() const override { return ""; }
  glimra::EncodingList Encodings() const override { return {}; }
  uint16_t Height() const override { return 0; }
  std::string Protocol() const override { return ""; }
  base::Result<size_t> Read(std::span<uint8_t>) override { return glimra::EofError(); }
  void SetColorMap(const glimra::ColorMap&) override {}
  void SetDesktopName(std::string) override {}
  void SetEncodings(const std::vector<glimra::EncodingType>&) override {}
  void SetHeight(uint16_t) override {}
  void SetPixelFormat(const glimra::PixelFormat& p) override { pf = p; }
  void SetProtoVersion(std::string) override {}
  void SetWidth(uint16_t) override {}
  uint16_t Width() const override { return 0; }
  base::Status Write(std::span<const uint8_t>) override { return base::Status::Ok(); }
  glimra::PixelFormat pf;
};

class Request : public glimra::ClientMessage {
 public:
  base::Result<std::shared_ptr<glimra::ClientMessage>> Read(glimra::ByteReader&) override {
    return base::Status::Error("unused");
  }
  glimra::ClientMessageType Type() const override {
    return glimra::FramebufferUpdateRequestMsgType;
  }
  base::Status Write(glimra::ByteWriter&) const override { return base::Status::Ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    glimra::logger::SetOutputFdForTesting(-1);
    return true;
  }();
  (void)quiet;
  int fd = memfd_create("fbs", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  NullViewer viewer;
  auto reader = glimra::ConnectFbsFile("/proc/self/fd/" + std::to_string(fd), viewer);
  if (reader.ok()) {
    glimra::FBSPlayListener play(viewer, reader.value(),
                                 {[] { return int64_t{0}; }, [](int64_t) {}});
    glimra::RfbSegment seg;
    seg.SegmentType = glimra::SegmentFullyParsedClientMessage;
    seg.ClientMsg = std::make_shared<Request>();
    for (int i = 0; i < 64; ++i) play.Consume(seg).IgnoreError();  // any answer; no crash
  }
  close(fd);
  return 0;
}
