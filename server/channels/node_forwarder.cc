#include "server/channels/node_forwarder.h"

#include <algorithm>
#include <functional>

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

void NodeForwarder::Run(Lane& lane) {
  std::vector<Item> batch;
  for (;;) {
    batch.clear();
    {
      base::MutexLock lock(&lane.mu);
      while (lane.queue.empty() && !lane.stop) {
        lane.idle = true;
        lane.cv.Wait();
      }
      lane.idle = false;
      if (lane.stop) return;
      batch.swap(lane.queue);
      lane.queued_bytes = 0;
      if (lane.blocked > 0) lane.cv.SignalAll();
    }
    for (const Item& item : batch) {
      lib::ClientPtr target = registry_.Find(item.id);
      if (!target) continue;                  // gone since the line came: lost as at a failed write
      target->Send(item.line).IgnoreError();  // a dead node is announced by its disconnect notice
      lib::LogWrite("Отправляю " + item.id + " => " + lib::LogSafeLine(item.line));
    }
  }
}

}  // namespace server
