/*
 * Checks the option parser, the value parsers and the formatters, mostly through tables of input
 * and expected result. A flag-set case builds a fresh flag set that writes into local variables
 * and a string stream, runs Parse, Set or Usage on it and compares what landed in them. The parser
 * and formatter cases call their functions directly, with no flag set between. An rt::Error tests
 * true when something failed, so EXPECT_FALSE around a Parse or Set call means success.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "flags/parse.h"

namespace bellwick::flags {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// A flag set with one option of each kind, as most cases below use it.
struct Fixture {
  // Declared before fs, whose initializer takes its address: members are built in this order and
  // destroyed in reverse, so the stream outlives the flag set.
  std::ostringstream out;
  FlagSet fs{"prog", &out};
  // Not all of these start values equal the registered defaults: n starts at 0 but registers 7, s
  // starts empty but registers "dflt". The row with no arguments in the syntax table expects 7 and
  // "dflt", so it fails unless the default reaches the variable.
  bool b = false;
  bool on = true;
  int64_t n = 0;
  double f = 0;
  std::string s;
  nanoseconds d{0};

  // Hands fs the addresses of this object's own members. A copied Fixture would carry a flag set
  // that still writes into the first one, so cases build it in place.
  Fixture() {
    fs.BoolVar(&b, "b", false, "a boolean");
    fs.BoolVar(&on, "on", true, "a boolean that defaults to true");
    fs.IntVar(&n, "n", 7, "an integer");
    fs.Float64Var(&f, "f", 0.5, "a float");
    fs.StringVar(&s, "s", "dflt", "a text");
    fs.DurationVar(&d, "d", 2s, "a duration");
  }
};

// One argument list and the state expected after it. The fields from b onwards default to what
// Fixture registers, so a row can stop at the last one it changes. Rows fill fields by position:
// to expect n = 12 a row must spell out b and on first, and a field inserted in the middle would
// shift the rows.
struct SyntaxCase {
  std::vector<std::string> args;
  std::string error = {};              // "" = parses
  std::vector<std::string> rest = {};  // Args() after a successful parse
  bool b = false, on = true;
  int64_t n = 7;
  std::string s = "dflt";
  nanoseconds d = 2s;
};

TEST(FlagSetTest, SyntaxTable) {
  // The numbers behind some rows: 0x1F is 16 + 15 = 31, 0o17 and 017 are both 8 + 7 = 15, 0b101 is
  // 4 + 1 = 5, and 1h2m3.5s is 3600 + 120 + 3.5 seconds, or 3723500ms. 08 fails because a leading
  // zero selects octal, where 8 is no digit. 9223372036854775808 is one more than INT64_MAX, yet
  // with a minus it is exactly INT64_MIN.
  const SyntaxCase cases[] = {
      {{}, "", {}},
      {{"-b"}, "", {}, true},
      {{"--b"}, "", {}, true},
      {{"-b=false"}, "", {}, false},
      {{"-on=false"}, "", {}, false, false},
      {{"--on=0"}, "", {}, false, false},
      {{"-on=F"}, "", {}, false, false},
      // A boolean never takes the next argument: "false" ends the options.
      {{"-on", "false"}, "", {"false"}, false, true},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-n", "12"}, "", {}, false, true, 12},
      {{"--n", "12"}, "", {}, false, true, 12},
      {{"-n=12"}, "", {}, false, true, 12},
      {{"--n=-3"}, "", {}, false, true, -3},
      {{"-n", "-3"}, "", {}, false, true, -3},
      {{"-n=0x1F"}, "", {}, false, true, 31},
      {{"-n=0o17"}, "", {}, false, true, 15},
      {{"-n=017"}, "", {}, false, true, 15},
      {{"-n=0b101"}, "", {}, false, true, 5},
      {{"-n=1_000"}, "", {}, false, true, 1000},
      {{"-n=08"}, "invalid value \"08\" for flag -n: parse error"},
      {{"-n=12x"}, "invalid value \"12x\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -n: value out of range"},
      {{"-n=-9223372036854775808"}, "", {}, false, true, INT64_MIN},
      {{"-n"}, "flag needs an argument: -n"},
      {{"-s", "-b"}, "", {}, false, true, 7, "-b"},  // the next argument is the value, whatever it
                                                     // looks like
      {{"-s="}, "", {}, false, true, 7, ""},
      {{"-s=a=b"}, "", {}, false, true, 7, "a=b"},
      {{"-d", "1h2m3.5s"}, "", {}, false, true, 7, "dflt", 3723500ms},
      {{"-d=300ms"}, "", {}, false, true, 7, "dflt", 300ms},
      {{"-d=0"}, "", {}, false, true, 7, "dflt", 0s},
      {{"-d=-1.5s"}, "", {}, false, true, 7, "dflt", -1500ms},
      {{"-d=10"}, "invalid value \"10\" for flag -d: parse error"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---b"}, "bad flag syntax: ---b"},
      {{"-=b"}, "bad flag syntax: -=b"},
      // Parsing stops at the first non-option, at a lone "-" and after "--".
      {{"-b", "file", "-n", "3"}, "", {"file", "-n", "3"}, true},
      {{"-", "-b"}, "", {"-", "-b"}},
      {{"-b", "--", "-n", "3"}, "", {"-n", "3"}, true},
      {{"--", "--"}, "", {"--"}},
      {{"-n", "1", "-n", "2"}, "", {}, false, true, 2},  // the last one wins
  };
  for (const auto& c : cases) {
    // A new Fixture per row keeps the values and output of one row out of the next.
    Fixture fx;
    // The brackets keep argument boundaries visible in a failure: {"-n", "12"} is labelled
    // [-n][12].
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    rt::Error err = fx.fs.Parse(c.args);
    if (!c.error.empty()) {
      // ASSERT leaves the whole test function, so a failure here also skips the rows that follow,
      // while EXPECT lets them run.
      ASSERT_TRUE(err);
      // The message names a flag with one dash however it was typed, so --x=1 is reported as -x,
      // while a bad syntax message quotes the argument unchanged.
      EXPECT_EQ(err.Message(), c.error);
      // The usage text comes first, then the message (below a long listing).
      EXPECT_EQ(fx.out.str(), "Usage of prog:\n" + fx.fs.Defaults() + c.error + "\n");
      // Variables and leftover arguments are compared only for rows that parse.
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(fx.out.str(), "");
    EXPECT_EQ(fx.fs.Args(), c.rest);
    EXPECT_EQ(fx.b, c.b);
    EXPECT_EQ(fx.on, c.on);
    EXPECT_EQ(fx.n, c.n);
    EXPECT_EQ(fx.s, c.s);
    EXPECT_EQ(fx.d, c.d);
  }
}

// Fixture registers neither "h" nor "help", which is what makes these spellings a help request.
// The result is an error matching ErrHelp, but no message line follows the usage text as it does
// after a syntax error.
TEST(FlagSetTest, HelpWritesUsageAndReportsErrHelp) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=1"}) {
    SCOPED_TRACE(arg);
    Fixture fx;
    // The request stands in mid-list: -n 3 comes before it, and -b after it would turn b true if
    // parsing went on.
    rt::Error err = fx.fs.Parse({"-n", "3", arg, "-b"});
    EXPECT_TRUE(rt::Is(err, ErrHelp));
    EXPECT_EQ(fx.out.str(), "Usage of prog:\n" + fx.fs.Defaults());
    EXPECT_FALSE(fx.b);  // nothing after the help request is parsed
  }
  // An option named "help" is an ordinary option.
  std::ostringstream out;
  FlagSet fs("prog", &out);
  bool help = false;
  fs.BoolVar(&help, "help", false, "show help");
  EXPECT_FALSE(fs.Parse({"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(out.str(), "");
}

TEST(FlagSetTest, CustomUsageReplacesTheDefault) {
  Fixture fx;
  // The callback captures fx by reference and is handed to fx.fs, so it must not be called once fx
  // is gone. It replaces the "Usage of prog:" line too; the error message still follows its text.
  fx.fs.SetUsage([&] {
    fx.fs.Output() << "tool - does things\n\n";
    fx.fs.PrintDefaults();
  });
  EXPECT_TRUE(fx.fs.Parse({"-zz"}));
  EXPECT_EQ(fx.out.str(),
            "tool - does things\n\n" + fx.fs.Defaults() + "flag provided but not defined: -zz\n");
}

// Options are registered out of order and expected sorted by name. A default is shown unless it is
// the zero value of its kind (empty text, 0, 0s, false) or is hidden. The one-letter boolean has
// its description on the same line after a tab, the others on a new line.
TEST(FlagSetTest, DefaultsListing) {
  std::ostringstream out;
  FlagSet fs("/usr/bin/gw", &out);
  bool flag = false, yes = true;
  int64_t zero = 0, count = 256;
  double rate = 50, none = 0;
  std::string empty, text, secret;
  nanoseconds period{0}, timeout{0};
  fs.StringVar(&text, "name", "Ostrivo \"G\"", "display name");
  // This default is not empty, so only kHideDefault accounts for the missing "(default ...)" in
  // the expected text.
  fs.StringVar(&secret, "token", "from-env", "gateway authentication token", kHideDefault);
  fs.StringVar(&empty, "url", "", "server URL");
  // The second line of a description must get the same indent as the first, and the default goes
  // after the last line.
  fs.IntVar(&count, "max", 256, "maximum\nsecond line");
  fs.IntVar(&zero, "zero", 0, "zero int");
  fs.Float64Var(&rate, "rate", 50, "per second");
  fs.Float64Var(&none, "none", 0, "zero float");
  fs.DurationVar(&period, "period", 2min, "a period");
  fs.DurationVar(&timeout, "timeout", 0s, "zero duration");
  fs.BoolVar(&flag, "x", false, "one letter");
  fs.BoolVar(&yes, "yes", true, "defaults to true");
  fs.Usage();
  EXPECT_EQ(out.str(),
            "Usage of /usr/bin/gw:\n"
            "  -max int\n    \tmaximum\n    \tsecond line (default 256)\n"
            "  -name string\n    \tdisplay name (default \"Ostrivo \\\"G\\\"\")\n"
            "  -none float\n    \tzero float\n"
            "  -period duration\n    \ta period (default 2m0s)\n"
            "  -rate float\n    \tper second (default 50)\n"
            "  -timeout duration\n    \tzero duration\n"
            "  -token string\n    \tgateway authentication token\n"
            "  -url string\n    \tserver URL\n"
            "  -x\tone letter\n"
            "  -yes\n    \tdefaults to true (default true)\n"
            "  -zero int\n    \tzero int\n");
}

// Follows the "set" mark: n gets it from Parse and d from a later Set call, while s was never
// given. A bad value and an unknown name both make Set fail.
TEST(FlagSetTest, IsSetLookupAndSet) {
  Fixture fx;
  ASSERT_FALSE(fx.fs.Parse({"-n=3"}));
  EXPECT_TRUE(fx.fs.IsSet("n"));
  EXPECT_FALSE(fx.fs.IsSet("s"));
  ASSERT_NE(fx.fs.Lookup("d"), nullptr);
  EXPECT_EQ(fx.fs.Lookup("d")->default_text, "2s");
  EXPECT_EQ(fx.fs.Lookup("zz"), nullptr);
  EXPECT_FALSE(fx.fs.Set("d", "1m30s"));
  EXPECT_EQ(fx.d, 90s);
  EXPECT_TRUE(fx.fs.IsSet("d"));
  // Compared with rt::Is and not by text, since the flag set's messages put more words before
  // "parse error".
  EXPECT_TRUE(rt::Is(fx.fs.Set("n", "x"), ErrParse));
  EXPECT_TRUE(fx.fs.Set("zz", "1"));
}

// One ParseInt call. When err is set, want is not read.
struct IntCase {
  std::string in;
  int base;
  int64_t want;
  const rt::Error* err;  // null = parses
};

// Base 0 takes prefixes and separators, base 10 takes neither. So 0755 in base 0 is octal, 7 * 64
// + 5 * 8 + 5 = 493, while 007 in base 10 is plain 7.
TEST(ParseTest, IntTable) {
  const IntCase cases[] = {
      {"0", 0, 0, nullptr},
      {"-0", 0, 0, nullptr},
      {"+42", 0, 42, nullptr},
      {"0x7fffffffffffffff", 0, INT64_MAX, nullptr},
      {"0X1f", 0, 31, nullptr},
      {"0B11", 0, 3, nullptr},
      {"0O17", 0, 15, nullptr},
      {"0755", 0, 493, nullptr},
      {"-0x10", 0, -16, nullptr},
      {"0x_1f", 0, 31, nullptr},
      {"1__0", 0, 0, &ErrParse},
      {"_10", 0, 0, &ErrParse},
      {"10_", 0, 0, &ErrParse},
      {"0x", 0, 0, &ErrParse},
      {"0b2", 0, 0, &ErrParse},
      {"", 0, 0, &ErrParse},
      {"-", 0, 0, &ErrParse},
      {" 1", 0, 0, &ErrParse},
      {"99999999999999999999", 0, 0, &ErrRange},
      {"-9223372036854775809", 0, 0, &ErrRange},
      {"42", 10, 42, nullptr},
      {"-5", 10, -5, nullptr},
      {"007", 10, 7, nullptr},
      {"0x10", 10, 0, &ErrParse},
      {"1_0", 10, 0, &ErrParse},
      {"1 ", 10, 0, &ErrParse},
      {"9223372036854775807", 10, INT64_MAX, nullptr},
      {"9223372036854775808", 10, 0, &ErrRange},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " base " + std::to_string(c.base));
    auto r = ParseInt(c.in, c.base);
    if (c.err) {
      EXPECT_TRUE(rt::Is(r.error(), *c.err)) << r.error().Message();
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseTest, DurationTable) {
  // Records success or failure but not which error, because ParseDuration answers ErrParse even
  // for an amount that is too large.
  struct Case {
    std::string in;
    bool ok;
    nanoseconds want;
  };
  // The limits are those of a signed 64-bit count of nanoseconds, about 2562047 hours, hence the
  // failure of 3000000h.
  const Case cases[] = {
      {"0", true, 0s},
      {"-0", true, 0s},
      {"+5s", true, 5s},
      {"300ms", true, 300ms},
      {"1.5s", true, 1500ms},
      {"1.5h", true, 90min},
      {"2h45m", true, 165min},
      {"1h2m3.5s", true, 3723500ms},
      {"2us", true, 2us},
      {"2\xC2\xB5s", true, 2us},
      {"2\xCE\xBCs", true, 2us},
      {"7ns", true, 7ns},
      {".5s", true, 500ms},
      {"5.s", true, 5s},
      {"-1m30s", true, -90s},
      {"0.000000001s", true, 1ns},
      {"1.0000000000000000000001s", true, 1s},  // fraction digits past 2^63 are ignored
      {"9223372036854775807ns", true, nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", true, nanoseconds(INT64_MIN)},
      {"9223372036854775808ns", false, {}},
      {"3000000h", false, {}},
      {"", false, {}},
      {"-", false, {}},
      {"10", false, {}},
      {"s", false, {}},
      {".s", false, {}},
      {"1d", false, {}},
      {"1hm", false, {}},
      {" 1s", false, {}},
      {"1s ", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    // ASSERT, because *r below may be read only when there is a value.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(ParseTest, FloatAndBool) {
  struct Case {
    std::string in;
    bool ok;
    double want;
  };
  // 0x1p-2 is 1 * 2^-2 = 0.25. 1e400 has a valid form but exceeds a double; that this is a range
  // error is checked after the loop.
  const Case cases[] = {
      {"50", true, 50},        {"-0.25", true, -0.25},
      {"+1e3", true, 1000},    {".5", true, 0.5},
      {"5.", true, 5},         {"1E-2", true, 0.01},
      {"0x1p-2", true, 0.25},  {"1_000.5", true, 1000.5},
      {"Inf", true, INFINITY}, {"-infinity", true, -INFINITY},
      {"", false, 0},          {"1e", false, 0},
      {"0x1", false, 0},       {"abc", false, 0},
      {" 1", false, 0},        {"+nan", false, 0},
      {"1e400", false, 0},     {"1,5", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseFloat(c.in);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
  // NaN is unequal to itself, so it cannot sit in the table, which compares with EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  EXPECT_TRUE(rt::Is(ParseFloat("1e400").error(), ErrRange));

  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "on", "tRUE", " true"})
    EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

TEST(FormatTest, FloatAndLowerCase) {
  EXPECT_EQ(FormatFloat(50), "50");
  EXPECT_EQ(FormatFloat(0.5), "0.5");
  EXPECT_EQ(FormatFloat(0), "0");
  EXPECT_EQ(FormatFloat(100000), "100000");
  // The switch points: 100000 has exponent 5 and stays plain, 1e6 turns scientific; at the small
  // end 0.0001 stays plain and 0.00001 does not.
  EXPECT_EQ(FormatFloat(1e6), "1e+06");
  EXPECT_EQ(FormatFloat(123456789), "1.23456789e+08");
  EXPECT_EQ(FormatFloat(0.0001), "0.0001");
  EXPECT_EQ(FormatFloat(0.00001), "1e-05");
  EXPECT_EQ(FormatFloat(-2.5), "-2.5");
  EXPECT_EQ(FormatFloat(1e21), "1e+21");
  EXPECT_EQ(FormatFloat(INFINITY), "+Inf");
  EXPECT_EQ(FormatFloat(NAN), "NaN");

  EXPECT_EQ(ToLowerASCII("ON Yes"), "on yes");
  EXPECT_EQ(EnvName("BELLWICK_TERVALD_", "context-keep-tool-results"),
            "BELLWICK_TERVALD_CONTEXT_KEEP_TOOL_RESULTS");
}

}  // namespace
}  // namespace bellwick::flags
