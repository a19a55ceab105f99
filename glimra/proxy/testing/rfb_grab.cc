// Test-only viewer: connects to a VNC server with the encodings asked for,
// takes one whole framebuffer and writes its raw pixels (32 bits each) to a
// file, so that two grabs can be compared pixel for pixel.
//
// The picture is written once every pixel has been drawn by a rectangle
// since the framebuffer was last made, and not before: a server may answer
// the first request with a size update alone (the client library then
// makes the framebuffer anew) and send the pixels in a later update, which
// on a loaded machine can come any time later. A still desktop does not
// change after that, so no quiet period is waited for.
//
// usage: glimra_rfb_grab HOST PORT ENCODINGS PASSWORD OUT
// ENCODINGS is a blank-separated list ("zlib", "corre raw"); PASSWORD may
// be empty. Exits 0 once OUT is written, 1 on any failure.
#include <rfb/rfbclient.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string g_password;
MallocFrameBufferProc g_make_frame_buffer = nullptr;
// The pixels drawn since the framebuffer was made, and their count.
std::vector<uint8_t> g_drawn;
size_t g_drawn_count = 0;

char* Password(rfbClient*) { return strdup(g_password.c_str()); }

rfbBool MakeFrameBuffer(rfbClient* c) {
  g_drawn.assign(size_t(c->width) * c->height, false);
  g_drawn_count = 0;
  return g_make_frame_buffer(c);
}

void Drawn(rfbClient* c, int x, int y, int w, int h) {
  const int x_end = std::min(x + w, c->width), y_end = std::min(y + h, c->height);
  for (int row = std::max(y, 0); row < y_end; ++row) {
    for (int col = std::max(x, 0); col < x_end; ++col) {
      uint8_t& pixel = g_drawn[size_t(row) * c->width + col];
      g_drawn_count += !pixel;
      pixel = 1;
    }
  }
}

bool WhollyDrawn() { return !g_drawn.empty() && g_drawn_count == g_drawn.size(); }

}  // namespace

// The client library keeps allocations of its own (the framebuffer among
// them) until the process ends; this test tool checks the proxy, not them.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT ENCODINGS PASSWORD OUT\n", argv[0]);
    return 2;
  }
  g_password = argv[4];
  rfbClient* c = rfbGetClient(8, 3, 4);
  c->serverHost = strdup(argv[1]);
  c->serverPort = std::atoi(argv[2]);
  c->appData.encodingsString = argv[3];
  c->appData.useRemoteCursor = TRUE;
  c->GetPassword = Password;
  g_make_frame_buffer = c->MallocFrameBuffer;
  c->MallocFrameBuffer = MakeFrameBuffer;
  c->GotFrameBufferUpdate = Drawn;
  if (!rfbInitClient(c, nullptr, nullptr)) return 1;  // frees the client
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto write = [&] {
    FILE* f = std::fopen(argv[5], "wb");
    if (!f) return false;
    std::fwrite(c->frameBuffer, 1, size_t(c->width) * c->height * 4, f);
    return std::fclose(f) == 0;
  };
  // Each call handles one whole message, so the picture is looked at
  // between updates.
  while (std::chrono::steady_clock::now() < deadline) {
    int n = WaitForMessage(c, 100000);
    if (n < 0) break;
    if (n > 0 && !HandleRFBServerMessage(c)) break;
    if (WhollyDrawn()) {
      bool ok = write();
      rfbClientCleanup(c);
      return ok ? 0 : 1;
    }
  }
  rfbClientCleanup(c);
  return 1;
}
