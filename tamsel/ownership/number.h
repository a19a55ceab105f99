// Decimal number reading with the tool's own error texts.
//
// Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_NUMBER_H_
#define VELTO_TAMSEL_OWNERSHIP_NUMBER_H_

#include <cstdint>
#include <string_view>

#include "lib/base/status.h"

namespace tamsel {

// An optional "+" or "-", then one or more decimal digits, fitting 64 bits.
// Errors: parse "TEXT": invalid syntax / parse "TEXT": value out of range.
base::Result<int64_t> ParseInt(std::string_view text);

// One or more decimal digits (no sign) fitting 32 bits unsigned; same errors.
base::Result<uint32_t> ParseUint32(std::string_view text);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_NUMBER_H_
