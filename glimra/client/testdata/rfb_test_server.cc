#include "glimra/client/testdata/rfb_test_server.h"

#include <arpa/inet.h>
#include <rfb/rfb.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <random>

#include "lib/testing/test_util.h"

namespace glimra::testdata {
namespace {

void Quiet(const char*, ...) {}

char kArrowShape[] =
    "x       "
    "xx      "
    "xxx     "
    "xxxx    "
    "xxxxx   "
    "xx x    "
    "x   x   "
    "     x  ";
char kArrowMask[] =
    "xx      "
    "xxx     "
    "xxxx    "
    "xxxxx   "
    "xxxxxx  "
    "xxxxx   "
    "xx  xx  "
    "     xx ";
char kBoxShape[] =
    "xxxxxxxxxxx"
    "x         x"
    "x  xxxxx  x"
    "x  x   x  x"
    "x  xxxxx  x"
    "x         x"
    "xxxxxxxxxxx";

rfbCursorPtr MakeCursor(int w, int h, char* shape, char* mask, uint32_t seed) {
  rfbCursorPtr c = rfbMakeXCursor(w, h, shape, mask);
  // A colourful rich cursor, so cursor updates carry real pixels.
  c->richSource = static_cast<unsigned char*>(calloc(w * h, 4));
  for (int i = 0; i < w * h * 4; ++i) c->richSource[i] = static_cast<unsigned char>(seed + i * 7);
  c->cleanupRichSource = TRUE;
  // Both cursors are swapped in and out; they are freed once, at the end.
  c->cleanup = FALSE;
  return c;
}

}  // namespace

RfbTestServer::RfbTestServer(int width, int height) {
  rfbLog = Quiet;
  rfbErr = Quiet;
  int argc = 0;
  rfbScreenInfoPtr s = rfbGetScreen(&argc, nullptr, width, height, 8, 3, 4);
  if (!s) return;
  s->frameBuffer = static_cast<char*>(calloc(width * height, 4));
  s->port = testing_util::PickFreePort();
  s->ipv6port = 0;
  s->autoPort = FALSE;
  s->listenInterface = htonl(INADDR_LOOPBACK);
  s->httpPort = 0;
  s->alwaysShared = TRUE;
  s->deferUpdateTime = 0;
  s->ignoreSIGPIPE = TRUE;
  rfbInitServer(s);
  if (s->listenSock == RFB_INVALID_SOCKET) {
    free(s->frameBuffer);
    rfbScreenCleanup(s);
    return;
  }
  screen_ = s;
  port_ = s->port;
  thread_ = std::thread([this] { Run(); });
}

RfbTestServer::~RfbTestServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (auto* s = static_cast<rfbScreenInfoPtr>(screen_)) {
    rfbShutdownServer(s, TRUE);
    char* fb = s->frameBuffer;
    rfbScreenCleanup(s);
    free(fb);
  }
}

void RfbTestServer::Run() {
  auto* s = static_cast<rfbScreenInfoPtr>(screen_);
  std::mt19937 rng(1234);
  const int w = s->width, h = s->height;
  auto* fb = reinterpret_cast<uint32_t*>(s->frameBuffer);
  rfbCursorPtr cursors[2] = {MakeCursor(8, 8, kArrowShape, kArrowMask, 1),
                             MakeCursor(11, 7, kBoxShape, nullptr, 99)};
  rfbSetCursor(s, cursors[0]);
  for (long tick = 0; !stop_; ++tick) {
    int x = rng() % w, y = rng() % h;
    int rw = 1 + rng() % (w - x), rh = 1 + rng() % (h - y);
    switch (tick % 5) {
      case 0: {  // solid
        uint32_t c = rng();
        for (int j = y; j < y + rh; ++j)
          for (int i = x; i < x + rw; ++i) fb[j * w + i] = c;
        break;
      }
      case 1: {  // noise
        for (int j = y; j < y + rh; ++j)
          for (int i = x; i < x + rw; ++i) fb[j * w + i] = rng();
        break;
      }
      case 2: {  // gradient
        for (int j = y; j < y + rh; ++j)
          for (int i = x; i < x + rw; ++i) fb[j * w + i] = (i * 3) | (j * 5) << 8 | ((i + j) << 16);
        break;
      }
      case 3: {  // a few colours in small blocks
        uint32_t palette[3] = {static_cast<uint32_t>(rng()), 0, 0xffffff};
        for (int j = y; j < y + rh; ++j)
          for (int i = x; i < x + rw; ++i) fb[j * w + i] = palette[((i / 3) + (j / 2)) % 3];
        break;
      }
      case 4: {  // copy a block a few pixels away
        int dx = static_cast<int>(rng() % 9) - 4, dy = static_cast<int>(rng() % 9) - 4;
        int x1 = std::max(x, -dx), y1 = std::max(y, -dy);
        int x2 = std::min(x + rw, w - dx), y2 = std::min(y + rh, h - dy);
        if (x1 < x2 && y1 < y2) {
          rfbDoCopyRect(s, x1 + dx, y1 + dy, x2 + dx, y2 + dy, dx, dy);
          x = rw = 0;  // already scheduled
        }
        break;
      }
    }
    if (rw > 0) rfbMarkRectAsModified(s, x, y, x + rw, y + rh);
    if (tick % 23 == 0) rfbSetCursor(s, cursors[(tick / 23) % 2]);
    rfbProcessEvents(s, 1000);
  }
  rfbSetCursor(s, nullptr);
  for (rfbCursorPtr c : cursors) {
    c->cleanup = TRUE;
    rfbFreeCursor(c);
  }
}

}  // namespace glimra::testdata
