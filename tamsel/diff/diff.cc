#include "tamsel/diff/diff.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "tamsel/ownership/log_line.h"
#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

base::Result<NameMap> ParseAccountFile(NameMap store, const std::string& dir, bool is_new,
                                       const char* file) {
  const std::string path = JoinPath(dir, file);
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return base::Status::FromErrno(fmt::format("can't open {} file {}", file, path), errno);
  }
  FdReader reader(fd.get(), path);
  return parseFile(std::move(store), reader, 0, 2, is_new);
}

base::Result<NameMap> ParseAllOf(const std::string& old_dir, const std::string& new_dir,
                                 base::Result<NameMap> (*parse)(NameMap, const std::string&,
                                                                bool)) {
  base::Result<NameMap> m = parse(NameMap(), new_dir, true);
  if (!m.ok()) return m;
  m = parse(std::move(*m), old_dir, false);
  if (!m.ok()) return m;
  std::erase_if(*m, [](const auto& entry) { return entry.second.isClear(); });
  return m;
}

// Appends `s` as a JSON string. Invalid UTF-8 becomes U+FFFD so that the
// document stays readable.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += fmt::format("\\u{:04x}", c);
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Length of a well-formed UTF-8 sequence starting here, or 0.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    bool good = len > 0 && i + len <= s.size();
    for (size_t k = 1; good && k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) good = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (good && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                 (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))) {
      good = false;
    }
    if (good) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

void AppendMap(std::string& out, const NameMap& m) {
  if (m.empty()) {
    out += "{}";
    return;
  }
  out += "{\n";
  bool first = true;
  for (const auto& [name, pair] : m) {
    if (!first) out += ",\n";
    first = false;
    out += "        ";
    AppendQuoted(out, name);
    out += ": {\n            \"new_id\": ";
    out += pair.NewID ? std::to_string(*pair.NewID) : "null";
    out += ",\n            \"old_id\": ";
    out += pair.OldID ? std::to_string(*pair.OldID) : "null";
    out += "\n        }";
  }
  out += "\n    }";
}

bool KeyIs(const std::string& key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

using Json = nlohmann::ordered_json;

base::Status DecodeId(const Json& v, std::optional<uint32_t>& id, const std::string& where) {
  if (v.is_null()) {
    id.reset();
    return base::Status::Ok();
  }
  if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xffffffffu) {
    return base::Status::Error("decode diff file: " + where + ": " + v.dump() +
                               " is not an unsigned 32-bit id");
  }
  id = static_cast<uint32_t>(v.get<uint64_t>());
  return base::Status::Ok();
}

base::Status DecodeMap(const Json& v, NameMap& m, const std::string& key) {
  if (v.is_null()) return base::Status::Ok();
  if (!v.is_object()) return base::Status::Error("decode diff file: " + key + " is not an object");
  for (const auto& [name, pair_json] : v.items()) {
    diff pair;
    if (!pair_json.is_null()) {
      if (!pair_json.is_object()) {
        return base::Status::Error("decode diff file: " + key + "." + name + " is not an object");
      }
      for (const auto& [field, value] : pair_json.items()) {
        base::Status s = base::Status::Ok();
        if (KeyIs(field, "new_id")) s = DecodeId(value, pair.NewID, key + "." + name + "." + field);
        if (KeyIs(field, "old_id")) s = DecodeId(value, pair.OldID, key + "." + name + "." + field);
        if (!s.ok()) return s;
      }
    }
    m[name] = pair;
  }
  return base::Status::Ok();
}

}  // namespace

base::Result<NameMap> ParseGroup(NameMap store, const std::string& dir, bool is_new) {
  return ParseAccountFile(std::move(store), dir, is_new, "group");
}

base::Result<NameMap> ParsePasswd(NameMap store, const std::string& dir, bool is_new) {
  return ParseAccountFile(std::move(store), dir, is_new, "passwd");
}

base::Result<NameMap> ParseAllGroup(const std::string& old_dir, const std::string& new_dir) {
  return ParseAllOf(old_dir, new_dir, ParseGroup);
}

base::Result<NameMap> ParseAllPasswd(const std::string& old_dir, const std::string& new_dir) {
  return ParseAllOf(old_dir, new_dir, ParsePasswd);
}

base::Result<Diff> ParseAll(const std::string& old_dir, const std::string& new_dir) {
  base::Result<NameMap> group = ParseAllGroup(old_dir, new_dir);
  if (!group.ok()) return group.status();
  base::Result<NameMap> passwd = ParseAllPasswd(old_dir, new_dir);
  if (!passwd.ok()) return passwd.status();
  return Diff{std::move(*group), std::move(*passwd)};
}

std::string EncodeDiff(const Diff& d) {
  std::string out = "{\n    \"group\": ";
  AppendMap(out, d.Group);
  out += ",\n    \"passwd\": ";
  AppendMap(out, d.Passwd);
  out += "\n}\n";
  return out;
}

void Create(const std::string& old_dir, const std::string& new_dir, const std::string& file_diff) {
  base::Result<Diff> d = ParseAll(old_dir, new_dir);
  if (!d.ok()) Fatal(d.status().message());
  base::UniqueFd fd(open(file_diff.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) Fatal(base::Status::FromErrno("open " + file_diff, errno).message());
  if (base::Status s = base::WriteAll(fd.get(), EncodeDiff(*d)); !s.ok()) {
    Fatal(s.message() + " " + file_diff);
  }
  // A difference file that is not on disk is a failure, not a success.
  if (fsync(fd.get()) != 0) Fatal(base::Status::FromErrno("fsync " + file_diff, errno).message());
  if (close(fd.Release()) != 0) {
    Fatal(base::Status::FromErrno("close " + file_diff, errno).message());
  }
}

base::Result<Diff> DecodeDiff(std::istream& in) {
  Json j;
  try {
    in >> j;
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception...] " tag.
    if (size_t tag = what.find("] "); !what.empty() && what[0] == '[' && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return base::Status::Error("decode diff file: " + what);
  }
  Diff d;
  if (j.is_null()) return d;
  if (!j.is_object()) return base::Status::Error("decode diff file: not an object");
  for (const auto& [key, value] : j.items()) {
    base::Status s = base::Status::Ok();
    if (KeyIs(key, "group")) s = DecodeMap(value, d.Group, key);
    if (KeyIs(key, "passwd")) s = DecodeMap(value, d.Passwd, key);
    if (!s.ok()) return s;
  }
  return d;
}

base::Result<Diff> ParseFile(const std::string& file_path) {
  std::ifstream in(file_path, std::ios::binary);
  if (!in.is_open()) {
    return base::Status::FromErrno("open " + file_path, errno);
  }
  return DecodeDiff(in);
}

namespace {

IdMap ToIdMap(const NameMap& m, const char* kind) {
  IdMap ids;
  std::map<int64_t, std::string> first_name;
  for (const auto& [name, pair] : m) {
    if (!pair.NewID || !pair.OldID) {
      LogLine(fmt::format("diff {} {}: only one id, skipped", kind, name));
      continue;
    }
    auto [it, inserted] = ids.emplace(*pair.OldID, *pair.NewID);
    if (inserted) {
      first_name[*pair.OldID] = name;
    } else if (it->second != *pair.NewID) {
      LogLine(fmt::format("diff {} {}: old id {} to {} conflicts with {} to {} of {}, kept {}",
                          kind, name, *pair.OldID, *pair.NewID, *pair.OldID, it->second,
                          first_name[*pair.OldID], it->second));
    }
  }
  return ids;
}

}  // namespace

Changer Diff::ToChanger() const {
  return Changer(ToIdMap(Passwd, "passwd"), ToIdMap(Group, "group"));
}

}  // namespace tamsel
