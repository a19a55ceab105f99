// A Node that lives until the process ends, for tests whose Node has threads
// (timers, detached readers) that may outlast the test body. The nodes stay
// reachable from a global, so leak checkers do not report them.
#ifndef VELTO_NODE_TESTING_KEPT_NODE_H_
#define VELTO_NODE_TESTING_KEPT_NODE_H_

#include <mutex>
#include <vector>

#include "node/node.h"

namespace node {

inline Node& KeptNode() {
  static std::mutex mu;
  static auto* kept = new std::vector<Node*>;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(new Node);
  return *kept->back();
}

}  // namespace node

#endif  // VELTO_NODE_TESTING_KEPT_NODE_H_
