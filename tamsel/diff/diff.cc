#include "tamsel/diff/diff.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "tamsel/ownership/log_line.h"
#include "tamsel/ownership/owner_ids.h"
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
  return parseFile(std::move(store), reader, 0, 2, is_new, path);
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

bool KeyIs(std::string_view key, std::string_view want) {
  if (key.size() != want.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

using Json = nlohmann::json;

// Decodes the document as it is read, without building it in memory: each
// name goes straight into its map, so a file of a million names is read in
// one linear pass. Keys are looked at in document order, so a later
// duplicate replaces an earlier one.
class DiffSax {
 public:
  explicit DiffSax(Diff& d) : d_(d) {}

  bool null() { return Value(Kind::kNull, 0, "null"); }
  bool boolean(bool v) { return Value(Kind::kOther, 0, v ? "true" : "false"); }
  bool number_integer(Json::number_integer_t v) {
    return v >= 0 ? Value(Kind::kUnsigned, static_cast<uint64_t>(v), std::to_string(v))
                  : Value(Kind::kOther, 0, std::to_string(v));
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return Value(Kind::kUnsigned, v, std::to_string(v));
  }
  bool number_float(Json::number_float_t, const std::string& text) {
    return Value(Kind::kOther, 0, text);
  }
  bool string(std::string& v) { return Value(Kind::kOther, 0, Json(v).dump()); }
  bool binary(Json::binary_t&) { return Value(Kind::kOther, 0, "binary"); }
  bool start_object(std::size_t) {
    if (depth_ == 1 && map_ == nullptr) return Skip();
    if (skip_ == 0) {
      if (depth_ == 2) {
        pair_ = &(*map_)[key_];
        *pair_ = diff{};
        name_ = key_;
      } else if (depth_ == 3) {
        if (!IsIdKey()) return Skip();
        return Fail("decode diff file: " + Where() + ": {...} is not an unsigned 32-bit id");
      }
    }
    ++depth_;
    if (skip_ > 0) ++skip_;
    return true;
  }
  bool end_object() {
    --depth_;
    if (skip_ > 0) --skip_;
    if (skip_ == 0 && depth_ == 1) map_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ == 0) {
      if (depth_ == 0) return Fail("decode diff file: not an object");
      if (depth_ == 1 && map_ != nullptr)
        return Fail("decode diff file: " + top_ + " is not an object");
      if (depth_ == 2) return Fail("decode diff file: " + top_ + "." + key_ + " is not an object");
      if (depth_ == 3 && IsIdKey()) {
        return Fail("decode diff file: " + Where() + ": [...] is not an unsigned 32-bit id");
      }
    }
    ++depth_;
    ++skip_;
    return true;
  }
  bool end_array() {
    --depth_;
    --skip_;
    return true;
  }
  bool key(std::string& k) {
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      top_ = k;
      map_ = KeyIs(k, "group") ? &d_.Group : KeyIs(k, "passwd") ? &d_.Passwd : nullptr;
    } else {
      key_ = k;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception...] " tag.
    if (size_t tag = what.find("] "); !what.empty() && what[0] == '[' && tag != std::string::npos) {
      what.erase(0, tag + 2);
    }
    return Fail("decode diff file: " + what);
  }

  const base::Status& status() const { return status_; }

 private:
  enum class Kind { kNull, kUnsigned, kOther };

  bool IsIdKey() const { return KeyIs(key_, "new_id") || KeyIs(key_, "old_id"); }
  std::string Where() const { return top_ + "." + name_ + "." + key_; }

  bool Skip() {
    ++depth_;
    ++skip_;
    return true;
  }

  bool Fail(std::string message) {
    status_ = base::Status::Error(std::move(message));
    return false;
  }

  // A scalar at the current depth.
  bool Value(Kind kind, uint64_t v, const std::string& text) {
    if (skip_ > 0) return true;
    switch (depth_) {
      case 0:
        return kind == Kind::kNull || Fail("decode diff file: not an object");
      case 1:
        if (map_ == nullptr || kind == Kind::kNull) return true;
        return Fail("decode diff file: " + top_ + " is not an object");
      case 2:
        if (kind == Kind::kNull) {
          (*map_)[key_] = diff{};
          return true;
        }
        return Fail("decode diff file: " + top_ + "." + key_ + " is not an object");
      default: {
        std::optional<uint32_t>* id = KeyIs(key_, "new_id")   ? &pair_->NewID
                                      : KeyIs(key_, "old_id") ? &pair_->OldID
                                                              : nullptr;
        if (id == nullptr) return true;
        if (kind == Kind::kNull) {
          id->reset();
          return true;
        }
        if (kind != Kind::kUnsigned || v > 0xffffffffu) {
          return Fail("decode diff file: " + Where() + ": " + text +
                      " is not an unsigned 32-bit id");
        }
        *id = static_cast<uint32_t>(v);
        return true;
      }
    }
  }

  Diff& d_;
  base::Status status_ = base::Status::Ok();
  int depth_ = 0;           // objects and arrays open
  int skip_ = 0;            // of those, how many lie inside a value that is ignored
  NameMap* map_ = nullptr;  // the map of the current top-level key, if known
  diff* pair_ = nullptr;    // the pair being filled at depth 3
  std::string top_, name_, key_;
};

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

base::Status Create(const std::string& old_dir, const std::string& new_dir,
                    const std::string& file_diff) {
  base::Result<Diff> d = ParseAll(old_dir, new_dir);
  if (!d.ok()) return d.status();
  base::UniqueFd fd(open(file_diff.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return base::Status::FromErrno("open " + file_diff, errno);
  if (base::Status s = base::WriteAll(fd.get(), EncodeDiff(*d)); !s.ok()) {
    return base::Status::Error(s.message() + " " + file_diff);
  }
  // A difference file that is not on disk is a failure, not a success.
  if (fsync(fd.get()) != 0) return base::Status::FromErrno("fsync " + file_diff, errno);
  if (close(fd.Release()) != 0) return base::Status::FromErrno("close " + file_diff, errno);
  return base::Status::Ok();
}

base::Result<Diff> DecodeDiff(std::string_view text) {
  Diff d;
  DiffSax sax(d);
  // Not strict: whatever follows the first value is not read.
  if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                       false)) {
    return sax.status();
  }
  return d;
}

base::Result<Diff> ParseFile(const std::string& file_path) {
  base::Result<std::string> text = base::ReadFile(file_path);
  if (!text.ok()) return text.status();
  return DecodeDiff(*text);
}

namespace {

base::Result<IdMap> ToIdMap(const NameMap& m, const char* kind) {
  IdMap ids;
  std::map<int64_t, std::string> first_name;
  for (const auto& [name, pair] : m) {
    if (!pair.NewID || !pair.OldID) {
      LogLine(fmt::format("diff {} {}: only one id, skipped", kind, name));
      continue;
    }
    if (*pair.NewID == kKeepId) {
      return base::Status::Error(
          fmt::format("diff {} {}: new id {} is not an id", kind, name, *pair.NewID));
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

base::Result<Changer> Diff::ToChanger() const {
  base::Result<IdMap> uid = ToIdMap(Passwd, "passwd");
  if (!uid.ok()) return uid.status();
  base::Result<IdMap> gid = ToIdMap(Group, "group");
  if (!gid.ok()) return gid.status();
  return Changer(std::move(*uid), std::move(*gid));
}

}  // namespace tamsel
