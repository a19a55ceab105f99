#include "glimra/playback/fbs_play_listener.h"

#include <chrono>
#include <thread>
#include <vector>

#include "glimra/client/server_messages.h"
#include "glimra/common/rfb_constants.h"
#include "glimra/logger/logger.h"
#include "glimra/recorder/recorder.h"

namespace glimra {

namespace {

// Gathers a copied message into large writes to the viewer.
class ViewerWriter : public ByteWriter {
 public:
  static constexpr size_t kFlushAt = 64 * 1024;
  explicit ViewerWriter(IServerConn& conn) : conn_(conn) {}
  base::Status Write(std::span<const uint8_t> data) override {
    pending_.insert(pending_.end(), data.begin(), data.end());
    return pending_.size() >= kFlushAt ? Flush() : base::Status::Ok();
  }
  base::Status Flush() {
    if (pending_.empty()) return base::Status::Ok();
    base::Status s = conn_.Write(pending_);
    pending_.clear();
    if (!s.ok() && failed_.ok()) failed_ = s;
    return s;
  }
  // The first failed write to the viewer, or ok.
  const base::Status& failed() const { return failed_; }

 private:
  IServerConn& conn_;
  std::vector<uint8_t> pending_;
  base::Status failed_;
};

constexpr uint8_t kServerFenceType = 248;

// A recorded fence: 3 padding bytes, 32-bit flags, a length byte and that
// many payload bytes.
base::Status SkipFence(ByteReader& r) {
  uint8_t head[8];
  base::Status s = ReadFull(r, head);
  if (!s.ok()) return s;
  std::vector<uint8_t> payload(head[7]);
  return payload.empty() ? base::Status::Ok() : ReadFull(r, payload);
}

}  // namespace

base::Result<std::shared_ptr<FbsReader>> ConnectFbsFile(const std::string& filename,
                                                        IServerConn& conn) {
  auto reader = FbsReader::NewFbsReader(filename);
  if (!reader.ok()) {
    logger::Error("failed to open fbs reader:", reader.status());
    return reader.status();
  }
  auto init = (*reader)->ReadStartSession();
  if (!init.ok()) {
    logger::Error("failed to open read fbs start session:", init.status());
    return init.status();
  }
  conn.SetPixelFormat(init->PixelFormat);
  conn.SetHeight(init->FBHeight);
  conn.SetWidth(init->FBWidth);
  conn.SetDesktopName(std::string(init->NameText.begin(), init->NameText.end()));
  return reader.value();
}

FBSPlayListener::FBSPlayListener(IServerConn& conn, std::shared_ptr<VncStreamFileReader> fbs)
    : FBSPlayListener(conn, std::move(fbs), Timing{}) {}

FBSPlayListener::FBSPlayListener(IServerConn& conn, std::shared_ptr<VncStreamFileReader> fbs,
                                 Timing timing)
    : Conn(conn), Fbs(std::move(fbs)), timing_(std::move(timing)) {
  serverMessageMap[0] = std::make_shared<MsgFramebufferUpdate>();
  serverMessageMap[1] = std::make_shared<MsgSetColorMapEntries>();
  serverMessageMap[2] = std::make_shared<MsgBell>();
  serverMessageMap[3] = std::make_shared<MsgServerCutText>();
  if (!timing_.now_ms) timing_.now_ms = getNowMillisec;
  if (!timing_.sleep_ms)
    timing_.sleep_ms = [](int64_t ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
}

std::shared_ptr<FBSPlayListener> NewFBSPlayListener(IServerConn& conn,
                                                    std::shared_ptr<VncStreamFileReader> reader) {
  return std::make_shared<FBSPlayListener>(conn, std::move(reader));
}

base::Status FBSPlayListener::Consume(const RfbSegment& seg) {
  if (seg.SegmentType != SegmentFullyParsedClientMessage || !seg.ClientMsg)
    return base::Status::Ok();
  const ClientMessageType type = seg.ClientMsg->Type();
  logger::Debugf("ClientUpdater.Consume:(vnc-server-bound) got ClientMessage type=%s",
                 ClientMessageTypeName(type));
  if (auto asked = RequestedPixelFormat(*seg.ClientMsg)) {
    const PixelFormat recorded = Fbs->CurrentPixelFormat();
    if (!(*asked == recorded) && !warnedPixelFormat_) {
      warnedPixelFormat_ = true;
      logger::Warn("FBSPlayListener: the viewer asked for pixel format", asked->String(),
                   "but the recording is in", recorded.String(), "and is played as recorded");
    }
    return base::Status::Ok();
  }
  if (type != FramebufferUpdateRequestMsgType) return base::Status::Ok();
  if (!firstSegDone) {
    firstSegDone = true;
    startTime = timing_.now_ms();
  }
  return sendFbsMessage();
}

base::Status FBSPlayListener::sendFbsMessage() {
  uint8_t type = 0;
  for (;;) {
    auto t = ReadU8(*Fbs);
    if (!t.ok()) {
      logger::Error("TestServer.NewConnHandler: Error in reading FBS segment: ", t.status());
      return base::Status::Ok();
    }
    type = *t;
    if (type != kServerFenceType) break;
    // The fence's length is known from its own fields, so it can be passed
    // over and the next message played in its place; the viewer never asked
    // for fences.
    logger::Debug("FBSPlayListener.sendFbsMessage: skipping recorded ServerFence");
    base::Status s = SkipFence(*Fbs);
    if (!s.ok()) {
      logger::Error("TestServer.NewConnHandler: Error in reading FBS segment: ", s);
      return base::Status::Ok();
    }
  }
  ViewerWriter out(Conn);
  // One byte is only gathered; a failed write to the viewer shows on Flush.
  out.Write(std::span<const uint8_t>(&type, 1)).IgnoreError();
  auto it = serverMessageMap.find(type);
  if (it == serverMessageMap.end()) {
    base::Status flushed = out.Flush();
    logger::Error("TestServer.NewConnHandler: Error unknown message type: ", type);
    return flushed;
  }
  const int64_t wait = static_cast<int64_t>(Fbs->CurrentTimestamp()) + startTime - timing_.now_ms();
  if (wait > 0) timing_.sleep_ms(wait);
  base::Status s = it->second->CopyTo(*Fbs, out, *Fbs);
  base::Status f = out.Flush();
  if (s.ok()) s = f;
  if (!s.ok()) logger::Error("TestServer.NewConnHandler: Error in reading FBS segment: ", s);
  // The end of the recording leaves the viewer connected; a viewer that
  // cannot be written to ends its session.
  return out.failed();
}

}  // namespace glimra
