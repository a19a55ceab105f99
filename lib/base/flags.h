// FlagSet: a small command-line option parser for the stand-alone tools.
//
// Options are long names written with one leading dash ("-tcpPort"), or with
// two when the set allows it ("--path"). Every option is declared before
// parsing and bound to a variable the caller owns:
//
//   std::string port;
//   int timeout = 0;
//   bool debug = false;
//   base::FlagSet flags("Glimra");
//   flags.AddString("tcpPort", &port, "", "tcp port");
//   flags.AddInt("preTimeout", &timeout, 600, "set time out whait first connection");
//   flags.AddBool("debug", &debug, "debug output");
//   base::FlagSet::Outcome r = flags.Parse(argc, argv);
//   if (r.kind == base::FlagSet::Outcome::kHelp) { ...print flags.Usage()... }
//   if (r.kind == base::FlagSet::Outcome::kError) { ...print r.error and the usage... }
//
// Syntax accepted by Parse:
//   -name value     a text or integer option takes the next argument
//   -name=value     ... or the text after "="; the value may be empty
//   -name           a switch (bool) is turned on; a switch never takes the
//                   next argument
//   -name=true      a switch with an explicit value: 1 0 t f true false
//                   (any letter case)
//   --              ends the options and is consumed
// Parsing stops at the first argument that is not an option: one that does
// not begin with "-", or is "-" alone. That argument and all after it are
// returned by Args(). "-h" and "-help" (and "--h", "--help" where two dashes
// are allowed) ask for help unless an option of that name was declared.
//
// The parser only reports; it prints nothing and never ends the process, so
// each program keeps its own exit statuses and output stream.
//
// Ownership: the bound variables belong to the caller and must outlive the
// FlagSet's Parse call. Not thread-safe: declare and parse on one thread,
// once, at start-up.
#ifndef VELTO_LIB_BASE_FLAGS_H_
#define VELTO_LIB_BASE_FLAGS_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class FlagSet {
 public:
  struct Outcome {
    enum Kind { kOk, kHelp, kError };
    Kind kind = kOk;
    // For kError: one line without a line feed, e.g.
    // "unknown option: -x" or "invalid value \"abc\" for option -preTimeout".
    std::string error;
    bool ok() const { return kind == kOk; }
  };

  // `program` names the program in the first line of the usage text.
  explicit FlagSet(std::string program);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Whether "--name" is taken like "-name" (default true).
  void set_allow_double_dash(bool allow) { allow_double_dash_ = allow; }

  // Declares an option and sets *target to its default at once. A name may
  // be declared only once; declaring it again replaces the earlier binding.
  void AddString(std::string name, std::string* target, std::string default_value,
                 std::string help);
  void AddInt(std::string name, int* target, int default_value, std::string help);
  void AddBool(std::string name, bool* target, std::string help);

  // Parses argv[1..argc-1] (argv[0] is the program path and is skipped).
  Outcome Parse(int argc, const char* const* argv);
  // Parses `args`, which holds no program path.
  Outcome Parse(const std::vector<std::string>& args);

  // The arguments left after the options stopped.
  const std::vector<std::string>& Args() const { return rest_; }
  // Whether the option was given on the command line (not just defaulted).
  bool IsSet(std::string_view name) const;

  // The usage text: a first line "Usage of <program>:" then, for every
  // option sorted by name,
  //   "  -name kind\n    \thelp (default \"x\")\n"
  // where kind is "string" or "int" (absent for a switch) and the default
  // part appears only for a non-empty, non-zero default. Ends with "\n".
  std::string Usage() const;

 private:
  enum class Kind { kString, kInt, kBool };
  struct Flag {
    Kind kind;
    std::string help;
    std::string default_text;
    void* target;
    bool set = false;
  };

  // Stores `value` into the flag's target; false when it does not parse.
  static bool Assign(Flag& flag, const std::string& value);

  std::string program_;
  bool allow_double_dash_ = true;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace base

#endif  // VELTO_LIB_BASE_FLAGS_H_
