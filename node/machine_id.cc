#include "node/machine_id.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>

#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/log.h"
#include "node/text_file.h"

namespace node {
namespace {

std::optional<std::string> ReadId(const std::string& path) {
  auto text = ReadTextFile(path);
  if (!text) return std::nullopt;
  std::string id = TrimSpace(*text);
  if (id.empty()) return std::nullopt;
  return id;
}

// Written in place rather than renamed: the file may be a mount point. A
// failure is logged, not returned: the identifier still serves this run, but
// one not kept is made anew at the next start.
void WriteId(const std::string& path, const std::string& id) {
  base::UniqueFd fd(base::RetryEintr(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444); }));
  base::Status st =
      fd ? base::WriteAll(fd.get(), id + "\n") : base::Status::FromErrno("open " + path, errno);
  if (!st.ok()) lib::LogWrite("machine id not kept: " + st.message());
}

std::string NewId() {
  unsigned char bytes[12] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {
    // Kernels without getrandom() still have the device.
    base::UniqueFd fd(
        base::RetryEintr([] { return ::open("/dev/urandom", O_RDONLY | O_CLOEXEC); }));
    while (fd && got < sizeof bytes) {
      auto n = base::ReadSome(fd.get(), reinterpret_cast<char*>(bytes) + got, sizeof bytes - got);
      if (!n.ok() || *n == 0) break;
      got += *n;
    }
  }
  std::string id;
  for (unsigned char b : bytes) id += fmt::format("{:02x}", b);
  id += fmt::format("{:x}", static_cast<unsigned long long>(std::time(nullptr)));
  return id;
}

}  // namespace

std::string MachineId(const std::string& etc_path, const std::string& dbus_path) {
  auto etc = ReadId(etc_path);
  auto dbus = ReadId(dbus_path);
  if (etc) {
    if (dbus != etc) WriteId(dbus_path, *etc);
    return *etc;
  }
  if (dbus) {
    WriteId(etc_path, *dbus);
    return *dbus;
  }
  std::string id = NewId();
  WriteId(etc_path, id);
  WriteId(dbus_path, id);
  return id;
}

}  // namespace node
