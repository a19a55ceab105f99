// LineSender: where the node's job and link handlers write their lines.
// In the program it is the server link (TCPClient); tests record the lines.
//
// Implementations must be safe to call from many threads at once, each line
// written whole.
#ifndef VELTO_NODE_LINK_LINE_SENDER_H_
#define VELTO_NODE_LINK_LINE_SENDER_H_

#include <chrono>
#include <string_view>

#include "lib/base/status.h"

namespace node {

class LineSender {
 public:
  virtual ~LineSender() = default;
  // Writes `line` plus one line feed, waiting while the link is down.
  virtual base::Status Send(std::string_view line) = 0;
  // As Send, and ok only once the server's side has acknowledged every byte
  // of it; an error leaves open whether it arrived. Senders that cannot
  // tell take a written line as arrived.
  virtual base::Status SendAcknowledged(std::string_view line) { return Send(line); }
};

// The fixed pauses of the link and of job handling. Tests shorten them; the
// program always runs with these defaults.
struct LinkTimings {
  std::chrono::milliseconds register_delay{3000};  // connect -> registration
  std::chrono::milliseconds report_period{5000};   // running reports
  std::chrono::milliseconds result_pause{15000};   // result -> "getjob"
  std::chrono::milliseconds cancel_pause{10000};   // cancel -> status "6"
  std::chrono::milliseconds screen_poll{5000};     // multiplexer still alive?
};

}  // namespace node

#endif  // VELTO_NODE_LINK_LINE_SENDER_H_
