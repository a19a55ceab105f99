#include "node/jobs/job_script.h"

#include <array>
#include <utility>

namespace node {
namespace {

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

std::string RemoveAll(std::string_view s, std::string_view what) {
  std::string out(s);
  ReplaceAll(out, what, "");
  return out;
}

// The leftmost text between two '%' with no '%' inside, without the '%'s.
std::optional<std::string_view> ParamName(std::string_view piece) {
  size_t open = piece.find('%');
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = piece.find('%', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  return piece.substr(open + 1, close - open - 1);
}

// The leftmost, then longest, run of characters other than '=' that ends
// with ";;".
std::optional<std::string_view> ParamValue(std::string_view piece) {
  size_t start = 0;
  while (start < piece.size()) {
    size_t end = piece.find('=', start);
    if (end == std::string_view::npos) end = piece.size();
    std::string_view run = piece.substr(start, end - start);
    size_t last = run.rfind(";;");
    if (last != std::string_view::npos) return run.substr(0, last + 2);
    // No start inside this run can do better: all share its end.
    start = end + 1;
  }
  return std::nullopt;
}

bool IsShellName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string ShellDoubleQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::optional<std::string> AssignmentLine(std::string_view piece) {
  auto name = ParamName(piece);
  auto raw_value = ParamValue(piece);
  if (!name || !raw_value) return std::nullopt;
  std::string value = RemoveAll(*raw_value, ";;");
  if (name->empty() || value.empty() || !IsShellName(*name)) return std::nullopt;
  size_t first = value.find_first_not_of(' ');
  value.erase(0, first == std::string::npos ? value.size() : first);
  return std::string(*name) + "=" + ShellDoubleQuoted(value) + "\n";
}

JobScript BuildJobScript(const SystemValues& sys, std::string_view commands,
                         std::string_view param_lines) {
  const std::array<std::pair<std::string_view, const std::string*>, 4> placeholders = {{
      {"%SYSTEM_VELTO_LOCAL_MIRROR_STORAGE%", &sys.local_mirror_storage},
      {"%SYSTEM_VELTO_SERVER_ADDRESS%", &sys.server_address},
      {"%SYSTEM_VELTO_ROOT%", &sys.root},
      {"%SYSTEM_VELTO_CONFIG%", &sys.config},
  }};
  JobScript out;
  std::string body(commands);
  for (const auto& [name, value] : placeholders) {
    ReplaceAll(body, name, *value);
    out.params += std::string(name) + " = " + *value + ";;\n";
  }
  size_t start = 0;
  for (;;) {
    size_t nl = param_lines.find('\n', start);
    std::string_view piece =
        param_lines.substr(start, nl == std::string_view::npos ? nl : nl - start);
    if (auto line = AssignmentLine(piece)) out.text += *line;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  out.text += body;
  return out;
}

bool IsSafeJobId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace node
