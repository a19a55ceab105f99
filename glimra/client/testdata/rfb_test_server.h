// A small RFB server for tests, on the system's VNC server library: it
// listens on loopback and keeps changing its framebuffer (solid and noisy
// areas, gradients, copies and a changing cursor), so a client that asks
// for updates gets a steady stream in whichever encoding it prefers.
//
// The server runs on a thread of its own, which alone touches the library.
#ifndef VELTO_GLIMRA_CLIENT_TESTDATA_RFB_TEST_SERVER_H_
#define VELTO_GLIMRA_CLIENT_TESTDATA_RFB_TEST_SERVER_H_

#include <atomic>
#include <thread>

namespace glimra::testdata {

class RfbTestServer {
 public:
  RfbTestServer(int width, int height);
  ~RfbTestServer();
  // The loopback port, or 0 if the server could not start.
  int port() const { return port_; }

 private:
  void Run();
  void* screen_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace glimra::testdata

#endif  // VELTO_GLIMRA_CLIENT_TESTDATA_RFB_TEST_SERVER_H_
