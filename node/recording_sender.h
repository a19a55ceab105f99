// RecordingSender: a LineSender for tests that keeps every line it is given
// and can be told to fail. Thread-safe (mu_ guards the state).
#ifndef VELTO_NODE_RECORDING_SENDER_H_
#define VELTO_NODE_RECORDING_SENDER_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "node/line_sender.h"

namespace node {

class RecordingSender : public LineSender {
 public:
  base::Status Send(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return base::Status::Error("write: broken pipe");
    lines_.emplace_back(line);
    return base::Status::Ok();
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  bool fail_ = false;
};

}  // namespace node

#endif  // VELTO_NODE_RECORDING_SENDER_H_
