// The difference between two pairs of account files (passwd and group):
// every name present in both with a different id, as a JSON file, and the
// id maps that re-own a tree by it.
//
// Diff is a plain value. The functions share nothing and return their
// errors; the command line decides what ends the process.
#ifndef VELTO_TAMSEL_DIFF_DIFF_H_
#define VELTO_TAMSEL_DIFF_DIFF_H_

#include <string>
#include <string_view>

#include "lib/base/status.h"
#include "tamsel/diff/account_file.h"
#include "tamsel/ownership/changer.h"

namespace tamsel {

struct Diff {
  NameMap Group;
  NameMap Passwd;

  // User map from Passwd, group map from Group: old id -> new id. A pair
  // missing an id is skipped, and when two names map one old id to
  // different new ids the first name in order wins; both are logged. A new
  // id of 4294967295 (which the owner change reads as "keep") is an error.
  base::Result<Changer> ToChanger() const;
  bool operator==(const Diff& other) const {
    return Group == other.Group && Passwd == other.Passwd;
  }
};

// Read dir/group or dir/passwd into `store` (name field 0, id field 2).
base::Result<NameMap> ParseGroup(NameMap store, const std::string& dir, bool is_new);
base::Result<NameMap> ParsePasswd(NameMap store, const std::string& dir, bool is_new);

// New files first, then old ones, into one map; pairs without change removed.
base::Result<NameMap> ParseAllGroup(const std::string& old_dir, const std::string& new_dir);
base::Result<NameMap> ParseAllPasswd(const std::string& old_dir, const std::string& new_dir);
// Groups, then (only if they succeed) users.
base::Result<Diff> ParseAll(const std::string& old_dir, const std::string& new_dir);

// Computes the difference and writes it to `file_diff`, flushed to stable
// storage.
base::Status Create(const std::string& old_dir, const std::string& new_dir,
                    const std::string& file_diff);

// The difference file's text: "group" then "passwd", names sorted, four
// blanks per level, <, > and & escaped, a final line feed.
std::string EncodeDiff(const Diff& d);

// Decodes the first JSON value of `text` in one pass; keys are matched
// without regard to letter case, unknown keys ignored, a missing or null id
// stays absent.
base::Result<Diff> DecodeDiff(std::string_view text);
base::Result<Diff> ParseFile(const std::string& file_path);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_DIFF_DIFF_H_
