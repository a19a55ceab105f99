// Pieces for the node's hand-built JSON lines.
//
// Stateless; safe from any thread.
#ifndef VELTO_NODE_JSON_TEXT_H_
#define VELTO_NODE_JSON_TEXT_H_

#include <string>
#include <string_view>

namespace node {

// `s` escaped for use between the quotes of a JSON string: '"', '\' and
// control characters get their escapes; everything else (UTF-8 included)
// is copied as it is, so ordinary identifiers come out unchanged.
std::string JsonEscape(std::string_view s);

// `s` without its trailing carriage returns and line feeds.
std::string_view TrimLineEnd(std::string_view s);

}  // namespace node

#endif  // VELTO_NODE_JSON_TEXT_H_
