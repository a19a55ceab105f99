#include "glimra/common/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "glimra/common/byte_order.h"
#include "glimra/common/splice_pipe.h"
#include "lib/base/syscall.h"

namespace glimra {

base::Status EofError() { return base::Status::Error(base::StatusCode::kEof, std::string(kEof)); }
bool IsEof(const base::Status& s) { return s.code() == base::StatusCode::kEof; }

base::Status ReadFull(ByteReader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n.ok()) return n.status();
    got += *n;
  }
  return base::Status::Ok();
}

base::Result<uint8_t> ReadU8(ByteReader& r) {
  uint8_t b[1];
  if (auto s = ReadFull(r, b); !s.ok()) return s;
  return b[0];
}

base::Result<uint32_t> ReadU32(ByteReader& r) {
  uint8_t b[4];
  if (auto s = ReadFull(r, b); !s.ok()) return s;
  return LoadBigEndian32(b);
}

base::Status WriteText(ByteWriter& w, std::string_view s) {
  return w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(v >> 8);
  out.push_back(v & 0xff);
}

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(v >> 24);
  out.push_back((v >> 16) & 0xff);
  out.push_back((v >> 8) & 0xff);
  out.push_back(v & 0xff);
}

base::Status Stream::WriteSpliced(SplicePipe&, size_t) {
  return base::Status::Error("this stream cannot be written from a pipe");
}

FdStream::FdStream(base::UniqueFd fd) : fd_(std::move(fd)) {}

base::Result<size_t> FdStream::Read(std::span<uint8_t> buf) {
  if (closed_.load()) return base::Status::Error("use of closed network connection");
  auto n = base::ReadSome(fd_.get(), reinterpret_cast<char*>(buf.data()), buf.size());
  if (!n.ok()) return n.status();
  if (*n == 0) return EofError();
  return *n;
}

base::Status FdStream::Write(std::span<const uint8_t> data) {
  if (closed_.load()) return base::Status::Error("use of closed network connection");
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = base::RetryEintr(
        [&] { return ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL); });
    if (n < 0) return base::Status::FromErrno("write", errno);
    done += static_cast<size_t>(n);
  }
  return base::Status::Ok();
}

base::Status FdStream::WriteSpliced(SplicePipe& pipe, size_t) {
  if (closed_.load()) return base::Status::Error("use of closed network connection");
  return pipe.Give(fd_.get());
}

base::Status FdStream::Close() {
  if (closed_.exchange(true)) return base::Status::Ok();
  if (::shutdown(fd_.get(), SHUT_RDWR) != 0 && errno != ENOTCONN && errno != ENOTSOCK) {
    return base::Status::FromErrno("shutdown", errno);
  }
  return base::Status::Ok();
}

BufferedReader::BufferedReader(ByteReader& source, size_t size) : source_(source), buf_(size) {}

base::Status BufferedReader::Fill() {
  auto n = source_.Read(buf_);
  if (!n.ok()) return n.status();
  pos_ = 0;
  end_ = *n;
  ++fills_;
  return base::Status::Ok();
}

base::Result<size_t> BufferedReader::Read(std::span<uint8_t> buf) {
  if (pos_ == end_) {
    if (buf.size() >= buf_.size()) return source_.Read(buf);
    if (auto s = Fill(); !s.ok()) return s;
  }
  size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::optional<base::Result<size_t>> BufferedReader::Pass(size_t max) {
  if (pos_ != end_) return std::nullopt;
  return source_.Pass(max);
}

base::Result<size_t> SpanReader::Read(std::span<uint8_t> buf) {
  if (pos_ >= data_.size()) return EofError();
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Status VectorWriter::Write(std::span<const uint8_t> data) {
  bytes.insert(bytes.end(), data.begin(), data.end());
  return base::Status::Ok();
}

}  // namespace glimra
