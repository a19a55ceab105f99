// Byte streams of the proxy: the source, sink and closable stream
// interfaces every RFB reader and writer works on, a socket stream, and the
// buffered reader that serves small field reads from large socket reads.
//
// End of stream is reported as an error of code kEof whose text is "EOF"
// (the text is what logs print; callers test the code); a Read that
// succeeds always delivers at least one byte. A socket stream may be read by
// one thread and written by another at the same time; Close may come from
// any thread and wakes a blocked reader. BufferedReader is single-threaded.
#ifndef VELTO_GLIMRA_COMMON_STREAM_H_
#define VELTO_GLIMRA_COMMON_STREAM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lib/base/status.h"
#include "lib/base/unique_fd.h"

namespace glimra {

// The text of the end-of-stream error.
inline constexpr std::string_view kEof = "EOF";
base::Status EofError();
bool IsEof(const base::Status& s);

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one and at most buf.size() bytes (buf is not empty).
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Bytes the next Read can deliver without waiting; 0 when unknown.
  virtual size_t Buffered() const { return 0; }
  // For a reader whose bytes also go on elsewhere (a relay's): moves on at
  // least one and at most `max` of the next bytes without delivering them
  // here, and says how many, for a caller that only needs to know they
  // passed. Nothing where this reader cannot, and the caller reads them.
  virtual std::optional<base::Result<size_t>> Pass(size_t /*max*/) { return std::nullopt; }
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `data` or fails.
  virtual base::Status Write(std::span<const uint8_t> data) = 0;
};

class SplicePipe;

class Stream : public ByteReader, public ByteWriter {
 public:
  virtual base::Status Close() = 0;

  // For a relay that moves bytes through the kernel (SplicePipe): the
  // socket this stream reads as it is, with no framing or encryption on
  // it, or -1.
  virtual int SpliceSource() const { return -1; }
  // Whether WriteSpliced works here.
  virtual bool CanWriteSpliced() const { return false; }
  // Writes the batch `pipe` has taken (`size` bytes) as one Write of those
  // bytes would; fails where CanWriteSpliced is false.
  virtual base::Status WriteSpliced(SplicePipe& pipe, size_t size);

  // For a stream that hands what it reads on before its reader parses it (a
  // relay's): how many bytes it has taken from its source so far, counted
  // from its first byte; any thread may ask. Nothing for other streams.
  virtual std::optional<uint64_t> Received() const { return std::nullopt; }
  // How many of those its reader has had, by Read or Pass, on the same
  // count. Only the reading thread asks.
  virtual uint64_t Delivered() const { return 0; }
};

// Fills `buf` completely; a short stream gives its error (EOF included).
base::Status ReadFull(ByteReader& r, std::span<uint8_t> buf);
// Big-endian numbers straight from a reader (no publishing of their own).
base::Result<uint8_t> ReadU8(ByteReader& r);
base::Result<uint32_t> ReadU32(ByteReader& r);
base::Status WriteText(ByteWriter& w, std::string_view s);

// Appends big-endian numbers to a byte vector.
void PutU16(std::vector<uint8_t>& out, uint16_t v);
void PutU32(std::vector<uint8_t>& out, uint32_t v);

// A connected socket (TCP or Unix) used as a Stream. Owns the descriptor.
class FdStream : public Stream {
 public:
  explicit FdStream(base::UniqueFd fd);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Status Write(std::span<const uint8_t> data) override;
  // Shuts the socket down both ways (waking a blocked Read); the descriptor
  // itself is closed by the destructor, so a racing Read never sees a
  // reused number.
  base::Status Close() override;
  int fd() const { return fd_.get(); }
  int SpliceSource() const override { return closed_.load() ? -1 : fd_.get(); }
  bool CanWriteSpliced() const override { return true; }
  base::Status WriteSpliced(SplicePipe& pipe, size_t size) override;

 private:
  base::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

// Serves reads from an internal buffer, refilled with one large read of the
// source when empty. Reads at least as large as the buffer go straight to
// the source.
class BufferedReader final : public ByteReader {
 public:
  static constexpr size_t kDefaultSize = 64 * 1024;
  explicit BufferedReader(ByteReader& source, size_t size = kDefaultSize);
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  // Bytes read from the source and not yet handed out. Zero means the next
  // Read will go to the source (and may block).
  size_t Buffered() const override { return end_ - pos_; }
  // Only while nothing is buffered (the buffered bytes come first), and
  // then as the source passes.
  std::optional<base::Result<size_t>> Pass(size_t max) override;

  // For a reader that hands on consumed bytes straight from the buffer:
  // the buffer, the unread part, the read position, and a count of refills
  // (a refill reuses the buffer from its start).
  const uint8_t* Data() const { return buf_.data(); }
  std::span<const uint8_t> Unread() const { return {buf_.data() + pos_, end_ - pos_}; }
  size_t Position() const { return pos_; }
  size_t Capacity() const { return buf_.size(); }
  uint64_t Fills() const { return fills_; }
  void Advance(size_t n) { pos_ += n; }
  // One read of the source into the buffer; only when nothing is buffered.
  base::Status Fill();

 private:
  ByteReader& source_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t fills_ = 0;
};

// Reads from a fixed byte sequence; the end is EOF. For tests and for
// parsing bytes already in memory.
class SpanReader : public ByteReader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Appends everything written to a byte vector.
class VectorWriter : public ByteWriter {
 public:
  base::Status Write(std::span<const uint8_t> data) override;
  std::vector<uint8_t> bytes;
};

}  // namespace glimra

#endif  // VELTO_GLIMRA_COMMON_STREAM_H_
