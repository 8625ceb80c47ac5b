/*
 * Turns log events into single lines of key=value text and sends them to a file descriptor or an
 * installed sink. Log filters by level, FormatLine builds the line on the calling thread by
 * letting the append helpers extend one string, and Emit takes the lock just for the output.
 * Destination, sink and level live in one process-wide Output reached through Out(). ThinnedByKind
 * keeps state of its own: a bounded set of counters, one per kind, that tells a caller when an
 * event is due and with what count.
 */
#include "observability/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "rt/json_text.h"

namespace bellwick::observability {

namespace {

// ---------------------------------------------------------------------------
// Output: one locked section per line, so lines from different threads never
// interleave. With the default file descriptor a line is one write(2) unless
// the kernel takes it in parts, in which case the rest follows before the lock
// is released.

struct Output {
  // Guards sink, sink_arg and fd, and is held for the whole output of a line.
  std::mutex mu;
  Sink sink = nullptr;
  void* sink_arg = nullptr;
  int fd = STDERR_FILENO;
  // Atomic because Log reads it without taking mu.
  std::atomic<int> min_level{static_cast<int>(Level::kInfo)};
};

Output& Out() {
  static Output* out = new Output();  // never destroyed: late loggers at exit stay safe
  return *out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    // write(2) may take just part of the line, so go on with what is left.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Emit(std::string_view line) {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mu);
  if (out.sink != nullptr) {
    // The sink runs with the mutex held, and the mutex is not recursive, so a sink that logs would
    // deadlock.
    out.sink(line, out.sink_arg);
  } else {
    WriteAll(out.fd, line);
  }
}

// ---------------------------------------------------------------------------
// Numbers.

template <class Int>
void AppendInt(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of room
  // here.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Shortest round-trip form, in the style of Go's 'g' with no fixed precision:
// plain digits for decimal exponents from -4 to 5, otherwise d.ddde±XX
// (1e+06, 1.5e-05).
void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back as the same double. The
  // digits and the exponent are then taken apart and laid out anew, so no rounding happens below.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e[+-]XX".
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed as part of the
  // number.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  if (neg) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    AppendInt(out, a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // The first digit stands at place -exp after the point, so -exp - 1 zeros precede it: 1.5e-04
    // has digits "15" and exp -4, giving "0." + "000" + "15".
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // Number of digits before the point. 1.5e+03 has digits "15" and whole 4, so two zeros are added
  // for "1500"; 1.25e+01 has whole 2 and splits into "12.5".
  auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// ---------------------------------------------------------------------------
// Time: local time, RFC 3339 with milliseconds and a numeric offset
// ("+00:00" in UTC, never "Z"). The calendar part is cached per thread for the
// current second.

void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  auto since = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  // The casts truncate toward zero: 1 ms before the epoch gives secs 0 and ms -1, which becomes
  // secs -1 and ms 999.
  if (ms < 0) {  // before 1970: floor, not truncate
    secs -= seconds(1);
    ms += 1000;
  }
  struct Cache {
    // A value no real time reaches, so the first call on each thread fills the cache.
    int64_t sec = INT64_MIN;
    char date[64];    // "2026-12-15T19:22:15"
    char offset[16];  // "+00:00"
  };
  thread_local Cache cache;
  if (cache.sec != secs.count()) {
    time_t t = static_cast<time_t>(secs.count());
    struct tm tm {};
    localtime_r(&t, &tm);
    std::snprintf(cache.date, sizeof cache.date, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Offset in minutes. The sign is taken off first so that division and remainder work on a
    // positive number: -19800 seconds is -330 minutes, printed as "-05:30".
    int off = static_cast<int>(tm.tm_gmtoff / 60);
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(cache.offset, sizeof cache.offset, "%c%02d:%02d", sign, (off / 60) % 100,
                  off % 60);
    cache.sec = secs.count();
  }
  char msbuf[5];
  std::snprintf(msbuf, sizeof msbuf, ".%03d", static_cast<int>(ms));
  out += cache.date;
  out += msbuf;
  out += cache.offset;
}

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Picks the text form by the type the variant holds. The last branch takes whatever has no branch
// of its own, so a new non-integer alternative needs one above it.
void AppendValue(std::string& out, const Value& value) {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          rt::AppendLogValue(out, v);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          AppendDouble(out, v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          out += FormatDuration(v);
        } else {
          AppendInt(out, v);
        }
      },
      value.v);
}

// Writes the fraction of v / 10^prec into the tail of buf (ending at w),
// dropping trailing zeros and the point when the fraction is zero.
size_t FracInto(char* buf, size_t w, uint64_t* v, int prec) {
  // Digits come off the low end, and nothing is written until the first nonzero one. With *v =
  // 1500 and prec 3 the two zeros are dropped, ".5" is written and *v is left at 1, the whole part
  // the caller prints next.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(*v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t IntInto(char* buf, size_t w, uint64_t v) {
  // The loop below writes nothing for zero, yet "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from the end backward, so units and digits are written in reverse order of reading and
// w marks the first used character. Below one second a single unit is used (1500 ns is "1.5µs");
// from there on hours, minutes and seconds are split (90 s is "1m30s").
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the most negative int64_t well defined, where -n would
  // overflow.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < kMicro) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      // The two UTF-8 bytes go in last byte first because the buffer fills backward.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FracInto(buf, w, &u, prec);
    w = IntInto(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FracInto(buf, w, &u, 9);
    w = IntInto(buf, w, u % 60);
    u /= 60;
    // Minutes appear once there is at least one, and hours likewise, so leading zero units are
    // left out.
    if (u > 0) {
      buf[--w] = 'm';
      w = IntInto(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = IntInto(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

// Returns the line without a newline. Keys go through the same quoting helper as the message, and
// attributes keep the caller's order, duplicates included.
std::string FormatLine(std::chrono::system_clock::time_point now, Level level, std::string_view msg,
                       Attrs attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  out += "time=";
  AppendTime(out, now);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  rt::AppendLogValue(out, msg);
  for (const Attr& a : attrs) {
    out += ' ';
    rt::AppendLogValue(out, a.key);
    out += '=';
    AppendValue(out, a.value);
  }
  return out;
}

void Log(Level level, std::string_view msg, Attrs attrs) {
  // Checked before any formatting, so a dropped line costs one atomic load here.
  if (static_cast<int>(level) < Out().min_level.load(std::memory_order_relaxed)) return;
  std::string line = FormatLine(std::chrono::system_clock::now(), level, msg, attrs);
  // Added before Emit so that the newline goes out under the same lock as its line.
  line += '\n';
  Emit(line);
}

// Puts destination and level back to their defaults, dropping any sink or descriptor set earlier.
void SetupLogging() {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mu);
  out.sink = nullptr;
  out.sink_arg = nullptr;
  out.fd = STDERR_FILENO;
  out.min_level.store(static_cast<int>(Level::kInfo), std::memory_order_relaxed);
}

// A null sink returns output to the descriptor. Since Emit calls the sink under the same lock, no
// call to the old sink is still running once this returns.
void SetSinkForTest(Sink sink, void* arg) {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mu);
  out.sink = sink;
  out.sink_arg = arg;
}

// A negative fd selects stderr again. The descriptor is not closed here and has no effect while a
// sink is set.
void SetOutputFdForTest(int fd) {
  Output& out = Out();
  std::lock_guard<std::mutex> lock(out.mu);
  out.fd = fd < 0 ? STDERR_FILENO : fd;
}

void LogRuntimeFailure(const rt::Failure& f) {
  // Leaves the task key out entirely when there is no name to show.
  if (f.task.empty()) {
    Error(f.what, {{"err", f.err}});
  } else {
    Error(f.what, {{"task", f.task}, {"err", f.err}});
  }
}

// Returns the kind's count when its counter says this event is due, otherwise 0. Once kMaxKinds
// kinds are known, new ones share rest_, which bounds both memory and the linear search.
uint64_t ThinnedByKind::Tick(std::string_view kind) {
  Thinned* t = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [name, counter] : kinds_) {
      if (name == kind) {
        t = counter.get();
        break;
      }
    }
    if (!t && kinds_.size() < kMaxKinds) {
      // Each counter has its own heap allocation, so t stays valid after the lock is released even
      // if kinds_ grows and moves its entries.
      kinds_.emplace_back(std::string(kind), std::make_unique<Thinned>());
      t = kinds_.back().second.get();
    }
  }
  if (!t) t = &rest_;
  // Runs outside mu_, so several threads may be in the same counter at once.
  return t->Tick() ? t->Count() : 0;
}

}  // namespace bellwick::observability
