#include "glimra/proxy/cmd/secret_args.h"

#include <cstring>

namespace glimra {

namespace {

void Blank(char* s) { std::memset(s, 'x', std::strlen(s)); }

}  // namespace

void ScrubSecretArgs(int argc, char** argv, std::initializer_list<std::string_view> names) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") return;
    if (arg.size() < 2 || arg[0] != '-') return;  // options end at the first non-option
    std::string_view body = arg.substr(1);
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    bool secret = false;
    for (std::string_view n : names) secret = secret || n == name;
    if (eq != std::string_view::npos) {
      if (secret) Blank(argv[i] + 1 + eq + 1);
    } else if (i + 1 < argc) {
      // Every option of the program takes a value: the next word is it.
      ++i;
      if (secret) Blank(argv[i]);
    }
  }
}

}  // namespace glimra
