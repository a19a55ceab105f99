#include "server/channels/node_forwarder.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "lib/line_log.h"
#include "lib/log.h"

namespace server {

NodeForwarder::NodeForwarder(const NodeRegistry* registry, size_t lanes, size_t max_queued_bytes)
    : registry_(*registry), max_queued_bytes_(max_queued_bytes) {
  for (size_t i = 0; i < std::max<size_t>(lanes, 1); ++i) {
    lanes_.push_back(std::make_unique<Lane>());
    Lane& lane = *lanes_.back();
    lane.thread = std::thread([this, &lane] { Run(lane); });
  }
}

NodeForwarder::~NodeForwarder() {
  for (auto& lane : lanes_) {
    {
      base::MutexLock lock(&lane->mu);
      lane->stop = true;
    }
    lane->cv.SignalAll();
  }
  for (auto& lane : lanes_) lane->thread.join();
}

void NodeForwarder::Forward(std::string id, std::string line) {
  Lane& lane = *lanes_[std::hash<std::string>()(id) % lanes_.size()];
  bool wake;
  {
    base::MutexLock lock(&lane.mu);
    while (lane.queued_bytes >= max_queued_bytes_ && !lane.stop) {
      ++lane.blocked;
      lane.cv.Wait();
      --lane.blocked;
    }
    lane.queued_bytes += line.size();
    lane.queue.push_back(Item{std::move(id), std::move(line)});
    // A lane that is busy takes the line with its next batch: no wakeup.
    wake = lane.idle;
    lane.idle = false;
  }
  if (wake) lane.cv.SignalAll();
}

bool NodeForwarder::Drain(std::chrono::steady_clock::time_point deadline) {
  bool all = true;
  for (auto& lane : lanes_) {
    base::MutexLock lock(&lane->mu);
    ++lane->draining;
    while ((lane->writing || !lane->queue.empty()) && !lane->stop) {
      if (!lane->cv.WaitUntil(deadline)) break;
    }
    --lane->draining;
    all = all && !lane->writing && lane->queue.empty();
  }
  return all;
}

void NodeForwarder::Run(Lane& lane) {
  std::vector<Item> batch;
  std::string joined;
  for (;;) {
    batch.clear();
    {
      base::MutexLock lock(&lane.mu);
      lane.writing = false;
      if (lane.queue.empty() && lane.draining > 0) lane.cv.SignalAll();
      while (lane.queue.empty() && !lane.stop) {
        lane.idle = true;
        lane.cv.Wait();
      }
      lane.idle = false;
      if (lane.stop) return;
      batch.swap(lane.queue);
      lane.writing = true;
      lane.queued_bytes = 0;
      if (lane.blocked > 0) lane.cv.SignalAll();
    }
    // Lines for the same node that follow one another go out in one write:
    // over TLS that is one record for them all instead of one each, and the
    // bytes on the wire are the same.
    for (size_t first = 0; first < batch.size();) {
      size_t end = first + 1;
      while (end < batch.size() && batch[end].id == batch[first].id) ++end;
      const std::string& id = batch[first].id;
      lib::ClientPtr target = registry_.Find(id);
      if (target) {  // gone since the lines came: lost as at a failed write
        std::string_view out = batch[first].line;
        if (end - first > 1) {
          joined.clear();
          for (size_t i = first; i < end; ++i) joined += batch[i].line;
          out = joined;
        }
        target->Send(out).IgnoreError();  // a dead node is announced by its disconnect notice
        for (size_t i = first; i < end; ++i) {
          lib::LogWrite("Отправляю " + id + " => " + lib::LogSafeLine(batch[i].line));
        }
      }
      first = end;
    }
  }
}

}  // namespace server
