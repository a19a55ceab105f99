// Encoder: writes each entry's group, user and mode number into its name,
// "[GID:UID:MODE]name", renaming it in place. Owners and modes stay.
//
// No state; safe to share between walk tasks.
#ifndef VELTO_TAMSEL_OWNERSHIP_ENCODER_H_
#define VELTO_TAMSEL_OWNERSHIP_ENCODER_H_

#include <string>

#include "tamsel/ownership/processor.h"

namespace tamsel {

std::string EncodedName(const FileInfo& file);

class Encoder : public Interface {
 public:
  base::Status Processed(const FileInfo& file, const Location& where) override;
};

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_ENCODER_H_
