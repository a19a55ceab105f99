#include "lib/config.h"

#include <fmt/format.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"
#include "lib/log.h"

namespace lib {
namespace {

constexpr const char* kSection = "application";

// Parsed INI document with section and key names folded to lower case.
using IniDoc = std::map<std::string, std::map<std::string, std::string>>;

// The one loader state of the process.
struct LoaderState {
  const void* data = nullptr;
  std::string file;
  std::string fullpath;
  std::optional<IniDoc> ini;
  std::string exe_dir_override;
  std::string etc_dir_override;
};

LoaderState& State() {
  static LoaderState* state = new LoaderState;  // C++ statics init once, thread-safe
  return *state;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

int OnIniEntry(void* user, const char* section, const char* name, const char* value) {
  // A bare section header arrives with a null name (multi-section builds).
  if (name != nullptr) (*static_cast<const IniEntryFn*>(user))(section, name, value ? value : "");
  return 1;
}

base::Result<IniDoc> ParseIni(const std::string& path) {
  IniDoc doc;
  base::Status st =
      IniParseFile(path, [&](std::string_view sec, std::string_view key, std::string_view value) {
        doc[Lower(std::string(sec))][Lower(std::string(key))] = std::string(value);
      });
  if (!st.ok()) return st;
  return doc;
}

// Directory of the program as it was invoked (first command-line word),
// made absolute against the working directory.
std::string ExeDir() {
  auto cmdline = base::ReadFile("/proc/self/cmdline");
  if (!cmdline.ok()) return "";
  std::string argv0 = cmdline->substr(0, cmdline->find('\0'));
  if (argv0.empty()) return "";
  std::string dir;
  size_t slash = argv0.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = argv0.substr(0, slash);
  }
  if (dir[0] == '/') return dir;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  std::string abs = cwd;
  if (dir != ".") {
    if (dir.rfind("./", 0) == 0) dir = dir.substr(2);
    abs += "/" + dir;
  }
  return abs;
}

std::string CurDir() {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return "";
  return cwd;
}

// Only "does not exist" counts as absent; any other outcome of the status
// query, a permission error included, counts as found.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

base::Status Search(LoaderState& s) {
  std::string exe = s.exe_dir_override.empty() ? ExeDir() : s.exe_dir_override;
  std::string etc = s.etc_dir_override.empty() ? "/etc" : s.etc_dir_override;
  for (const std::string& p : {exe + "/" + s.file, CurDir() + "/" + s.file, etc + "/" + s.file}) {
    if (Exists(p)) {
      s.fullpath = p;
      return base::Status::Ok();
    }
  }
  s.fullpath = s.file;
  return base::Status::Error("Конфигурационный файл не найден!");
}

std::string GetKey(const LoaderState& s, const std::string& key) {
  if (!s.ini) return "";
  auto sec = s.ini->find(kSection);
  if (sec == s.ini->end()) return "";
  auto it = sec->second.find(Lower(key));
  return it == sec->second.end() ? "" : it->second;
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Pads to `width` characters (not bytes); longer texts stay whole.
std::string Pad(std::string_view s, size_t width, bool left) {
  size_t len = Utf8Length(s);
  if (len >= width) return std::string(s);
  std::string fill(width - len, ' ');
  return left ? fill + std::string(s) : std::string(s) + fill;
}

void PrintRow(std::string_view head, size_t type_width, std::string_view type,
              std::string_view name, std::string_view value) {
  std::string line = "\t- ";
  line.append(head);
  line += Pad(type, type_width, false) + " " + Pad(name, 30, true) + " = " + Pad(value, 30, false) +
          "\n";
  // The table is shown for the operator; a failed write changes no setting.
  base::WriteAll(STDOUT_FILENO, line).IgnoreError();
}

// Decimal with an optional leading sign; the whole text must be the number.
std::optional<int64_t> ParseInt(std::string_view v) {
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (v.empty() || v[0] == '-') return std::nullopt;
  }
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size() || v.empty()) return std::nullopt;
  return out;
}

bool ParseBool(const std::string& v) { return v == "1" || Lower(v) == "true"; }

void Fill(const LoaderState& s, const std::vector<CfgField>& fields) {
  for (const CfgField& f : fields) {
    std::string v = GetKey(s, f.name);
    switch (f.kind) {
      case CfgKind::kInt: {
        if (!f.set_int) break;
        if (auto n = ParseInt(v)) {
          f.set_int(*n);
          PrintRow("(config)  ", 10, "(int)", f.name, v);
        } else {
          PrintRow("(default)  ", 10, "(int)", f.name, f.default_text);
          if (auto d = ParseInt(f.default_text)) f.set_int(*d);
        }
        break;
      }
      case CfgKind::kText:
        if (!f.set_text) break;
        if (!v.empty()) {
          PrintRow("(config)  ", 11, "(string)", f.name, v);
          f.set_text(v);
        } else {
          PrintRow("(default) ", 11, "(string)", f.name, f.default_text);
          f.set_text(f.default_text);
        }
        break;
      case CfgKind::kBool:
        if (f.set_bool) f.set_bool(ParseBool(v));
        break;
      case CfgKind::kOther:
        break;
    }
  }
}

// Steps shared by every load: search, report, parse.
base::Status SearchAndParse(LoaderState& s, const std::string& file) {
  s.file = file;
  s.ini.reset();
  base::Status err = Search(s);
  if (!err.ok()) return err;
  LogWrite("Найден конфигурационный файл: " + s.fullpath);
  auto doc = ParseIni(s.fullpath);
  if (!doc.ok()) {
    LogWrite("Не могу прочитать конфиг! Ошибка:" + doc.status().message());
    return doc.status();
  }
  s.ini = std::move(doc.value());
  return base::Status::Ok();
}

}  // namespace

base::Status IniParseFile(const std::string& path, const IniEntryFn& on_entry) {
  // A directory or an unreadable file in the INI's place is an error like
  // any other, never an exception.
  auto read = base::ReadFile(path);
  if (!read.ok()) return read.status();
  const std::string& text = read.value();
  // The reader cuts longer lines silently and then fails on the rest of
  // them; name the real cause instead.
  constexpr size_t kMaxLine = INI_MAX_LINE - 1;  // room for the end mark
  size_t line = 1;
  for (size_t start = 0; start < text.size(); ++line) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end - start > kMaxLine) {
      return base::Status::Error(
          fmt::format("{}: line {} is longer than {} bytes", path, line, kMaxLine));
    }
    start = end + 1;
  }
  int rc = ini_parse_string(text.c_str(), OnIniEntry, const_cast<IniEntryFn*>(&on_entry));
  if (rc == -2) return base::Status::Error("out of memory reading " + path);
  if (rc != 0) return base::Status::Error(fmt::format("{}: syntax error at line {}", path, rc));
  return base::Status::Ok();
}

CfgField CfgText(std::string name, std::string default_text, std::string* field) {
  CfgField f{std::move(name), CfgKind::kText, std::move(default_text), {}, {}, {}};
  f.set_text = [field](const std::string& v) { *field = v; };
  return f;
}

CfgField CfgInt(std::string name, std::string default_text, int64_t* field) {
  CfgField f{std::move(name), CfgKind::kInt, std::move(default_text), {}, {}, {}};
  f.set_int = [field](int64_t v) { *field = v; };
  return f;
}

CfgField CfgBool(std::string name, std::string default_text, bool* field) {
  CfgField f{std::move(name), CfgKind::kBool, std::move(default_text), {}, {}, {}};
  f.set_bool = [field](bool v) { *field = v; };
  return f;
}

CfgLoadResult CfgLoadFields(const std::string& file, const void* record,
                            std::vector<CfgField> fields) {
  LoaderState& s = State();
  base::Status err = SearchAndParse(s, file);
  Fill(s, fields);
  s.data = record;
  return {s.fullpath, std::move(err)};
}

CfgLoadResult CfgLoadNotRecord(const std::string& file, std::string_view type_name) {
  LoaderState& s = State();
  base::Status err = SearchAndParse(s, file);
  // Console output is best effort: there is nowhere to report its failure.
  base::WriteAll(STDOUT_FILENO, std::string(type_name) + "  ISNOT\n").IgnoreError();
  s.data = nullptr;
  return {s.fullpath, std::move(err)};
}

std::string CfgGetKey(const std::string& key) { return GetKey(State(), key); }

void CfgSetSearchDirsForTest(std::string exe_dir, std::string etc_dir) {
  LoaderState& s = State();
  s.exe_dir_override = std::move(exe_dir);
  s.etc_dir_override = std::move(etc_dir);
}

}  // namespace lib
