#include "mesh/mesh_time.h"

#include <cstdint>
#include <cstdio>

namespace bellwick::mesh {

Time Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

namespace {

using namespace std::chrono;

std::string format(Time t, bool fixed) {
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  nanoseconds rest = t - day;
  int64_t total = rest.count();
  int64_t frac = total % 1000000000;
  int64_t secs = total / 1000000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  std::string out = buf;
  if (fixed || frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    if (!fixed) {
      while (fs.back() == '0') fs.pop_back();
    }
    out += fs;
  }
  out += 'Z';
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// The parts of a well-formed time: whole seconds (with the offset applied)
// and the fraction in nanoseconds.
struct parsedTime {
  sys_seconds secs;
  int64_t frac = 0;
};

std::optional<parsedTime> parseParts(std::string_view s) {
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        frac += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 60 + om) * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // In seconds every four-digit year fits; nanoseconds would not.
  sys_seconds secs = sys_days(ymd) + hours(h) + minutes(mi) + seconds(se) - seconds(offset);
  return parsedTime{secs, frac};
}

}  // namespace

std::string FormatTime(Time t) { return format(t, false); }
std::string FormatTimeFixed(Time t) { return format(t, true); }

std::optional<Time> ParseTime(std::string_view s) {
  std::optional<parsedTime> p = parseParts(s);
  if (!p) return std::nullopt;
  constexpr int64_t kMaxSecs = duration_cast<seconds>(kMaxTimeFromEpoch).count() - 1;
  int64_t secs = p->secs.time_since_epoch().count();
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return Time(duration_cast<nanoseconds>(p->secs.time_since_epoch()) + nanoseconds(p->frac));
}

std::optional<sys_seconds> ParseTimeSeconds(std::string_view s) {
  std::optional<parsedTime> p = parseParts(s);
  if (!p) return std::nullopt;
  return p->secs;
}

}  // namespace bellwick::mesh
