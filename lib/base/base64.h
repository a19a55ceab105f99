// Base64 encoding with the standard alphabet and "=" fill (RFC 4648, 4).
//
// Stateless; safe from any thread.
#ifndef VELTO_LIB_BASE_BASE64_H_
#define VELTO_LIB_BASE_BASE64_H_

#include <string>
#include <string_view>

namespace base {

std::string Base64Encode(std::string_view data);

}  // namespace base

#endif  // VELTO_LIB_BASE_BASE64_H_
