// A plain blocking loopback TCP peer for tests of the line transport and of
// the programs built on it: connect, write raw bytes, read lines with a
// time limit, observe the far end closing.
//
// Test-only. One thread uses a peer at a time.
#ifndef VELTO_LIB_TCP_TEST_PEER_H_
#define VELTO_LIB_TCP_TEST_PEER_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/unique_fd.h"

namespace lib {

class TestPeer {
 public:
  // Connects to 127.0.0.1:port; valid() tells whether it worked.
  explicit TestPeer(int port);
  // Connects to the Unix-domain socket at `path`.
  explicit TestPeer(const std::string& path);
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  bool Write(std::string_view data);
  // Next line with its line feed, or nullopt on timeout or end of stream.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exactly n bytes, or nullopt.
  std::optional<std::string> ReadBytes(
      size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the far end has closed (end of stream or reset) within timeout;
  // bytes that arrive before that are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Close() { fd_.Reset(); }
  // Bytes received but not yet returned.
  const std::string& pending() const { return buf_; }

 private:
  // Reads once into buf_; false on timeout, end of stream or error.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  base::UniqueFd fd_;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace lib

#endif  // VELTO_LIB_TCP_TEST_PEER_H_
