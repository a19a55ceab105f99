// RecordWriter: collects output records from many walk tasks and writes
// them to one descriptor in large pieces, each record whole.
//
// Records go into one of several buffers chosen by the calling thread, each
// with its own lock, so walk threads rarely meet on one lock; a thread's
// records stay in their order. A full buffer is swapped out and written
// under a separate write lock, so appenders never wait on I/O. Thread-safe.
// The descriptor is not owned.
#ifndef VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_
#define VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_

#include <array>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tamsel {

class RecordWriter {
 public:
  explicit RecordWriter(int fd, size_t flush_at = 64 * 1024) : fd_(fd), flush_at_(flush_at) {}
  ~RecordWriter() { Flush(); }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  void Append(std::string_view record);
  // Writes whatever is buffered.
  void Flush();

  // The process-wide writer for standard output.
  static RecordWriter& Stdout();

 private:
  static constexpr size_t kShards = 16;
  struct alignas(64) Shard {
    std::mutex mu;  // guards buffer
    std::string buffer;
  };
  void WriteOut(Shard& shard);

  const int fd_;
  const size_t flush_at_;
  std::mutex write_mu_;  // serialises writes to fd_; taken before a shard's lock
  std::array<Shard, kShards> shards_;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_
