// Playing a recording to one viewer: ConnectFbsFile opens it and gives the
// viewer connection the recorded size and pixel format; FBSPlayListener then
// answers each FramebufferUpdateRequest with the next recorded server
// message, paced by the recording's timestamps from the first request on.
//
// The recorded bytes are played as recorded: a viewer that asks for another
// pixel format gets them all the same, and one warning line says so.
//
// The listener lives on the viewer connection's listener list and runs on
// that connection's thread; it neither owns the connection nor outlives it.
#ifndef VELTO_GLIMRA_PLAYBACK_FBS_PLAY_LISTENER_H_
#define VELTO_GLIMRA_PLAYBACK_FBS_PLAY_LISTENER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "glimra/common/interfaces.h"
#include "glimra/common/segment.h"
#include "glimra/playback/fbs_reader.h"

namespace glimra {

// Opens `filename`, reads the start of its stream and stores its size, pixel
// format and name in `conn`.
base::Result<std::shared_ptr<FbsReader>> ConnectFbsFile(const std::string& filename,
                                                        IServerConn& conn);

class FBSPlayListener : public SegmentConsumer {
 public:
  // The clock (milliseconds since the epoch) and the pause; tests replace
  // them.
  struct Timing {
    std::function<int64_t()> now_ms;
    std::function<void(int64_t ms)> sleep_ms;
  };

  FBSPlayListener(IServerConn& conn, std::shared_ptr<VncStreamFileReader> fbs);
  FBSPlayListener(IServerConn& conn, std::shared_ptr<VncStreamFileReader> fbs, Timing timing);

  // Never fails: playback errors are logged and the viewer stays connected.
  base::Status Consume(const RfbSegment& seg) override;
  // Plays exactly one recorded server message (recorded fences are skipped).
  // Plays the next recorded message; the error is a failed write to the viewer.
  base::Status sendFbsMessage();

  IServerConn& Conn;
  std::shared_ptr<VncStreamFileReader> Fbs;

 private:
  std::map<uint8_t, std::shared_ptr<ServerMessage>> serverMessageMap;
  bool firstSegDone = false;
  bool warnedPixelFormat_ = false;
  int64_t startTime = 0;
  Timing timing_;
};

std::shared_ptr<FBSPlayListener> NewFBSPlayListener(IServerConn& conn,
                                                    std::shared_ptr<VncStreamFileReader> reader);

}  // namespace glimra

#endif  // VELTO_GLIMRA_PLAYBACK_FBS_PLAY_LISTENER_H_
