// Configuration loader: fills a plain settings record from section
// "application" of a small INI file, with a default declared beside every
// field, and prints the effective value of each field to the console.
//
// A record type opts in by providing a member
//   std::vector<lib::CfgField> CfgFields();
// that lists its fields in declaration order, each with its name (also the
// INI key), its kind, its default text and a setter bound to the field:
//
//   struct Config {
//     std::string LogFileName;
//     int64_t Port = 0;
//     std::vector<lib::CfgField> CfgFields() {
//       return {lib::CfgText("LogFileName", "/var/log/x.log", &LogFileName),
//               lib::CfgInt("Port", "3344", &Port)};
//     }
//   };
//
// The record stays owned by the caller. The loader keeps one process-wide
// state (last file, path found, parsed document), created exactly once even
// under concurrent first use; CfgLoad itself is meant for the start-up
// thread, before other threads read the record.
#ifndef VELTO_LIB_CONFIG_H_
#define VELTO_LIB_CONFIG_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "lib/base/status.h"

namespace lib {

enum class CfgKind { kText, kInt, kBool, kOther };

// One settable field of a record. Only the setter matching `kind` is used;
// a field whose setter is empty (or whose kind is kOther) is skipped.
struct CfgField {
  std::string name;
  CfgKind kind = CfgKind::kOther;
  std::string default_text;
  std::function<void(const std::string&)> set_text;
  std::function<void(int64_t)> set_int;
  std::function<void(bool)> set_bool;
};

CfgField CfgText(std::string name, std::string default_text, std::string* field);
CfgField CfgInt(std::string name, std::string default_text, int64_t* field);
// Booleans ignore their default: an absent key always gives false.
CfgField CfgBool(std::string name, std::string default_text, bool* field);

struct CfgLoadResult {
  std::string fullpath;  // where the file was found, else the bare name
  base::Status err;      // ok, or the text for the caller to log
};

// Non-template core of CfgLoad. `record` identifies the filled record for the
// loader state; `fields` is its description.
CfgLoadResult CfgLoadFields(const std::string& file, const void* record,
                            std::vector<CfgField> fields);
// Prints "<type> ISNOT" for something that is not a settings record and
// still searches/parses like a normal load.
CfgLoadResult CfgLoadNotRecord(const std::string& file, std::string_view type_name);

template <typename T>
CfgLoadResult CfgLoad(const std::string& file, T& data) {
  if constexpr (requires { data.CfgFields(); }) {
    return CfgLoadFields(file, &data, data.CfgFields());
  } else {
    return CfgLoadNotRecord(file, typeid(T).name());
  }
}

// The value of `key` in section "application" of the last loaded document
// (names matched regardless of case); empty when absent or nothing loaded.
std::string CfgGetKey(const std::string& key);

// Parses an INI file and hands every key to `on_entry` with the section and
// key names exactly as written; the caller decides how to match them.
using IniEntryFn =
    std::function<void(std::string_view section, std::string_view key, std::string_view value)>;
base::Status IniParseFile(const std::string& path, const IniEntryFn& on_entry);

// Test-only: replaces the program directory and the "/etc" directory of the
// search. Empty strings restore the defaults (the program's own directory
// and "/etc").
void CfgSetSearchDirsForTest(std::string exe_dir, std::string etc_dir);

}  // namespace lib

#endif  // VELTO_LIB_CONFIG_H_
