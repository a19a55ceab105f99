#include "tamsel/ownership/encoder.h"

#include <fmt/format.h>

namespace tamsel {

std::string EncodedName(const FileInfo& file) {
  return fmt::format("[{}:{}:{}]{}", file.gid, file.uid, file.mode, file.name);
}

base::Status Encoder::Processed(const FileInfo& file, const Location& where) {
  return RenameNoReplace(where, EncodedName(file));
}

}  // namespace tamsel
