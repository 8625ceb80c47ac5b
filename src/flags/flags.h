// A command-line option set: typed options bound to variables, a parser for
// the usual dash syntax and the usage listing.
//
//   flags::FlagSet fs("gateway", &std::cerr);
//   int64_t conns = 256;
//   fs.IntVar(&conns, "max-agent-connections", conns, "maximum concurrent desktop agent
//   connections"); std::string token; fs.StringVar(&token, "token", "", "gateway authentication
//   token", flags::kHideDefault); rt::Error err = fs.Parse({"-max-agent-connections=10", "--token",
//   "s3cret", "rest"}); if (rt::Is(err, flags::ErrHelp)) ...   // usage already written to the
//   output else if (err) ...                      // message and usage already written fs.Args();
//   // {"rest"}
//
// Syntax: "-name" or "--name", the value joined by "=" or as the next
// argument; a boolean option may stand bare ("-x" means true) or take "=true"
// / "=false" but never the next argument. Parsing stops before the first
// argument that is not an option (a lone "-" is not one) or after "--".
// "-h" and "-help" (any dash count) ask for help unless an option of that name
// exists. Integers accept "0x", "0o", "0b" and a leading "0" (octal);
// durations use the "1h2m3.5s" form.
//
// The usage listing (PrintDefaults) shows each option in name order:
//   "  -name type\n    \thelp text (default value)\n"
// where the type word is empty for booleans, and "int", "float", "string" or
// "duration" otherwise; the default is left out when it is the type's zero
// value, or when the option was registered with kHideDefault. Text defaults
// are quoted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/error.h"

namespace bellwick::flags {

// Parse's result when help was asked for and no option of that name exists.
inline const rt::Error ErrHelp = rt::NewError("flag: help requested");

// Registration options.
enum FlagOption : unsigned {
  kNone = 0,
  kHideDefault = 1,  // the usage listing never shows this option's default (secrets)
};

enum class Kind { kBool, kInt, kFloat, kString, kDuration };

// One registered option.
struct Flag {
  std::string name;
  std::string usage;
  Kind kind;
  std::string default_text;  // the default as the usage listing writes it (unquoted)
  bool hide_default = false;
  std::variant<bool*, int64_t*, double*, std::string*, std::chrono::nanoseconds*> target;

  // Sets the bound variable from text; ErrParse or ErrRange when it does not read.
  rt::Error Set(std::string_view value) const;
  // The type word of the usage listing ("" for booleans).
  std::string_view TypeName() const;
  // The current value of the bound variable as text.
  std::string Value() const;
};

class FlagSet {
 public:
  // `name` heads the default usage text ("Usage of <name>:"); messages and
  // usage go to `output` (standard error when null).
  explicit FlagSet(std::string name, std::ostream* output = nullptr);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Registration: binds the variable, stores `value` in it and records it as
  // the default. A name registered twice is a programming error (aborts).
  void BoolVar(bool* p, std::string_view name, bool value, std::string_view usage,
               unsigned options = kNone);
  void IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage,
              unsigned options = kNone);
  void Float64Var(double* p, std::string_view name, double value, std::string_view usage,
                  unsigned options = kNone);
  void StringVar(std::string* p, std::string_view name, std::string_view value,
                 std::string_view usage, unsigned options = kNone);
  void DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                   std::chrono::nanoseconds value, std::string_view usage,
                   unsigned options = kNone);

  // Parses the arguments (without the program name). Returns no error, ErrHelp,
  // or an error whose text is the message already written to the output
  // together with the usage text.
  rt::Error Parse(const std::vector<std::string>& arguments);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }
  bool Parsed() const { return parsed_; }
  // True when the option was given on the command line (or through Set).
  bool IsSet(std::string_view name) const;
  // Sets an option by name as if given on the command line.
  rt::Error Set(std::string_view name, std::string_view value);
  const Flag* Lookup(std::string_view name) const;

  // Replaces the usage text that Parse writes (the default is
  // "Usage of <name>:\n" followed by PrintDefaults()).
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Writes the usage text to the output.
  void Usage() const;
  // Writes the option listing to the output.
  void PrintDefaults() const;
  // The option listing as text.
  std::string Defaults() const;

  std::ostream& Output() const { return *output_; }
  const std::string& Name() const { return name_; }

 private:
  void Register(Flag flag);
  // One option off the front of the remaining arguments; false when parsing ends.
  bool ParseOne(rt::Error* err);
  rt::Error Fail(std::string message);

  std::string name_;
  std::ostream* output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::set<std::string, std::less<>> actual_;
  std::vector<std::string> args_;
  std::function<void()> usage_;
  bool parsed_ = false;
};

}  // namespace bellwick::flags
