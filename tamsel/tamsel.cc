#include "tamsel/tamsel.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "lib/base/syscall.h"
#include "tamsel/diff/diff.h"
#include "tamsel/ownership/decoder.h"
#include "tamsel/ownership/encoder.h"
#include "tamsel/ownership/log_line.h"
#include "tamsel/ownership/number.h"
#include "tamsel/ownership/owner_ids.h"
#include "tamsel/ownership/path.h"
#include "tamsel/ownership/split.h"
#include "tamsel/ownership/walker.h"

namespace tamsel {

void DefineOptions(base::FlagSet& flags, Options& o) {
  flags.AddBool("encoding", &o.encoding, "encode");
  flags.AddBool("change", &o.change, "path dir");
  flags.AddBool("decoding", &o.decoding, "decode");
  flags.AddBool("debug", &o.debug, "пишет информация для дебага");
  flags.AddString("path", &o.path, "", "путь до папки от которой нужно изменять");
  flags.AddString("group", &o.group, "", "массив GUID, 'OLD:NEW;OLD:NEW'");
  flags.AddString("user", &o.user, "", "user array");
  flags.AddBool("create-diff", &o.create_diff, "создать дифф двух passwd и group");
  flags.AddString("old-dir", &o.old_dir, "",
                  "путь до старой папки, которая содержит passwd и group");
  flags.AddString("new-dir", &o.new_dir, "",
                  "путь до новой папки, которая содержит passwd и group");
  flags.AddString("file-diff", &o.file_diff, "", "путь до файла, в который будет записан diff");
  flags.AddBool("from-file", &o.from_file, "изменить права по файлу");
  flags.AddString("journal", &o.journal, "",
                  "журнал смены владельцев для продолжения прерванного запуска (для from-file по "
                  "умолчанию: file-diff.journal)");
  flags.AddBool("no-journal", &o.no_journal, "не вести журнал");
}

base::Status Validate(const Options& o) {
  if (o.from_file) {
    if (o.file_diff.empty() || o.path.empty()) {
      return base::Status::Error("file-diff и path не может быть пустым");
    }
    return base::Status::Ok();
  }
  if (o.create_diff) {
    if (o.new_dir.empty() || o.old_dir.empty()) {
      return base::Status::Error("Новая и старая директории не назначены (old-dir, new-dir)");
    }
    if (o.file_diff.empty()) return base::Status::Error("Не знаю куда писать (file-diff)");
    return base::Status::Ok();
  }
  if (o.path.empty()) return base::Status::Error("path required");
  struct stat st;
  if (stat(o.path.c_str(), &st) != 0) return base::Status::FromErrno("stat " + o.path, errno);
  if (!o.encoding && !o.decoding && !o.change) {
    return base::Status::Error("required encoding or decoding");
  }
  if (o.encoding && o.decoding && o.change) return base::Status::Error("only encoding or decoding");
  if (!o.change) {
    // Encoding and decoding rename the starting directory too; "." or "/"
    // has no name to rename.
    const std::string base = BaseOf(CleanPath(o.path));
    if (base == "." || base == ".." || base == "/") {
      return base::Status::Error("path " + o.path +
                                 " names no entry that can be renamed; name the directory itself");
    }
  }
  return base::Status::Ok();
}

void valid(const Options& o) {
  if (base::Status s = Validate(o); !s.ok()) Fatal(s.message());
}

base::Result<IdMap> parseFakeRealUID(std::string_view str) {
  if (str.empty()) return base::Status::Error("str empty");
  IdMap ids;
  std::vector<std::string_view> items = SplitAll(str, ';');
  for (size_t pos = 0; pos < items.size(); ++pos) {
    std::vector<std::string_view> parts = SplitAll(items[pos], ':');
    if (parts.size() != 2) {
      return base::Status::Error(
          fmt::format("parse error position: {} value: [{}]", pos, fmt::join(parts, " ")));
    }
    base::Result<int64_t> old_id = ParseInt(parts[0]);
    base::Result<int64_t> new_id = ParseInt(parts[1]);
    const base::Status& bad = !old_id.ok() ? old_id.status() : new_id.status();
    if (!bad.ok()) {
      return base::Status::Error(
          fmt::format("parse fake id position: {} value: {}", pos, bad.message()));
    }
    // An id outside 0..4294967294 would never match (old) or would wrap
    // or mean "keep" to chown (new): refused here, before any change.
    for (int64_t id : {*old_id, *new_id}) {
      if (!IsOwnerId(id)) {
        return base::Status::Error(fmt::format(
            "parse fake id position: {} value: id {} out of range 0 to {}", pos, id, kKeepId - 1));
      }
    }
    ids[*old_id] = *new_id;
  }
  return ids;
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare point)
// dropped.
std::string WithFraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    std::string digits = fmt::format("{:0{}d}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + WithFraction(u, 3) + "µs";
  if (u < 1000000000) return sign + WithFraction(u, 6) + "ms";
  const uint64_t seconds = u / 1000000000;
  std::string s = WithFraction(seconds % 60 * 1000000000 + u % 1000000000, 9) + "s";
  const uint64_t minutes = seconds / 60;
  if (minutes == 0) return sign + s;
  s = std::to_string(minutes % 60) + "m" + s;
  const uint64_t hours = minutes / 60;
  if (hours == 0) return sign + s;
  return sign + std::to_string(hours) + "h" + s;
}

namespace {

// Walks `path` with `changer`, journaled when a journal is named: the
// journal is opened (or resumed) first, and marked complete only when the
// walk logged no error, so a re-run retries what failed.
int RunChanger(const Options& o, Changer& changer, const std::string& journal_path) {
  std::unique_ptr<Journal> journal;
  if (!journal_path.empty()) {
    struct stat root;
    if (stat(o.path.c_str(), &root) != 0) {
      Fatal(base::Status::FromErrno("stat " + o.path, errno).message());
    }
    const std::string command =
        changer.MapsText() + fmt::format(" root {}:{}", root.st_dev, root.st_ino);
    base::Result<std::unique_ptr<Journal>> j = Journal::Open(journal_path, command);
    if (!j.ok()) Fatal(j.status().message());
    journal = std::move(*j);
    if (journal->complete()) {
      LogLine("journal " + journal_path +
              ": this run was finished already, nothing changed (remove the journal to run it "
              "again)");
      return 0;
    }
    changer.set_journal(journal.get());
  }
  const size_t errors = Walker(o.path, changer);
  if (errors > 0) return 1;
  if (journal) {
    if (base::Status s = journal->MarkComplete(); !s.ok()) {
      LogLine(s.message());
      return 1;
    }
  }
  return 0;
}

std::string JournalPath(const Options& o) {
  if (o.no_journal) return "";
  if (!o.journal.empty()) return o.journal;
  return o.from_file ? o.file_diff + ".journal" : "";
}

}  // namespace

int start(const Options& o) {
  const auto began = std::chrono::steady_clock::now();
  valid(o);
  int status = 0;
  if (o.from_file) {
    base::Result<Diff> d = ParseFile(o.file_diff);
    if (!d.ok()) Fatal(d.status().message());
    base::Result<Changer> changer = d->ToChanger();
    if (!changer.ok()) Fatal(changer.status().message());
    status = RunChanger(o, *changer, JournalPath(o));
  } else if (o.create_diff) {
    if (base::Status s = Create(o.old_dir, o.new_dir, o.file_diff); !s.ok()) Fatal(s.message());
  } else if (o.change) {
    Changer changer;
    if (o.group.empty() && o.user.empty()) Fatal("groupFilename or user required");
    if (!o.group.empty()) {
      base::Result<IdMap> m = parseFakeRealUID(o.group);
      if (!m.ok()) Fatal("parse groupFilename array: " + m.status().message());
      changer.GID = std::move(*m);
    }
    if (!o.user.empty()) {
      base::Result<IdMap> m = parseFakeRealUID(o.user);
      if (!m.ok()) Fatal("parse user array: " + m.status().message());
      changer.UID = std::move(*m);
    }
    status = RunChanger(o, changer, JournalPath(o));
  } else if (o.encoding) {
    Encoder encoder;
    status = Walker(o.path, encoder) > 0 ? 1 : 0;
  } else if (o.decoding) {
    Decoder decoder;
    status = Walker(o.path, decoder) > 0 ? 1 : 0;
  }
  if (o.debug) {
    auto took = std::chrono::steady_clock::now() - began;
    // Console output is best effort: there is nowhere to report its failure.
    base::WriteAll(STDOUT_FILENO, "running time: " + FormatDuration(took) + "\n").IgnoreError();
  }
  return status;
}

int Main(int argc, const char* const* argv) {
  Options o;
  base::FlagSet flags("Tamsel");
  DefineOptions(flags, o);
  base::FlagSet::Outcome parsed = flags.Parse(argc, argv);
  if (parsed.kind == base::FlagSet::Outcome::kHelp) {
    base::WriteAll(STDERR_FILENO, flags.Usage()).IgnoreError();  // nowhere else to say it
    return 0;
  }
  if (parsed.kind == base::FlagSet::Outcome::kError) {
    // The exit status tells the error even when standard error is gone.
    base::WriteAll(STDERR_FILENO, parsed.error + "\n" + flags.Usage()).IgnoreError();
    return 2;
  }
  // A wide tree keeps one descriptor open per directory in progress.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  return start(o);
}

}  // namespace tamsel
