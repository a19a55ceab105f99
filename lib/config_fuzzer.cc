// Feeds arbitrary INI text through the configuration loader and checks that
// every field ends up either with the file's value or with its default.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/config.h"

namespace {

struct FuzzConfig {
  std::string Name;
  int64_t Port = 0;
  bool Flag = false;
  std::vector<lib::CfgField> CfgFields() {
    return {lib::CfgText("Name", "имя по умолчанию", &Name), lib::CfgInt("Port", "3344", &Port),
            lib::CfgBool("Flag", "", &Flag)};
  }
};

std::string dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader prints its table on standard output; keep the run quiet.
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, STDOUT_FILENO);
  char tmpl[] = "/tmp/velto-cfg-fuzz-XXXXXX";
  dir = mkdtemp(tmpl);
  lib::CfgSetSearchDirsForTest(dir, dir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path = dir + "/f.ini";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  close(fd);
  FuzzConfig cfg;
  (void)lib::CfgLoad("f.ini", cfg);
  std::string name = lib::CfgGetKey("name");
  if (cfg.Name != (name.empty() ? "имя по умолчанию" : name)) std::abort();
  std::string port = lib::CfgGetKey("PORT");
  char* end = nullptr;
  errno = 0;
  long long want = std::strtoll(port.c_str(), &end, 10);
  bool parses = !port.empty() && errno == 0 && *end == '\0' && port[0] != ' ' && port[0] != '\t';
  if (cfg.Port != (parses ? want : 3344)) std::abort();
  return 0;
}
