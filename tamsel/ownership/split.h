// Splitting a text at every separator. Stateless; safe from any thread.
#ifndef VELTO_TAMSEL_OWNERSHIP_SPLIT_H_
#define VELTO_TAMSEL_OWNERSHIP_SPLIT_H_

#include <string_view>
#include <vector>

namespace tamsel {

// Every piece between separators; an empty text gives one empty piece.
// The pieces point into `text`.
inline std::vector<std::string_view> SplitAll(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

}  // namespace tamsel

#endif  // VELTO_TAMSEL_OWNERSHIP_SPLIT_H_
