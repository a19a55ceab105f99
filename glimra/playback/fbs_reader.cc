#include "glimra/playback/fbs_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "glimra/encodings/encodings.h"
#include "glimra/logger/logger.h"
#include "glimra/recorder/fbs_format.h"
#include "lib/base/syscall.h"

namespace glimra {

namespace {

class FileReader : public ByteReader {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    auto n = base::ReadSome(fd_, reinterpret_cast<char*>(buf.data()), buf.size());
    if (!n.ok()) return n.status();
    if (*n == 0) return EofError();
    return *n;
  }

 private:
  int fd_;
};

// Reads `n` bytes, growing the result as data arrives so that a damaged
// length field cannot make us allocate far more than the file holds.
base::Status ReadGrowing(ByteReader& r, size_t n, std::vector<uint8_t>& out) {
  constexpr size_t kStep = 1 << 20;
  size_t start = out.size();
  while (out.size() - start < n) {
    size_t take = std::min(kStep, n - (out.size() - start));
    size_t at = out.size();
    out.resize(at + take);
    base::Status s = ReadFull(r, std::span<uint8_t>(out.data() + at, take));
    if (!s.ok()) return s;
  }
  return base::Status::Ok();
}

bool StartsWith(const std::vector<uint8_t>& b, std::string_view prefix) {
  return b.size() >= prefix.size() && std::memcmp(b.data(), prefix.data(), prefix.size()) == 0;
}

// The encodings recorded updates are parsed with.
EncodingList PlaybackEncodings() {
  return {std::make_shared<CopyRectEncoding>(),
          std::make_shared<ZLibEncoding>(),
          std::make_shared<ZRLEEncoding>(),
          std::make_shared<CoRREEncoding>(),
          std::make_shared<HextileEncoding>(),
          std::make_shared<TightEncoding>(),
          std::make_shared<TightPngEncoding>(),
          std::make_shared<CursorPseudoEncoding>(),
          std::make_shared<LedStatePseudoEncoding>(),
          std::make_shared<RawEncoding>(),
          std::make_shared<RREEncoding>()};
}

}  // namespace

FbsReader::FbsReader(base::UniqueFd fd)
    : fd_(std::move(fd)),
      file_(std::make_unique<FileReader>(fd_.get())),
      reader_(std::make_unique<BufferedReader>(*file_)),
      encodings_(PlaybackEncodings()) {}

base::Result<std::shared_ptr<FbsReader>> FbsReader::NewFbsReader(const std::string& fbs_file) {
  int fd = ::open(fbs_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    logger::Error("NewFbsReader: can't open fbs file: ", fbs_file);
    return base::Status::FromErrno("open " + fbs_file, errno);
  }
  return std::shared_ptr<FbsReader>(new FbsReader(base::UniqueFd(fd)));
}

base::Result<ServerInit> FbsReader::ReadStartSession() {
  std::vector<uint8_t> version(12);
  base::Status s = ReadFull(*reader_, version);
  if (!s.ok()) {
    logger::Error("FbsReader.ReadStartSession: error reading rbs init message - FBS file Version:",
                  s);
    return s;
  }
  // Any FBS 1.x file; its stream must begin as a 3.x server would.
  if (!StartsWith(version, "FBS 001.")) return base::Status::Error("not an FBS 1.x recording");
  s = ReadFull(*this, version);
  if (!s.ok()) {
    logger::Error("FbsReader.ReadStartSession: error reading rbs init - RFB Version: ", s);
    return s;
  }
  if (!StartsWith(version, "RFB 003."))
    return base::Status::Error("recording does not start with RFB 3.x");

  std::vector<uint8_t> head(4 + 2 + 2 + 13 + 3 + 4);
  s = ReadFull(*this, head);
  if (!s.ok()) return s;
  const char* p = reinterpret_cast<const char*>(head.data());
  ServerInit init;
  init.FBWidth = LoadBigEndian16(p + 4);
  init.FBHeight = LoadBigEndian16(p + 6);
  const uint8_t* f = head.data() + 8;
  PixelFormat& pf = init.PixelFormat;
  pf.BPP = f[0];
  pf.Depth = f[1];
  pf.BigEndian = f[2];
  pf.TrueColor = f[3];
  pf.RedMax = LoadBigEndian16(p + 12);
  pf.GreenMax = LoadBigEndian16(p + 14);
  pf.BlueMax = LoadBigEndian16(p + 16);
  pf.RedShift = f[10];
  pf.GreenShift = f[11];
  pf.BlueShift = f[12];
  init.NameLength = LoadBigEndian32(p + 24);
  s = ReadGrowing(*this, init.NameLength, init.NameText);
  if (!s.ok()) return s;
  pixel_format_ = pf;
  return init;
}

base::Result<FbsSegment> FbsReader::ReadSegment() {
  uint8_t len[4];
  base::Status s = ReadFull(*reader_, len);
  if (!s.ok()) {
    logger::Error("FbsReader.ReadStartSession: read len, error reading rbs file: ", s);
    return s;
  }
  const uint32_t n = LoadBigEndian32(reinterpret_cast<const char*>(len));
  FbsSegment seg;
  // In 64 bits: a damaged length near 4 GiB must not wrap to a short read.
  const uint64_t padded = (uint64_t{n} + 3) & ~uint64_t{3};
  s = ReadGrowing(*reader_, padded, seg.bytes);
  if (!s.ok()) {
    logger::Error("FbsReader.ReadSegment: read bytes, error reading rbs file: ", s);
    return s;
  }
  seg.bytes.resize(n);
  uint8_t ts[4];
  s = ReadFull(*reader_, ts);
  if (!s.ok()) return s;
  seg.timestamp = LoadBigEndian32(reinterpret_cast<const char*>(ts));
  return seg;
}

base::Result<size_t> FbsReader::Read(std::span<uint8_t> buf) {
  size_t have = buffer_.size() - buffer_pos_;
  if (have < buf.size()) {
    auto seg = ReadSegment();
    if (seg.ok()) {
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(buffer_pos_));
      buffer_pos_ = 0;
      buffer_.insert(buffer_.end(), seg->bytes.begin(), seg->bytes.end());
      current_timestamp_ = seg->timestamp;
      have = buffer_.size();
    } else if (have == 0) {
      logger::Error("FBSReader.Read: error reading FBSsegment: ", seg.status());
      return seg.status();
    }
  }
  if (have == 0) return EofError();
  size_t n = std::min(have, buf.size());
  std::memcpy(buf.data(), buffer_.data() + buffer_pos_, n);
  buffer_pos_ += n;
  return n;
}

}  // namespace glimra
