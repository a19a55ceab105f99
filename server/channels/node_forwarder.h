// The node forwarder: writes the web application's routed lines to their
// nodes on a few threads of its own, so that a command connection's thread
// goes on with the next line while the write to a node's socket (cold at
// thousands of links) is under way.
//
// Every identifier belongs to one lane (by its hash), and a lane writes its
// lines in the order they were queued: the lines for one node from one
// command connection reach it in the order the web application sent them.
// A lane looks the target up when it writes, so a node gone meanwhile loses
// the line as it would have at the write ("Отправляю" is then not logged).
//
// Ownership: the forwarder owns its lanes and their threads; the registry
// belongs to the Server and outlives it.
//
// Threads: Forward is safe from any thread and blocks only while the lane
// holds max_queued_bytes of lines (a node that does not read holds back the
// lines of its lane, as a blocking write held back its command connection).
// Each lane owns its lock; no write happens under it.
#ifndef VELTO_SERVER_CHANNELS_NODE_FORWARDER_H_
#define VELTO_SERVER_CHANNELS_NODE_FORWARDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/mutex.h"
#include "server/channels/node_registry.h"

namespace server {

class NodeForwarder {
 public:
  static constexpr size_t kMaxQueuedBytes = 4 << 20;
  static constexpr size_t kKeepRoom = 64 << 10;

  // `registry` must outlive the forwarder.
  NodeForwarder(const NodeRegistry* registry, size_t lanes,
                size_t max_queued_bytes = kMaxQueuedBytes);
  // Ends the lanes; lines still queued are dropped (Drain first to keep
  // them).
  ~NodeForwarder();
  NodeForwarder(const NodeForwarder&) = delete;
  NodeForwarder& operator=(const NodeForwarder&) = delete;

  // Queues `line` (with its line feed) for the node named `id`; the lane
  // writes it unchanged and logs "Отправляю <id> => <line>".
  void Forward(std::string_view id, std::string_view line);

  // Waits until every lane has written all it was given (or found its node
  // gone), or until `deadline`; true when all was written. The server's
  // stop calls it once no more lines come in, so that lines the web
  // application has had acknowledged reach their nodes before the node
  // connections close.
  bool Drain(std::chrono::steady_clock::time_point deadline);

 private:
  // Lines queued one after another in one buffer, so that a run of them
  // for one node is written from where it lies, and queueing a line
  // allocates nothing once the buffers have grown.
  struct Batch {
    struct Run {  // lines [first, next run's first) are for `id`
      std::string id;
      size_t first;
    };
    std::string bytes;        // every line, line feed included
    std::vector<size_t> end;  // where each line ends in `bytes`
    std::vector<Run> runs;

    void Add(std::string_view id, std::string_view line);
    void Clear();
    // Gives back the room a burst has grown past kKeepRoom (the batch is
    // empty): kept while lines stream in, released once the lane is idle.
    void Trim();
    size_t RunEnd(size_t run) const {
      return run + 1 < runs.size() ? runs[run + 1].first : end.size();
    }
    std::string_view Lines(size_t first, size_t last) const {
      size_t from = first == 0 ? 0 : end[first - 1];
      return std::string_view(bytes).substr(from, end[last - 1] - from);
    }
  };
  struct Lane {
    base::Mutex mu;
    base::CondVar cv{&mu};  // items queued, room made, idle, or stop
    Batch queue GUARDED_BY(mu);
    bool idle GUARDED_BY(mu) = false;     // the lane's thread waits for items
    size_t blocked GUARDED_BY(mu) = 0;    // Forward calls waiting for room
    bool writing GUARDED_BY(mu) = false;  // the lane's thread holds a batch
    size_t draining GUARDED_BY(mu) = 0;   // Drain calls waiting
    bool stop GUARDED_BY(mu) = false;
    std::thread thread;
  };

  void Run(Lane& lane);

  const NodeRegistry& registry_;
  const size_t max_queued_bytes_;
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace server

#endif  // VELTO_SERVER_CHANNELS_NODE_FORWARDER_H_
