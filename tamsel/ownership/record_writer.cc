#include "tamsel/ownership/record_writer.h"

#include <unistd.h>

#include <atomic>

#include "lib/base/syscall.h"

namespace tamsel {

namespace {

// Each thread keeps to one shard (of every writer), picked once.
size_t ThreadShard(size_t shards) {
  static std::atomic<size_t> next{0};
  thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine % shards;
}

}  // namespace

void RecordWriter::Append(std::string_view record) {
  Shard& shard = shards_[ThreadShard(kShards)];
  bool full;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    shard.buffer.append(record);
    full = shard.buffer.size() >= flush_at_;
  }
  if (full) {
    std::lock_guard<std::mutex> write_lock(write_mu_);
    WriteOut(shard);
  }
}

void RecordWriter::WriteOut(Shard& shard) {
  std::string piece;
  {
    std::lock_guard<std::mutex> lock(shard.mu);
    piece.swap(shard.buffer);
    // The next records go into a buffer already grown to this size, not
    // one doubled from nothing again.
    shard.buffer.reserve(piece.capacity());
  }
  // Output is best effort: a closed or full standard output must not stop
  // the re-owning.
  if (!piece.empty()) base::WriteAll(fd_, piece).IgnoreError();
}

void RecordWriter::Flush() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  for (Shard& shard : shards_) WriteOut(shard);
}

RecordWriter& RecordWriter::Stdout() {
  static RecordWriter* writer = new RecordWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace tamsel
