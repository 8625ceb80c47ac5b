/*
 * Binds named options to caller-owned variables, fills those variables from command-line text and
 * prints the usage listing. Each typed registration function stores the default in its variable
 * and then hands a Flag to Register, which files it by name in formal_. Parse copies the arguments
 * into args_ and calls ParseOne until it returns false; ParseOne looks the name up, writes through
 * Flag::Set and records the name in actual_, which IsSet reads. Options have to be registered
 * before Parse, since an unknown name ends parsing with an error.
 */
#include "flags/flags.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "flags/parse.h"
#include "observability/log.h"
#include "rt/json_text.h"

namespace bellwick::flags {
namespace {

// Merges several lambdas into one callable, so std::visit picks the body by the pointer type held
// in the variant. A new alternative in Flag::target needs a matching lambda in each visit, or the
// code does not compile.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// The text of each type's zero value: a default equal to it is not listed.
std::string_view ZeroText(Kind kind) {
  // These spellings have to match what Flag::Value writes for a zero, because Defaults compares
  // the two as text. For floats and durations that depends on FormatFloat and FormatDuration.
  switch (kind) {
    case Kind::kBool:
      return "false";
    case Kind::kInt:
      return "0";
    case Kind::kFloat:
      return "0";
    case Kind::kString:
      return "";
    case Kind::kDuration:
      return "0s";
  }
  return "";
}

}  // namespace

// Writes through the bound pointer, which is why it can be const. For the parsed types the
// assignment comes after the error check, so rejected text leaves the variable as it was. It does
// not touch FlagSet::actual_; the FlagSet callers do that.
rt::Error Flag::Set(std::string_view value) const {
  return std::visit(Overload{
                        [&](bool* p) -> rt::Error {
                          auto v = ParseBool(value);
                          if (!v) return v.error();
                          *p = *v;
                          return {};
                        },
                        [&](int64_t* p) -> rt::Error {
                          auto v = ParseInt(value, 0);
                          if (!v) return v.error();
                          *p = *v;
                          return {};
                        },
                        [&](double* p) -> rt::Error {
                          auto v = ParseFloat(value);
                          if (!v) return v.error();
                          *p = *v;
                          return {};
                        },
                        [&](std::string* p) -> rt::Error {
                          p->assign(value);
                          return {};
                        },
                        [&](std::chrono::nanoseconds* p) -> rt::Error {
                          auto v = ParseDuration(value);
                          // Every duration failure is reported as ErrParse, whereas the numeric
                          // cases pass on the parser's own error.
                          if (!v) return ErrParse;
                          *p = *v;
                          return {};
                        },
                    },
                    target);
}

std::string_view Flag::TypeName() const {
  switch (kind) {
    case Kind::kBool:
      return "";
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "string";
    case Kind::kDuration:
      return "duration";
  }
  return "";
}

std::string Flag::Value() const {
  // std::visit needs one return type from all the lambdas, so the bool case spells out std::string
  // instead of yielding a character pointer.
  return std::visit(
      Overload{
          [](bool* p) -> std::string { return *p ? "true" : "false"; },
          [](int64_t* p) { return std::to_string(*p); },
          [](double* p) { return FormatFloat(*p); },
          [](std::string* p) { return *p; },
          [](std::chrono::nanoseconds* p) { return observability::FormatDuration(*p); },
      },
      target);
}

FlagSet::FlagSet(std::string name, std::ostream* output)
    : name_(std::move(name)), output_(output ? output : &std::cerr) {}

void FlagSet::Register(Flag flag) {
  if (formal_.count(flag.name) != 0) {
    std::cerr << name_ << " flag redefined: " << flag.name << "\n";
    std::abort();
  }
  // Reads the default back from the variable, so the caller must have stored it there first. Later
  // changes to the variable do not alter this text.
  flag.default_text = flag.Value();
  // The key is a separate copy because the move below also takes the name held inside flag.
  std::string name = flag.name;
  formal_.emplace(std::move(name), std::move(flag));
}

// The pointer is kept in the Flag, so the variable must outlive any later Set, Parse or Value call
// that reaches it.
void FlagSet::BoolVar(bool* p, std::string_view name, bool value, std::string_view usage,
                      unsigned options) {
  *p = value;
  Register(Flag{std::string(name), std::string(usage), Kind::kBool, "",
                (options & kHideDefault) != 0, p});
}

void FlagSet::IntVar(int64_t* p, std::string_view name, int64_t value, std::string_view usage,
                     unsigned options) {
  *p = value;
  Register(Flag{std::string(name), std::string(usage), Kind::kInt, "",
                (options & kHideDefault) != 0, p});
}

void FlagSet::Float64Var(double* p, std::string_view name, double value, std::string_view usage,
                         unsigned options) {
  *p = value;
  Register(Flag{std::string(name), std::string(usage), Kind::kFloat, "",
                (options & kHideDefault) != 0, p});
}

void FlagSet::StringVar(std::string* p, std::string_view name, std::string_view value,
                        std::string_view usage, unsigned options) {
  p->assign(value);
  Register(Flag{std::string(name), std::string(usage), Kind::kString, "",
                (options & kHideDefault) != 0, p});
}

void FlagSet::DurationVar(std::chrono::nanoseconds* p, std::string_view name,
                          std::chrono::nanoseconds value, std::string_view usage,
                          unsigned options) {
  *p = value;
  Register(Flag{std::string(name), std::string(usage), Kind::kDuration, "",
                (options & kHideDefault) != 0, p});
}

const Flag* FlagSet::Lookup(std::string_view name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

bool FlagSet::IsSet(std::string_view name) const { return actual_.find(name) != actual_.end(); }

// Records the name only once the value has been accepted. Unlike a failure in ParseOne, an error
// here is returned without printing usage.
rt::Error FlagSet::Set(std::string_view name, std::string_view value) {
  const Flag* flag = Lookup(name);
  if (!flag) return rt::NewError("no such flag -" + std::string(name));
  if (rt::Error err = flag->Set(value)) return err;
  actual_.emplace(name);
  return {};
}

// The message goes below the usage text, where a reader of a long listing
// sees it.
rt::Error FlagSet::Fail(std::string message) {
  Usage();
  // The message is written before the next line moves it away.
  Output() << message << "\n";
  return rt::NewError(std::move(message));
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
    return;
  }
  if (name_.empty()) {
    Output() << "Usage:\n";
  } else {
    Output() << "Usage of " << name_ << ":\n";
  }
  PrintDefaults();
}

// Walks formal_, whose map order gives the sorted listing. An integer option n with usage "count"
// and default 5 gives "  -n int", then a new line with four spaces, a tab and "count (default 5)".
std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string line = "  -" + name;
    std::string_view type = flag.TypeName();
    if (!type.empty()) {
      line += ' ';
      line += type;
    }
    // A one-letter name without a type word keeps its help on the same line.
    if (line.size() <= 4) {
      line += '\t';
    } else {
      line += "\n    \t";
    }
    for (char c : flag.usage) {
      // Continuation lines of a multi-line help text get the same indent as the first.
      if (c == '\n') {
        line += "\n    \t";
      } else {
        line += c;
      }
    }
    if (!flag.hide_default && flag.default_text != ZeroText(flag.kind)) {
      line += " (default ";
      line += flag.kind == Kind::kString ? rt::Quote(flag.default_text) : flag.default_text;
      line += ')';
    }
    out += line;
    out += '\n';
  }
  return out;
}

void FlagSet::PrintDefaults() const { Output() << Defaults(); }

// True means one option was consumed and applied. False with err untouched is a normal stop,
// leaving the rest in args_; false with err set is a failure or a help request.
bool FlagSet::ParseOne(rt::Error* err) {
  if (args_.empty()) return false;
  // A copy, not a reference, because the erase calls below destroy the front element while s may
  // still be needed.
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=5" before anything is removed, so the malformed argument
  // stays in args_.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = Fail("bad flag syntax: " + s);
    return false;
  }
  args_.erase(args_.begin());
  bool has_value = false;
  std::string value;
  // Splits at the first "=", so "-s=a=b" gives name "s" and value "a=b". An empty value, as in
  // "-s=", still counts as given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  const Flag* flag = Lookup(name);
  if (!flag) {
    if (name == "help" || name == "h") {
      Usage();
      *err = ErrHelp;
      return false;
    }
    *err = Fail("flag provided but not defined: -" + name);
    return false;
  }
  if (flag->kind == Kind::kBool) {
    // The next argument is left alone: "-x false" sets x to true, and "false" then stops the
    // parsing as the first plain argument.
    if (!has_value) value = "true";
    if (rt::Error e = flag->Set(value)) {
      *err =
          Fail("invalid boolean value " + rt::Quote(value) + " for -" + name + ": " + e.Message());
      return false;
    }
  } else {
    if (!has_value && !args_.empty()) {
      // Taken whatever it looks like, so "-n -5" passes "-5" as the value, and even "--" is
      // consumed here.
      value = args_.front();
      args_.erase(args_.begin());
      has_value = true;
    }
    if (!has_value) {
      *err = Fail("flag needs an argument: -" + name);
      return false;
    }
    if (rt::Error e = flag->Set(value)) {
      *err = Fail("invalid value " + rt::Quote(value) + " for flag -" + name + ": " + e.Message());
      return false;
    }
  }
  // Reached only after a successful Set. A repeated option overwrites the variable, so the last
  // value wins, while the set keeps one entry.
  actual_.insert(name);
  return true;
}

rt::Error FlagSet::Parse(const std::vector<std::string>& arguments) {
  // Set before any argument is read, so Parsed() is true even when parsing fails. actual_ is not
  // cleared, so names set earlier still count in IsSet.
  parsed_ = true;
  args_ = arguments;
  for (;;) {
    rt::Error err;
    if (ParseOne(&err)) continue;
    return err;
  }
}

}  // namespace bellwick::flags
