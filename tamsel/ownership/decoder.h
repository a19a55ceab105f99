// Decoder: undoes Encoder. Finds the first bracketed part of a name (an
// opening bracket, no brackets, a closing bracket), removes every copy of
// it from the name, renames the entry, then sets the owner and mode the
// part names ("[GID:UID:MODE]").
//
// No state; safe to share between walk tasks.
#ifndef VELTO_TAMSEL_OWNERSHIP_DECODER_H_
#define VELTO_TAMSEL_OWNERSHIP_DECODER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tamsel/ownership/processor.h"

namespace tamsel {

struct DecodedName {
  std::string name;  // the name without the bracketed part
  std::string part;  // the bracketed part, brackets included
};

// The first "[...]" without inner brackets, and the name with every copy of
// it removed; nothing when the name has none.
std::optional<DecodedName> SplitEncodedName(std::string_view name);

class Decoder : public Interface {
 public:
  base::Status Processed(const FileInfo& file, const Location& where) override;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_DECODER_H_
