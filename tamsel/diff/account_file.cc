#include "tamsel/diff/account_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "lib/base/syscall.h"
#include "tamsel/ownership/number.h"
#include "tamsel/ownership/split.h"

namespace tamsel {

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), k);
  data_.remove_prefix(k);
  return k;
}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  ssize_t r = base::RetryEintr([&] { return ::read(fd_, buf, n); });
  if (r < 0) return base::Status::FromErrno("read " + path_, errno);
  return static_cast<size_t>(r);
}

namespace {

base::Status ParseLine(NameMap& store, std::string_view line, size_t index_name, size_t index_id,
                       bool is_new) {
  std::vector<std::string_view> fields = SplitAll(line, ':');
  if (fields.size() <= std::max(index_name, index_id)) {
    return base::Status::Error("bad format line " + std::string(line));
  }
  base::Result<uint32_t> id = ParseUint32(fields[index_id]);
  if (!id.ok()) {
    return base::Status::Error("bad format guid " + std::string(fields[index_id]) + ": " +
                               id.status().message());
  }
  diff& pair = store[std::string(fields[index_name])];
  (is_new ? pair.NewID : pair.OldID) = *id;
  return base::Status::Ok();
}

}  // namespace

base::Result<NameMap> parseFile(NameMap store, Reader& reader, size_t index_name, size_t index_id,
                                bool is_new, std::string_view source) {
  size_t line_no = 0;
  auto at_line = [&](const base::Status& s) {
    if (source.empty()) return s;
    return base::Status::Error(fmt::format("{}:{}: {}", source, line_no, s.message()));
  };
  auto too_long = [&] {
    return at_line(base::Status::Error(fmt::format("line longer than {} bytes", kMaxLine)));
  };
  std::string buf;
  size_t pos = 0;      // start of the current line in buf
  size_t scanned = 0;  // bytes from pos known to hold no line feed
  bool eof = false;
  while (true) {
    size_t nl = buf.find('\n', pos + scanned);
    if (nl == std::string::npos) {
      scanned = buf.size() - pos;
      if (scanned >= kMaxLine) {
        ++line_no;
        return too_long();
      }
      if (eof) {
        if (scanned > 0) {
          ++line_no;
          std::string_view line(buf.data() + pos, scanned);
          if (line.back() == '\r') line.remove_suffix(1);
          if (base::Status s = ParseLine(store, line, index_name, index_id, is_new); !s.ok()) {
            return at_line(s);
          }
        }
        return store;
      }
      buf.erase(0, pos);
      pos = 0;
      char chunk[16384];
      base::Result<size_t> n = reader.Read(chunk, sizeof(chunk));
      if (!n.ok()) return n.status();
      if (*n == 0) eof = true;
      buf.append(chunk, *n);
      continue;
    }
    ++line_no;
    if (nl + 1 - pos > kMaxLine) return too_long();
    std::string_view line(buf.data() + pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (base::Status s = ParseLine(store, line, index_name, index_id, is_new); !s.ok()) {
      return at_line(s);
    }
    pos = nl + 1;
    scanned = 0;
  }
}

}  // namespace tamsel
