#include "tamsel/ownership/decoder.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tamsel/ownership/number.h"
#include "tamsel/ownership/owner_ids.h"
#include "tamsel/ownership/reown.h"
#include "tamsel/ownership/split.h"

namespace tamsel {

std::optional<DecodedName> SplitEncodedName(std::string_view name) {
  size_t open = name.find('[');
  while (open != std::string_view::npos) {
    size_t end = name.find_first_of("[]", open + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (name[end] == '[') {
      open = end;
      continue;
    }
    DecodedName d;
    d.part = std::string(name.substr(open, end - open + 1));
    for (size_t i = 0; i < name.size();) {
      if (name.compare(i, d.part.size(), d.part) == 0) {
        i += d.part.size();
      } else {
        d.name.push_back(name[i++]);
      }
    }
    return d;
  }
  return std::nullopt;
}

base::Status Decoder::Processed(const FileInfo& file, const Location& where) {
  std::optional<DecodedName> d = SplitEncodedName(file.name);
  std::vector<std::string_view> parts;
  if (d) {
    std::string_view inner(d->part);
    parts = SplitAll(inner.substr(1, inner.size() - 2), ':');
  }
  if (parts.size() != 3) return base::Status::Error("wrong set: " + file.name);

  int64_t values[3];
  for (int i = 0; i < 3; ++i) {
    base::Result<int64_t> v = ParseInt(parts[i]);
    if (!v.ok()) return v.status();
    values[i] = *v;
  }
  base::Result<uid_t> gid = OwnerId(values[0]);
  if (!gid.ok()) return gid.status();
  base::Result<uid_t> uid = OwnerId(values[1]);
  if (!uid.ok()) return uid.status();
  const uint32_t mode = static_cast<uint32_t>(values[2]);

  if (base::Status s = RenameNoReplace(where, d->name); !s.ok()) return s;
  const std::string sibling = where.Sibling(d->name);
  const Location renamed{where.dir_fd, sibling.c_str(), where.dir_path, -1};
  if (base::Status s = ChownEntry(renamed, *uid, *gid, MayHaveCapabilities(file)); !s.ok()) {
    return s;
  }
  return SetMode(renamed, ChmodBits(mode));
}

}  // namespace tamsel
