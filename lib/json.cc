#include "lib/json.h"

namespace lib {

bool JsonIsset(std::string_view, std::string_view) { return false; }
std::string JsonGetString(std::string_view, std::string_view) { return ""; }
bool JsonGetBool(std::string_view, std::string_view) { return false; }
std::string NumberTextHalfAwayFromZero(double) { return ""; }
std::string NumberTextHalfToEven(double) { return ""; }

}  // namespace lib
