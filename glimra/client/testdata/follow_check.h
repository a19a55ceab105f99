// Test helper: drives a ClientConn against a real server, asking for one
// update after another in a chosen pixel format and encoding list, and
// checks that the reading loop stays in step and publishes exactly the
// bytes received after the handshake.
//
// Test-only. One call at a time per stream.
#ifndef VELTO_GLIMRA_CLIENT_TESTDATA_FOLLOW_CHECK_H_
#define VELTO_GLIMRA_CLIENT_TESTDATA_FOLLOW_CHECK_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "glimra/client/client_auth.h"
#include "glimra/common/pixel_format.h"
#include "glimra/common/rfb_constants.h"
#include "glimra/common/stream.h"

namespace glimra::testdata {

struct FollowOptions {
  std::vector<std::shared_ptr<ClientAuth>> auth;
  int bpp = 32;
  std::vector<EncodingType> encodings;
  int updates = 300;
  // Ask for whole frames rather than changes only.
  bool full_frames = false;
  // Called on the test's thread each time another tenth of the updates
  // has arrived (with the count so far), to change the desktop.
  std::function<void(int)> on_progress;
  // Where to write the start of the stream as a fuzzing seed, if set.
  std::string seed_path;
};

struct FollowResult {
  std::string connect_error;  // empty when the handshake succeeded
  int updates = 0;
  bool loop_ended = false;   // the loop stopped before we closed it
  bool bytes_match = false;  // published == received, in order
  size_t published = 0;
  std::map<EncodingType, int> rects;  // rectangles read, by encoding
  std::string desktop_name;
};

FollowResult FollowUpdates(std::shared_ptr<Stream> stream, const FollowOptions& options);

// A format of 8, 16 or 32 bits per pixel (true colour).
PixelFormat TestFormat(int bpp);

// A socket connected to 127.0.0.1:port or to a Unix socket path.
std::shared_ptr<Stream> DialTcp(int port);
std::shared_ptr<Stream> DialUnix(const std::string& path);

}  // namespace glimra::testdata

#endif  // VELTO_GLIMRA_CLIENT_TESTDATA_FOLLOW_CHECK_H_
