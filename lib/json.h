// JSON field questions asked of one raw JSON line by a dotted key path
// ("Message.status.is_lock"). They never fail: invalid JSON, a non-object
// on the way and null all count as "leads nowhere".
//
// Also the two number-to-text rules of the system, kept apart on purpose:
// the field questions round halves away from zero, the command channel's
// job arguments round halves to even.
//
// Stateless; every call parses its text afresh. Safe from any thread.
#ifndef VELTO_LIB_JSON_H_
#define VELTO_LIB_JSON_H_

#include <string>
#include <string_view>

namespace lib {

// True when the path leads to a value that is not null.
bool JsonIsset(std::string_view json, std::string_view path);
// String unchanged, number rounded half away from zero, true/false as
// "1"/"0", anything else (and nowhere) as "".
std::string JsonGetString(std::string_view json, std::string_view path);
// true/false itself, number > 0, string exactly "1", "true" or "True";
// anything else (and nowhere) false.
bool JsonGetBool(std::string_view json, std::string_view path);

// 12.5 -> "13", -2.5 -> "-3", 0.4 -> "0".
std::string NumberTextHalfAwayFromZero(double value);
// 12.5 -> "12", 13.5 -> "14", 2.5 -> "2".
std::string NumberTextHalfToEven(double value);

}  // namespace lib

#endif  // VELTO_LIB_JSON_H_
