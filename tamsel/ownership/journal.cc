#include "tamsel/ownership/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/syscall.h"
#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

constexpr char kMagic[8] = {'T', 'M', 'S', 'L', 'J', 'R', 'N', '1'};
constexpr uint8_t kKindEntry = 1;
constexpr uint8_t kKindComplete = 2;
constexpr size_t kCheckAt = 56;

uint64_t Checksum(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 0x100000001b3ull;
  }
  return h;
}

template <typename T>
void Put(char* at, T v) {
  std::memcpy(at, &v, sizeof(v));
}

template <typename T>
T Get(const char* at) {
  T v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

void AppendRaw(std::string& out, uint8_t kind, const JournalRecord& r) {
  char rec[Journal::kRecordSize] = {};
  Put(rec + 0, r.dev);
  Put(rec + 8, r.ino);
  Put(rec + 16, r.uid);
  Put(rec + 20, r.gid);
  Put(rec + 24, r.mode);
  rec[28] = static_cast<char>(kind);
  rec[29] = static_cast<char>(r.caps.size());
  std::memcpy(rec + 32, r.caps.data(), r.caps.size());
  Put(rec + kCheckAt, Checksum(rec, kCheckAt));
  out.append(rec, sizeof(rec));
}

std::string Header(std::string_view command) {
  std::string h(kMagic, sizeof(kMagic));
  char len[4];
  Put(len, static_cast<uint32_t>(command.size()));
  h.append(len, sizeof(len));
  h.append(command);
  return h;
}

base::Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string text;
  char chunk[1 << 16];
  while (true) {
    ssize_t n = base::RetryEintr([&] { return pread(fd, chunk, sizeof(chunk), text.size()); });
    if (n < 0) return base::Status::FromErrno("read " + path, errno);
    if (n == 0) return text;
    text.append(chunk, static_cast<size_t>(n));
  }
}

// Writes a fresh header over whatever the file held and makes the file's
// existence durable too.
base::Status StartFresh(int fd, const std::string& path, std::string_view command) {
  if (ftruncate(fd, 0) != 0) return base::Status::FromErrno("truncate " + path, errno);
  if (base::Status s = base::WriteAll(fd, Header(command)); !s.ok()) {
    return base::Status::Error(s.message() + " " + path);
  }
  if (fdatasync(fd) != 0) return base::Status::FromErrno("sync " + path, errno);
  base::UniqueFd dir(open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || fsync(dir.get()) != 0) {
    return base::Status::FromErrno("sync directory of " + path, errno);
  }
  return base::Status::Ok();
}

}  // namespace

base::Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path,
                                                     std::string_view command) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Status::FromErrno("open journal " + path, errno);
  base::Result<std::string> text = ReadAll(fd.get(), path);
  if (!text.ok()) return text.status();
  std::unique_ptr<Journal> j(new Journal(path, std::move(fd)));
  if (text->empty()) {
    if (base::Status s = StartFresh(j->fd_.get(), path, command); !s.ok()) return s;
    return j;
  }
  bool same = false;
  if (!j->Load(*text, command, &same)) {
    return base::Status::Error("journal " + path + " is no journal of this program; not touched");
  }
  if (same) return j;
  if (!j->complete_) {
    return base::Status::Error("journal " + path +
                               " belongs to an unfinished run of another command (other id maps "
                               "or starting directory); finish that run or remove the file");
  }
  // A finished run of another command: nothing there to resume.
  j->records_.clear();
  j->complete_ = false;
  if (base::Status s = StartFresh(j->fd_.get(), path, command); !s.ok()) return s;
  return j;
}

bool Journal::Load(std::string_view text, std::string_view command, bool* same_command) {
  if (text.size() < sizeof(kMagic) + 4 || std::memcmp(text.data(), kMagic, sizeof(kMagic)) != 0) {
    return false;
  }
  const uint32_t len = Get<uint32_t>(text.data() + sizeof(kMagic));
  const size_t records_at = sizeof(kMagic) + 4 + len;
  if (text.size() < records_at) return false;
  *same_command = text.substr(sizeof(kMagic) + 4, len) == command;
  for (size_t at = records_at; at + kRecordSize <= text.size(); at += kRecordSize) {
    const char* rec = text.data() + at;
    // A record that fails its check was torn by a crash; nothing after it
    // was changed, since changes wait for their records' sync.
    if (Get<uint64_t>(rec + kCheckAt) != Checksum(rec, kCheckAt)) break;
    const uint8_t kind = static_cast<uint8_t>(rec[28]);
    if (kind == kKindComplete) {
      complete_ = true;
      continue;
    }
    const size_t caps_len = std::min<size_t>(static_cast<uint8_t>(rec[29]), kMaxCaps);
    JournalRecord r{Get<uint64_t>(rec),      Get<uint64_t>(rec + 8),
                    Get<uint32_t>(rec + 16), Get<uint32_t>(rec + 20),
                    Get<uint32_t>(rec + 24), std::string(rec + 32, caps_len)};
    // The first record of an inode holds what it had before this command;
    // a later one may have been taken after the change (another name of a
    // hard-linked file).
    records_.try_emplace(Key{r.dev, r.ino}, std::move(r));
  }
  return true;
}

const JournalRecord* Journal::Find(uint64_t dev, uint64_t ino) const {
  if (records_.empty()) return nullptr;
  auto it = records_.find(Key{dev, ino});
  return it == records_.end() ? nullptr : &it->second;
}

base::Status Journal::Encode(const JournalRecord& r, std::string& batch) {
  if (r.caps.size() > kMaxCaps) {
    return base::Status::Error("capability attribute of " + std::to_string(r.caps.size()) +
                               " bytes does not fit the journal");
  }
  AppendRaw(batch, kKindEntry, r);
  return base::Status::Ok();
}

base::Status Journal::Commit(std::string_view batch) {
  // O_APPEND: each batch lands whole after the ones before it.
  if (base::Status s = base::WriteAll(fd_.get(), batch); !s.ok()) {
    return base::Status::Error(s.message() + " " + path_);
  }
  base::MutexLock lock(&mu_);
  const uint64_t mine = ++written_;
  while (synced_ < mine && sync_error_.ok()) {
    if (syncing_) {
      synced_cv_.Wait();
      continue;
    }
    // One sync covers every batch written so far, this one included.
    syncing_ = true;
    const uint64_t covers = written_;
    mu_.Unlock();
    const int r = fdatasync(fd_.get());
    const int err = errno;
    mu_.Lock();
    syncing_ = false;
    if (r == 0) {
      synced_ = std::max(synced_, covers);
    } else {
      sync_error_ = base::Status::FromErrno("sync " + path_, err);
    }
    synced_cv_.SignalAll();
  }
  return sync_error_;
}

base::Status Journal::MarkComplete() {
  std::string rec;
  AppendRaw(rec, kKindComplete, JournalRecord{});
  return Commit(rec);
}

}  // namespace tamsel
