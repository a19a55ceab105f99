#include "tamsel/ownership/changer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "tamsel/ownership/owner_ids.h"
#include "tamsel/ownership/path.h"
#include "tamsel/ownership/reown.h"

namespace tamsel {

namespace {

const std::string kNoCaps;

// Owner changes clear these on everything but directories (and links have
// no mode at all).
bool LosesSpecialBits(const FileInfo& file) { return !file.is_dir() && !file.is_link(); }

// "\n%05d:%05d -> %05d:%05d\t%s" into a per-thread scratch buffer: one
// record per changed entry, so it is written without a format parse, and
// without an allocation once the buffer has grown to the longest path.
// A run mostly moves many entries of one directory between the same few
// ids, so the part before the name (the ids and the directory's path) is
// kept from the last record and rebuilt only when either differs.
std::string_view FormatRecord(int64_t old_uid, int64_t old_gid, int64_t new_uid, int64_t new_gid,
                              const Location& where) {
  thread_local std::string record;
  thread_local size_t prefix_size = 0;  // 0: nothing kept yet
  thread_local size_t ids_size = 0;     // where the directory's path starts
  thread_local int64_t ids[4];
  const int64_t wanted[4] = {old_uid, old_gid, new_uid, new_gid};
  if (prefix_size == 0 || !std::equal(wanted, wanted + 4, ids)) {
    record.clear();
    auto padded = [](int64_t v, char sep) {
      char digits[24];
      auto [end, ec] = std::to_chars(digits, digits + sizeof(digits), v);
      (void)ec;  // 24 bytes hold any 64-bit value
      const size_t n = static_cast<size_t>(end - digits);
      if (n < 5) record.append(5 - n, '0');
      record.append(digits, n);
      record.push_back(sep);
    };
    record.push_back('\n');
    padded(old_uid, ':');
    padded(old_gid, ' ');
    record += "-> ";
    padded(new_uid, ':');
    padded(new_gid, '\t');
    ids_size = record.size();
    prefix_size = 0;  // the directory part below is rebuilt
    std::copy(wanted, wanted + 4, ids);
  }
  // The path is the directory's part (which AppendChildPath gives for an
  // empty name) followed by the name.
  thread_local std::string dir_path;
  if (prefix_size == 0 || where.dir_path != dir_path) {
    dir_path.assign(where.dir_path);
    record.resize(ids_size);
    AppendChildPath(record, where.dir_path, {});
    prefix_size = record.size();
  }
  record.resize(prefix_size);
  record.append(where.name);
  return record;
}

}  // namespace

std::string Changer::MapsText() const {
  auto text = [](const IdMap& m) {
    std::string out;
    for (const auto& [from, to] : m) out += fmt::format("{}:{};", from, to);
    return out;
  };
  return "user " + text(UID) + " group " + text(GID);
}

bool Changer::ClaimInode(const FileInfo& file) {
  if (file.is_dir() || file.nlink <= 1) return true;
  std::lock_guard<std::mutex> lock(seen_mu_);
  return seen_.emplace(file.dev, file.ino).second;
}

Changer::Before Changer::BeforeOf(const FileInfo& file) const {
  if (journal_ != nullptr) {
    if (const JournalRecord* r = journal_->Find(file.dev, file.ino)) {
      return {r->uid, r->gid, r->mode, &r->caps, true};
    }
  }
  return {file.uid, file.gid, file.mode, file.caps_read ? &file.caps : nullptr, false};
}

bool Changer::PrepareOne(int dir_fd, FileInfo& f, std::string& batch) {
  f.prepared = true;
  if (!Maps(f.uid, f.gid)) return true;
  if (journal_ != nullptr && journal_->Find(f.dev, f.ino) != nullptr) return true;
  if (MayHaveCapabilities(f)) {
    base::Result<std::string> caps = ReadCapabilities({dir_fd, f.name.c_str(), {}, -1});
    if (!caps.ok()) {
      // Left unprepared: Processed tries on its own and reports the
      // entry if it fails again, and nothing unrecorded is changed.
      f.prepared = false;
      return false;
    }
    f.caps = std::move(*caps);
    f.caps_read = true;
  }
  if (journal_ == nullptr) return true;
  if (!Journal::Encode({f.dev, f.ino, f.uid, f.gid, f.mode, f.caps}, batch).ok()) {
    // Capabilities the journal cannot hold; Processed reports it.
    f.prepared = false;
    f.caps_read = false;
    return false;
  }
  return true;
}

namespace {
// The records of the listings this thread prepared and has not yet made
// durable: one write and one sync cover them all.
thread_local std::string batch;
}  // namespace

base::Status Changer::Prepare(int dir_fd, std::span<FileInfo> entries, FileInfo* dir) {
  for (FileInfo& f : entries) PrepareOne(dir_fd, f, batch);
  if (dir != nullptr) PrepareOne(dir_fd, *dir, batch);
  return base::Status::Ok();
}

base::Status Changer::Prepared() {
  if (journal_ == nullptr || batch.empty()) return base::Status::Ok();
  base::Status s = journal_->Commit(batch);
  batch.clear();
  if (!s.ok()) journal_failed_ = true;
  return s;
}

base::Status Changer::Processed(const FileInfo& file, const Location& where) {
  if (journal_failed_) {
    return base::Status::Error("chown " + where.path() + ": not changed, the journal failed");
  }
  // Most entries come prepared; the rest take a path of their own, kept out
  // of this one.
  if (!file.prepared) return PrepareAndChange(file, where);
  return Change(file, where);
}

base::Status Changer::PrepareAndChange(const FileInfo& given, const Location& where) {
  // Met outside a listing (the starting entry) or by a caller that did not
  // prepare: record it on its own.
  FileInfo own = given;
  own.name = where.name;
  if (base::Status s = Prepare(where.dir_fd, std::span<FileInfo>(&own, 1), nullptr); !s.ok()) {
    return s;
  }
  if (base::Status s = Prepared(); !s.ok()) return s;
  if (!own.prepared) {
    // Say why: the capability attribute could not be read or recorded.
    base::Result<std::string> caps = ReadCapabilities(where);
    if (!caps.ok()) return caps.status();
    return base::Status::Error("chown " + where.path() + ": capability attribute of " +
                               std::to_string(caps->size()) +
                               " bytes does not fit the journal; not changed");
  }
  own.name = given.name;
  return Change(own, where);
}

base::Status Changer::Change(const FileInfo& file, const Location& where) {
  const Before before = BeforeOf(file);
  auto u = UID.find(before.uid);
  auto g = GID.find(before.gid);
  if (u == UID.end() && g == GID.end()) return base::Status::Ok();
  const int64_t new_uid = u != UID.end() ? u->second : before.uid;
  const int64_t new_gid = g != GID.end() ? g->second : before.gid;
  base::Result<uid_t> uid = OwnerId(new_uid);
  if (!uid.ok())
    return base::Status::Error("chown " + where.path() + ": " + uid.status().message());
  base::Result<uid_t> gid = OwnerId(new_gid);
  if (!gid.ok())
    return base::Status::Error("chown " + where.path() + ": " + gid.status().message());
  if (!ClaimInode(file)) return base::Status::Ok();

  std::string read_caps;
  const std::string* caps = before.caps;
  if (caps == nullptr) {
    if (MayHaveCapabilities(file)) {
      base::Result<std::string> r = ReadCapabilities(where);
      if (!r.ok()) return r.status();
      read_caps = std::move(*r);
    }
    caps = &read_caps;
  }

  const bool moves = file.uid != *uid || file.gid != *gid;
  if (moves) {
    if (base::Status s = SetOwner(where, *uid, *gid); !s.ok()) return s;
    out_->Append(FormatRecord(before.uid, before.gid, new_uid, new_gid, where));
  }
  // A killed run may have changed the owner but not yet put these back; the
  // attribute is rewritten as recorded either way.
  if (!caps->empty() && (moves || before.journaled)) {
    if (base::Status s = RestoreCapabilities(where, *caps); !s.ok()) return s;
  }
  const uint32_t special = kModeSetuid | kModeSetgid;
  const bool restore_mode = LosesSpecialBits(file) && (before.mode & special) != 0 &&
                            (moves || (file.mode & special) != (before.mode & special));
  if (restore_mode) return SetMode(where, ChmodBits(before.mode));
  return base::Status::Ok();
}

}  // namespace tamsel
