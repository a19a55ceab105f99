// A minimal VNC viewer for tests: connects, passes the handshake (with a
// password when one is given), sends a key, a pointer move and a cut text,
// then leaves. Prints "connected NAME WxH" on success; exits 1 when the
// handshake fails.
//
// usage: vnc_viewer_probe HOST PORT [PASSWORD]
#include <rfb/rfbclient.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_password = nullptr;

char* GivePassword(rfbClient*) { return strdup(g_password ? g_password : ""); }

}  // namespace

// The client library keeps allocations of its own (the framebuffer among
// them) until the process ends; this test tool checks the proxy, not them.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HOST PORT [PASSWORD]\n", argv[0]);
    return 2;
  }
  if (argc > 3) g_password = argv[3];
  rfbClient* client = rfbGetClient(8, 3, 4);
  client->serverHost = strdup(argv[1]);
  client->serverPort = std::atoi(argv[2]);
  client->GetPassword = GivePassword;
  client->appData.encodingsString = strdup("tight copyrect raw");
  int no_args = 1;
  char* args[] = {argv[0], nullptr};
  if (!rfbInitClient(client, &no_args, args)) return 1;  // frees the client
  std::printf("connected %s %dx%d\n", client->desktopName, client->width, client->height);
  std::fflush(stdout);
  SendKeyEvent(client, 'a', TRUE);
  SendPointerEvent(client, 10, 20, 1);
  char text[] = "hello";
  SendClientCutText(client, text, 5);
  rfbClientCleanup(client);
  return 0;
}
