// Test-only viewer: connects to a VNC server with the encodings asked for,
// takes one whole framebuffer and writes its raw pixels (32 bits each) to a
// file, so that two grabs can be compared pixel for pixel.
//
// usage: glimra_rfb_grab HOST PORT ENCODINGS PASSWORD OUT
// ENCODINGS is a blank-separated list ("zlib", "corre raw"); PASSWORD may
// be empty. Exits 0 once OUT is written, 1 on any failure.
#include <rfb/rfbclient.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string g_password;
bool g_frame_done = false;

char* Password(rfbClient*) { return strdup(g_password.c_str()); }
void FrameDone(rfbClient*) { g_frame_done = true; }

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
  c->FinishedFrameBufferUpdate = FrameDone;
  if (!rfbInitClient(c, nullptr, nullptr)) return 1;  // frees the client
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // The first answer may come in several updates, and a loaded machine may
  // space them out: the picture is written once no update has come for a
  // while after the last one, so two grabs of a still desktop agree.
  Clock::time_point settle{};
  auto write = [&] {
    FILE* f = std::fopen(argv[5], "wb");
    if (!f) return false;
    std::fwrite(c->frameBuffer, 1, size_t(c->width) * c->height * 4, f);
    return std::fclose(f) == 0;
  };
  while (Clock::now() < deadline) {
    int n = WaitForMessage(c, 100000);
    if (n < 0) break;
    if (n > 0) {
      g_frame_done = false;
      if (!HandleRFBServerMessage(c)) break;
      if (g_frame_done) settle = Clock::now() + std::chrono::milliseconds(500);
    }
    if (settle != Clock::time_point{} && Clock::now() > settle) {
      bool ok = write();
      rfbClientCleanup(c);
      return ok ? 0 : 1;
    }
  }
  rfbClientCleanup(c);
  return 1;
}
