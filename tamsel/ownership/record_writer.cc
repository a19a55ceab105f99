#include "tamsel/ownership/record_writer.h"

#include <unistd.h>

#include "lib/base/syscall.h"

namespace tamsel {

void RecordWriter::Append(std::string_view record) {
  bool full;
  {
    std::lock_guard<std::mutex> lock(buffer_mu_);
    buffer_.append(record);
    full = buffer_.size() >= flush_at_;
  }
  if (full) Flush();
}

void RecordWriter::Flush() {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::string piece;
  {
    std::lock_guard<std::mutex> lock(buffer_mu_);
    piece.swap(buffer_);
  }
  if (!piece.empty()) (void)base::WriteAll(fd_, piece);
}

RecordWriter& RecordWriter::Stdout() {
  static RecordWriter* writer = new RecordWriter(STDOUT_FILENO);
  return *writer;
}

}  // namespace tamsel
