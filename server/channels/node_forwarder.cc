#include "server/channels/node_forwarder.h"

#include <algorithm>
#include <deque>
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

void NodeForwarder::Batch::Add(std::string_view id, std::string_view line) {
  if (runs.empty() || runs.back().id != id) runs.push_back(Run{std::string(id), end.size()});
  bytes.append(line);
  end.push_back(bytes.size());
}

void NodeForwarder::Batch::Clear() {
  bytes.clear();
  end.clear();
  runs.clear();
}

void NodeForwarder::Batch::Trim() {
  if (bytes.capacity() > kKeepRoom) std::string().swap(bytes);
  if (end.capacity() * sizeof(size_t) > kKeepRoom) std::vector<size_t>().swap(end);
  if (runs.capacity() * sizeof(Run) > kKeepRoom) std::vector<Run>().swap(runs);
}

void NodeForwarder::Forward(std::string_view id, std::string_view line) {
  Lane& lane = *lanes_[std::hash<std::string_view>()(id) % lanes_.size()];
  bool wake;
  {
    base::MutexLock lock(&lane.mu);
    while (lane.queue.bytes.size() >= max_queued_bytes_ && !lane.stop) {
      ++lane.blocked;
      lane.cv.Wait();
      --lane.blocked;
    }
    lane.queue.Add(id, line);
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
    while ((lane->writing || !lane->queue.end.empty()) && !lane->stop) {
      if (!lane->cv.WaitUntil(deadline)) break;
    }
    --lane->draining;
    all = all && !lane->writing && lane->queue.end.empty();
  }
  return all;
}

void NodeForwarder::Run(Lane& lane) {
  // Swapped with the lane's queue: both keep the room they have grown.
  Batch batch;
  std::vector<std::string_view> logged;
  std::deque<std::string> rewritten;  // log forms that differ from the line
  std::string scratch;
  for (;;) {
    batch.Clear();
    {
      base::MutexLock lock(&lane.mu);
      lane.writing = false;
      if (lane.queue.end.empty() && lane.draining > 0) lane.cv.SignalAll();
      if (lane.queue.end.empty()) {
        batch.Trim();
        lane.queue.Trim();
      }
      while (lane.queue.end.empty() && !lane.stop) {
        lane.idle = true;
        lane.cv.Wait();
      }
      lane.idle = false;
      if (lane.stop) return;
      std::swap(batch, lane.queue);
      lane.writing = true;
      if (lane.blocked > 0) lane.cv.SignalAll();
    }
    // Lines for the same node that follow one another go out in one write:
    // over TLS that is one record for them all instead of one each, and the
    // bytes on the wire are the same.
    for (size_t run = 0; run < batch.runs.size(); ++run) {
      const size_t first = batch.runs[run].first, last = batch.RunEnd(run);
      const std::string& id = batch.runs[run].id;
      lib::ClientPtr target = registry_.Find(id);
      if (!target) continue;  // gone since the lines came: lost as at a failed write
      target->Send(batch.Lines(first, last))
          .IgnoreError();  // a dead node is announced by its disconnect notice
      logged.clear();
      rewritten.clear();
      for (size_t i = first; i < last; ++i) {
        std::string_view line = batch.Lines(i, i + 1);
        std::string_view safe = lib::LogSafeLine(line, &scratch);
        if (safe.data() != line.data()) safe = rewritten.emplace_back(std::move(scratch));
        logged.push_back(safe);
      }
      lib::LogWriteEach("Отправляю " + id + " => ", logged);
    }
  }
}

}  // namespace server
