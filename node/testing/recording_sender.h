// RecordingSender: a LineSender for tests that keeps every line it is given
// and can be told to fail. Thread-safe (mu_ guards the state).
#ifndef VELTO_NODE_TESTING_RECORDING_SENDER_H_
#define VELTO_NODE_TESTING_RECORDING_SENDER_H_

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mutex.h"
#include "node/link/line_sender.h"

namespace node {

class RecordingSender : public LineSender {
 public:
  base::Status Send(std::string_view line) override {
    base::MutexLock lock(&mu_);
    if (fail_) return base::Status::Error("write: broken pipe");
    lines_.emplace_back(line);
    return base::Status::Ok();
  }
  std::vector<std::string> Lines() {
    base::MutexLock lock(&mu_);
    return lines_;
  }
  void SetFail(bool fail) {
    base::MutexLock lock(&mu_);
    fail_ = fail;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

}  // namespace node

#endif  // VELTO_NODE_TESTING_RECORDING_SENDER_H_
