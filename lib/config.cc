#include "lib/config.h"

namespace lib {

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

CfgLoadResult CfgLoadFields(const std::string& file, const void*, std::vector<CfgField>) {
  return {file, base::Status::Error("not implemented")};
}

CfgLoadResult CfgLoadNotRecord(const std::string& file, std::string_view) {
  return {file, base::Status::Error("not implemented")};
}

std::string CfgGetKey(const std::string&) { return ""; }

void CfgSetSearchDirsForTest(std::string, std::string) {}

}  // namespace lib
