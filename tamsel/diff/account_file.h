// Reading account files (passwd, group): colon-separated lines, a name field
// and a numeric id field, collected into a map of id pairs.
//
// Plain functions over caller-owned values; safe from any thread as long as
// each call has its own map and reader.
#ifndef VELTO_TAMSEL_DIFF_ACCOUNT_FILE_H_
#define VELTO_TAMSEL_DIFF_ACCOUNT_FILE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/status.h"

namespace tamsel {

// One name's id in the old and in the new files.
struct diff {
  std::optional<uint32_t> NewID;
  std::optional<uint32_t> OldID;
  // True when the pair carries no change: an id is missing or both agree.
  bool isClear() const { return !NewID || !OldID || *NewID == *OldID; }
  bool operator==(const diff&) const = default;
};

using NameMap = std::map<std::string, diff>;

// A source of bytes; Read returns 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads a descriptor it does not own; errors name `path`.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  int fd_;
  std::string path_;
};

// The longest line accepted, its line feed included. A longer one is an
// error: stopping quietly there would drop every account after it.
inline constexpr size_t kMaxLine = 65536;

// Reads `reader` line by line into `store`: field `index_name` is the name,
// field `index_id` the id, stored as the new id when `is_new`, else as the
// old one. A name seen twice keeps its last id. Errors begin with
// "SOURCE:LINE: " when `source` is given.
base::Result<NameMap> parseFile(NameMap store, Reader& reader, size_t index_name, size_t index_id,
                                bool is_new, std::string_view source = {});

}  // namespace tamsel

#endif  // VELTO_TAMSEL_DIFF_ACCOUNT_FILE_H_
