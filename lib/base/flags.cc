#include "lib/base/flags.h"

#include <charconv>
#include <utility>

namespace base {

namespace {

bool ParseBool(std::string_view v, bool* out) {
  std::string lower;
  for (char c : v) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "1" || lower == "t" || lower == "true") {
    *out = true;
    return true;
  }
  if (lower == "0" || lower == "f" || lower == "false") {
    *out = false;
    return true;
  }
  return false;
}

bool ParseInt(std::string_view v, int* out) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return false;
  int value = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), value, 10);
  if (ec != std::errc() || ptr != v.data() + v.size()) return false;
  *out = value;
  return true;
}

}  // namespace

FlagSet::FlagSet(std::string program) : program_(std::move(program)) {}

void FlagSet::AddString(std::string name, std::string* target, std::string default_value,
                        std::string help) {
  *target = default_value;
  flags_[std::move(name)] = Flag{Kind::kString, std::move(help), std::move(default_value), target};
}

void FlagSet::AddInt(std::string name, int* target, int default_value, std::string help) {
  *target = default_value;
  flags_[std::move(name)] = Flag{Kind::kInt, std::move(help),
                                 default_value == 0 ? "" : std::to_string(default_value), target};
}

void FlagSet::AddBool(std::string name, bool* target, std::string help) {
  *target = false;
  flags_[std::move(name)] = Flag{Kind::kBool, std::move(help), "", target};
}

bool FlagSet::Assign(Flag& flag, const std::string& value) {
  switch (flag.kind) {
    case Kind::kString:
      *static_cast<std::string*>(flag.target) = value;
      return true;
    case Kind::kInt:
      return ParseInt(value, static_cast<int*>(flag.target));
    case Kind::kBool:
      return ParseBool(value, static_cast<bool*>(flag.target));
  }
  return false;
}

FlagSet::Outcome FlagSet::Parse(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return Parse(args);
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  auto error = [](std::string text) { return Outcome{Outcome::kError, std::move(text)}; };
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string_view body(arg);
    body.remove_prefix(1);
    if (body.front() == '-') {
      if (body.size() == 1) {  // "--" ends the options.
        ++i;
        break;
      }
      if (!allow_double_dash_) return error("bad option syntax: " + arg);
      body.remove_prefix(1);
    }
    if (body.empty() || body.front() == '-' || body.front() == '=') {
      return error("bad option syntax: " + arg);
    }
    std::string name(body.substr(0, body.find('=')));
    bool has_value = name.size() < body.size();
    std::string value = has_value ? std::string(body.substr(name.size() + 1)) : std::string();

    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "h" || name == "help") return Outcome{Outcome::kHelp, ""};
      return error("unknown option: -" + name);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::kBool) {
      if (!has_value) value = "true";
    } else if (!has_value) {
      if (i + 1 >= args.size()) return error("option needs a value: -" + name);
      value = args[++i];
    }
    if (!Assign(flag, value)) {
      return error("invalid value \"" + value + "\" for option -" + name);
    }
    flag.set = true;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome{};
}

bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    out += "  -" + name;
    if (flag.kind == Kind::kString) out += " string";
    if (flag.kind == Kind::kInt) out += " int";
    out += "\n    \t" + flag.help;
    if (!flag.default_text.empty()) {
      if (flag.kind == Kind::kString) {
        out += " (default \"" + flag.default_text + "\")";
      } else {
        out += " (default " + flag.default_text + ")";
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace base
