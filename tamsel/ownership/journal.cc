#include "tamsel/ownership/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/syscall.h"
#include "tamsel/ownership/path.h"

namespace tamsel {

namespace {

// Files of the first format have records appended and no zeros: read the
// same way, and given the current magic before a resumed run adds to them
// (a program of that format would stop at the first slot of zeros).
constexpr char kMagicOld[8] = {'T', 'M', 'S', 'L', 'J', 'R', 'N', '1'};
constexpr char kMagic[8] = {'T', 'M', 'S', 'L', 'J', 'R', 'N', '2'};
// The zeros written ahead: a chunk as large as the file is already, within
// these bounds, so a small run writes little and a large one syncs the
// file's growth once every 65,536 records.
constexpr uint64_t kMinChunk = 64 * 1024;
constexpr uint64_t kMaxChunk = 4 * 1024 * 1024;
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

base::Status PwriteAll(int fd, std::string_view data, uint64_t at, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = base::RetryEintr(
        [&] { return pwrite(fd, data.data(), data.size(), static_cast<off_t>(at)); });
    if (n < 0) return base::Status::FromErrno("write " + path, errno);
    data.remove_prefix(static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
  return base::Status::Ok();
}

bool AllZero(const char* p, size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

}  // namespace

// Writes a fresh header over whatever the file held and makes the file's
// existence durable too.
base::Status Journal::StartFresh(std::string_view command) {
  const int fd = fd_.get();
  if (ftruncate(fd, 0) != 0) return base::Status::FromErrno("truncate " + path_, errno);
  const std::string header = Header(command);
  if (base::Status s = PwriteAll(fd, header, 0, path_); !s.ok()) return s;
  if (fdatasync(fd) != 0) return base::Status::FromErrno("sync " + path_, errno);
  base::UniqueFd dir(open(DirOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || fsync(dir.get()) != 0) {
    return base::Status::FromErrno("sync directory of " + path_, errno);
  }
  base::MutexLock lock(&mu_);
  next_ = allocated_ = header.size();
  return base::Status::Ok();
}

base::Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path,
                                                     std::string_view command) {
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Status::FromErrno("open journal " + path, errno);
  base::Result<std::string> text = ReadAll(fd.get(), path);
  if (!text.ok()) return text.status();
  std::unique_ptr<Journal> j(new Journal(path, std::move(fd)));
  if (text->empty()) {
    if (base::Status s = j->StartFresh(command); !s.ok()) return s;
    return j;
  }
  bool same = false, old_format = false;
  if (!j->Load(*text, command, &same, &old_format)) {
    return base::Status::Error("journal " + path + " is no journal of this program; not touched");
  }
  if (same && old_format && !j->complete_) {
    if (base::Status s = PwriteAll(j->fd_.get(), std::string_view(kMagic, sizeof(kMagic)), 0, path);
        !s.ok()) {
      return s;
    }
    if (fdatasync(j->fd_.get()) != 0) return base::Status::FromErrno("sync " + path, errno);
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
  if (base::Status s = j->StartFresh(command); !s.ok()) return s;
  return j;
}

bool Journal::Load(std::string_view text, std::string_view command, bool* same_command,
                   bool* old_format) {
  if (text.size() < sizeof(kMagic) + 4) return false;
  *old_format = std::memcmp(text.data(), kMagicOld, sizeof(kMagicOld)) == 0;
  if (!*old_format && std::memcmp(text.data(), kMagic, sizeof(kMagic)) != 0) return false;
  const uint32_t len = Get<uint32_t>(text.data() + sizeof(kMagic));
  const size_t records_at = sizeof(kMagic) + 4 + len;
  if (text.size() < records_at) return false;
  *same_command = text.substr(sizeof(kMagic) + 4, len) == command;
  // New records go after the last slot that is not zeros, a torn one
  // included: every slot stays where the reader looks for it.
  size_t end = records_at;
  for (size_t at = records_at; at < text.size(); at += kRecordSize) {
    if (!AllZero(text.data() + at, std::min(kRecordSize, text.size() - at))) end = at + kRecordSize;
  }
  {
    base::MutexLock lock(&mu_);
    next_ = end;
    allocated_ = text.size();
  }
  for (size_t at = records_at; at + kRecordSize <= text.size(); at += kRecordSize) {
    const char* rec = text.data() + at;
    // Zeros not yet written over, or a record torn by a crash: nothing such
    // a slot described was changed, since changes wait for their sync.
    if (Get<uint64_t>(rec + kCheckAt) != Checksum(rec, kCheckAt)) continue;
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

base::Status Journal::Reserve(uint64_t end) {
  base::MutexLock lock(&mu_);
  while (allocated_ < end && sync_error_.ok()) {
    if (growing_) {
      cv_.Wait();
      continue;
    }
    growing_ = true;
    const uint64_t from = allocated_;
    const uint64_t to = std::max(from + std::clamp(from, kMinChunk, kMaxChunk), end);
    mu_.Unlock();
    // Past the file's end: no batch writes there before this is durable.
    static const std::string zeros(kMinChunk, '\0');
    base::Status s = base::Status::Ok();
    for (uint64_t at = from; at < to && s.ok(); at += zeros.size()) {
      s = PwriteAll(fd_.get(), std::string_view(zeros).substr(0, std::min(to - at, kMinChunk)), at,
                    path_);
    }
    if (s.ok() && fdatasync(fd_.get()) != 0) s = base::Status::FromErrno("sync " + path_, errno);
    mu_.Lock();
    growing_ = false;
    if (s.ok()) {
      allocated_ = to;
    } else {
      sync_error_ = s;
    }
    cv_.SignalAll();
  }
  return sync_error_;
}

base::Status Journal::Commit(std::string_view batch) {
  uint64_t at;
  {
    base::MutexLock lock(&mu_);
    at = next_;
    next_ += batch.size();
  }
  if (base::Status s = Reserve(at + batch.size()); !s.ok()) return s;
  if (base::Status s = PwriteAll(fd_.get(), batch, at, path_); !s.ok()) return s;
  base::MutexLock lock(&mu_);
  const uint64_t mine = ++written_;
  while (synced_ < mine && sync_error_.ok()) {
    if (syncing_) {
      cv_.Wait();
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
    cv_.SignalAll();
  }
  return sync_error_;
}

base::Status Journal::MarkComplete() {
  std::string rec;
  AppendRaw(rec, kKindComplete, JournalRecord{});
  if (base::Status s = Commit(rec); !s.ok()) return s;
  uint64_t used;
  {
    base::MutexLock lock(&mu_);
    used = next_;
  }
  // The zeros written ahead are of no more use. A failure is dropped on
  // purpose: they only take room, and a reader skips them.
  if (ftruncate(fd_.get(), static_cast<off_t>(used)) != 0) return base::Status::Ok();
  return base::Status::Ok();
}

}  // namespace tamsel
