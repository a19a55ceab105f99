// RecordWriter: collects output records from many walk tasks and writes
// them to one descriptor in large pieces, each record whole.
//
// Append takes the buffer lock only to copy the record in. A full buffer is
// swapped out and written under a separate write lock, so appenders never
// wait on I/O and pieces reach the descriptor in the order they were
// swapped out. Thread-safe. The descriptor is not owned.
#ifndef VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_
#define VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_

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
  const int fd_;
  const size_t flush_at_;
  std::mutex write_mu_;   // serialises writes to fd_; taken before buffer_mu_
  std::mutex buffer_mu_;  // guards buffer_
  std::string buffer_;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_RECORD_WRITER_H_
