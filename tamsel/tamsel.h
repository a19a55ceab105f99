// Tamsel's command line and run: the options, their checks, the choice of
// one mode and the report of the running time.
//
// Options are parsed once at start on the main thread; everything here
// runs on that thread except the walk, which has its own pool. A fatal
// case writes one stamped line to standard error and ends the process with
// status 1. Everything about the arguments (id ranges, the difference
// file, the journal) is checked before anything is changed.
#ifndef VELTO_TAMSEL_TAMSEL_H_
#define VELTO_TAMSEL_TAMSEL_H_

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/flags.h"
#include "lib/base/status.h"
#include "tamsel/ownership/changer.h"

namespace tamsel {

struct Options {
  bool encoding = false;
  bool change = false;
  bool decoding = false;
  bool debug = false;
  std::string path;
  std::string group;
  std::string user;
  bool create_diff = false;
  std::string old_dir;
  std::string new_dir;
  std::string file_diff;
  bool from_file = false;
  // Journal of a re-owning run; for from-file it defaults to the difference
  // file's name with ".journal".
  std::string journal;
  bool no_journal = false;
};

void DefineOptions(base::FlagSet& flags, Options& o);

// The message valid() would end the process with, or ok.
base::Status Validate(const Options& o);
// Returns only when the options are usable.
void valid(const Options& o);

// "OLD:NEW;OLD:NEW" to a map from old id to new id.
base::Result<IdMap> parseFakeRealUID(std::string_view str);

// A duration as a decimal number with its unit: 850ns, 1.5µs, 850ms, 1.5s,
// 2m3.004s, 1h0m0s.
std::string FormatDuration(std::chrono::nanoseconds d);

// Validates, runs the chosen mode and, with debug, prints the running time.
// Gives the exit status: 0, or 1 when the walk logged errors.
int start(const Options& o);

// The process entry: parses argv, runs start() and gives the exit status.
int Main(int argc, const char* const* argv);

}  // namespace tamsel

#endif  // VELTO_TAMSEL_TAMSEL_H_
