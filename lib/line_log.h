// The form in which a wire line may appear in a log.
//
// A line that carries "Message.update_users_groups" holds the node's account
// databases, shadow passwords included. Its value never reaches the log:
// LogSafeLine gives the line with that value replaced by a placeholder that
// only tells its size, e.g. "<1234 bytes>", and every other byte unchanged.
// The line that travels on keeps its value; this is for logging only.
//
// Stateless; safe from any thread.
#ifndef VELTO_LIB_LINE_LOG_H_
#define VELTO_LIB_LINE_LOG_H_

#include <string>
#include <string_view>

namespace lib {

std::string LogSafeLine(std::string_view line);

// The same without a copy in the common case of a line with nothing to
// hide: gives `line` itself, or else the rewritten form, kept in `*storage`
// (valid until `*storage` changes; `line` must not lie in it).
std::string_view LogSafeLine(std::string_view line, std::string* storage);

}  // namespace lib

#endif  // VELTO_LIB_LINE_LOG_H_
