#include "lib/users_groups.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <ftw.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "lib/base/file_util.h"
#include "lib/base/syscall.h"
#include "lib/base/unique_fd.h"
#include "lib/json.h"
#include "lib/log.h"

extern char** environ;

namespace lib {

// Decodes part N into "partN" beside the script and marks it "partN.ok"
// only when the whole pipeline succeeded. Parts above 4 are discarded.
const char* const update_users_groups = R"(#!/bin/bash
echo "Записываем данные пользователей и групп"
set -o pipefail
out="${BASH_SOURCE[0]%/*}"
IFS=':' read -r -a parts <<< "$USERS"
n=1
for part in "${parts[@]}"; do
  if [ "$n" -le 4 ]; then
    if base64 -d <<< "$part" 2>/dev/null | gunzip -cf 2>/dev/null > "$out/part$n"; then
      : > "$out/part$n.ok"
    fi
  fi
  n=$((n + 1))
done
)";

namespace {

constexpr char kPayloadKey[] = "Message.update_users_groups";
constexpr char kDone[] = "Файлы пользователей и групп обновлены";

std::mutex& UpdateMutex() {
  static std::mutex mu;
  return mu;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status WriteScript(const std::string& path) {
  base::UniqueFd fd(base::RetryEintr([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
  }));
  if (!fd) return base::Status::FromErrno("open " + path, errno);
  return base::WriteAll(fd.get(), update_users_groups);
}

// Runs the script with the node's environment plus USERS, output discarded.
base::Status RunScript(const std::string& script, const std::string& payload) {
  std::vector<std::string> env_text;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "USERS=", 6) != 0) env_text.emplace_back(*e);
  }
  env_text.push_back("USERS=" + payload);
  std::vector<char*> env;
  for (auto& s : env_text) env.push_back(s.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string arg0 = script;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, script.c_str(), &fa, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return base::Status::FromErrno("run " + script, rc);
  int status = 0;
  if (base::RetryEintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    return base::Status::FromErrno("wait " + script, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return base::Status::Ok();
  if (WIFEXITED(status))
    return base::Status::Error(fmt::format("exit status {}", WEXITSTATUS(status)));
  return base::Status::Error(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
}

// Replaces `target` with `content` in one rename: readers see the old file
// or the new one, never a partial one.
base::Status ReplaceFile(const std::string& target, const std::string& content) {
  struct stat old;
  bool had_old = ::stat(target.c_str(), &old) == 0;
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmpl = dir + "/." + base + ".XXXXXX";
  base::UniqueFd fd(mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return base::Status::FromErrno("create temporary file for " + target, errno);
  auto fail = [&](const std::string& what) {
    base::Status st = base::Status::FromErrno(what + " " + tmpl, errno);
    ::unlink(tmpl.c_str());
    return st;
  };
  // Account databases that did not exist get conservative modes.
  mode_t mode =
      had_old ? (old.st_mode & 07777) : (base.find("shadow") != std::string::npos ? 0600 : 0644);
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod");
  if (had_old && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) return fail("chown");
  if (base::Status st = base::WriteAll(fd.get(), content); !st.ok()) {
    ::unlink(tmpl.c_str());
    return st;
  }
  if (::fsync(fd.get()) != 0) return fail("fsync");
  fd.Reset();
  if (::rename(tmpl.c_str(), target.c_str()) != 0) return fail("rename");
  // The rename itself reaches the disk with the directory.
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) ::fsync(d.get());
  return base::Status::Ok();
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

void RemoveTree(const std::string& dir) {
  ::nftw(dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

void InEventUpdateUsersGroups(std::string_view line, const UsersGroupsOptions& options) {
  std::string payload = JsonGetString(line, kPayloadKey);
  std::lock_guard<std::mutex> lock(UpdateMutex());

  std::string dir_template = options.tmp_dir + "/updateUsers.XXXXXX";
  if (mkdtemp(dir_template.data()) == nullptr) {
    LogWrite(base::Status::FromErrno("mkdtemp " + options.tmp_dir, errno).message());
    LogWrite(kDone);
    return;
  }
  const std::string dir = dir_template;
  const std::string script = dir + "/updateUsers";
  if (base::Status st = WriteScript(script); !st.ok()) {
    LogWrite(st.message());
  } else if (base::Status run = RunScript(script, payload); !run.ok()) {
    LogWrite(run.message());
  } else {
    for (size_t i = 0; i < options.targets.size(); ++i) {
      const std::string part = fmt::format("{}/part{}", dir, i + 1);
      if (!Exists(part)) break;  // the payload had fewer parts
      const std::string& target = options.targets[i];
      std::optional<std::string> content;
      if (Exists(part + ".ok")) {
        // An unreadable part counts as not decoded: the target stays as it is.
        if (auto read = base::ReadFile(part); read.ok()) content = std::move(read).value();
      }
      if (!content) {
        LogWrite("Данные для " + target + " не раскодированы, файл оставлен без изменений");
        continue;
      }
      if (base::Status st = ReplaceFile(target, *content); !st.ok()) LogWrite(st.message());
    }
  }
  LogWrite(kDone);
  RemoveTree(dir);
}

}  // namespace lib
