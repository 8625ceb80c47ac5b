/*
 * Turns a request target into path, query and authority, reads the body through the request's
 * source, and gathers a response in memory until a sink sends it. Init comes first on a request,
 * because the lookups and body reads use the pointers and views it stores. On the response side
 * Reset opens a cycle, writes collect in one buffer, and Flush hands the whole writer to the sink.
 * The parsed pieces of a target are views into the caller's text, while the decoded path is an
 * owned string. Path and query share one percent decoder, and header names and URL schemes share
 * one case-insensitive comparison.
 */
#include "net/http.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace bellwick::net {

namespace {

// Maps ASCII letters and leaves other bytes alone, so comparisons do not depend on the process
// locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Equal lengths are checked first, which keeps b[i] in range while the loop counts over a.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// ---- Header ----

void Header::Set(std::string_view name, std::string_view value) {
  // Compacts in place: the first match takes the new value, later matches are skipped, and the
  // rest move down to slot `out`. With fields A, B, A, C, setting A leaves A, B, C and n_ = 3.
  bool placed = false;
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(entries_[i].first, name)) {
      if (placed) continue;
      entries_[i].second.assign(value);
      placed = true;
    }
    // Swapping instead of moving parks the dropped strings behind the live ones, where Add can
    // reuse their storage.
    if (out != i) std::swap(entries_[out], entries_[i]);
    ++out;
  }
  n_ = out;
  if (!placed) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  // Entries from n_ onwards are retired by Reset, Set or Del but still own their strings, so
  // assigning to one can avoid an allocation. Live fields are those below n_, not entries_.size().
  if (n_ < entries_.size()) {
    entries_[n_].first.assign(name);
    entries_[n_].second.assign(value);
  } else {
    if (entries_.empty()) entries_.reserve(8);
    entries_.emplace_back(std::string(name), std::string(value));
  }
  ++n_;
}

void Header::Del(std::string_view name) {
  size_t out = 0;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(entries_[i].first, name)) continue;
    if (out != i) std::swap(entries_[out], entries_[i]);
    ++out;
  }
  n_ = out;
}

// The view points into the stored entry, so it must not be used after the header changes. An
// absent field and an empty value look the same here; Has tells them apart.
std::string_view Header::Get(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(entries_[i].first, name)) return entries_[i].second;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(entries_[i].first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < n_; ++i) {
    if (EqualFold(entries_[i].first, name)) out.emplace_back(entries_[i].second);
  }
  return out;
}

// ---- Request ----

rt::Error Request::Init(std::string_view method, std::string_view target, int version,
                        internal::RequestSource* source, internal::ConnAccess* conn) {
  static const rt::Error kBadTarget = rt::NewError("http: malformed request target");
  // These are views, as are the path, query and authority cut from `target` below, so the caller's
  // buffers must outlive their use through this request.
  method_ = method;
  target_ = target;
  version_ = version;
  src_ = source;
  conn_ = conn;
  // Clears what an earlier Init may have left; otherwise a stale authority would win in Host().
  authority_ = {};
  raw_query_ = {};
  path_values_.clear();
  std::string_view rest = target;
  if (rest == "*") {
    raw_path_ = rest;
    path_.assign("*");
    return {};
  }
  if (rest.empty()) return kBadTarget;
  if (rest.front() != '/') {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return kBadTarget;
    std::string_view scheme = rest.substr(0, scheme_end);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return kBadTarget;
    rest.remove_prefix(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    authority_ = rest.substr(0, path_start);
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  // The split happens before decoding, so an encoded "%3F" stays part of the path instead of
  // starting a query.
  size_t q = rest.find('?');
  raw_path_ = rest.substr(0, q);
  if (q != std::string_view::npos) raw_query_ = rest.substr(q + 1);
  if (raw_path_.empty()) raw_path_ = "/";
  // A fragment never belongs in a request target.
  if (raw_path_.find('#') != std::string_view::npos) return kBadTarget;
  if (raw_path_.find('%') == std::string_view::npos) {
    path_.assign(raw_path_);
    return {};
  }
  std::optional<std::string> decoded = PercentDecode(raw_path_);
  if (!decoded) return kBadTarget;
  path_ = std::move(*decoded);
  return {};
}

// Scans the raw query on every call. Pairs whose key or value is malformed are passed over, so
// "a=%zz&a=1" yields "1" for "a".
std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view q = raw_query_;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // Moves past this pair before any `continue` below, so the loop always advances.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = PercentDecode(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    // A bare key counts as present with an empty value, unlike the nullopt for a missing key.
    if (eq == std::string_view::npos) return std::string();
    std::optional<std::string> v = PercentDecode(pair.substr(eq + 1), true);
    if (v) return v;
  }
  return std::nullopt;
}

rt::ContextPtr Request::Context() const {
  // The fallback covers both a request without a source and a source that returns no context.
  rt::ContextPtr ctx = src_ ? src_->Context() : nullptr;
  return ctx ? ctx : rt::Background();
}

std::string_view Request::Host() const {
  if (!authority_.empty()) return authority_;
  return Header("Host");
}

std::optional<uint64_t> Request::ContentLength() const {
  std::string_view v = Header("Content-Length");
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole value must be digits: "12abc" stops early, and a number beyond 64 bits sets ec. Both
  // count as undeclared.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    if (k == name) return v;
  }
  return {};
}

// Adding a value can move the stored strings, so views from PathValue should not be kept across
// this call.
void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::string(value));
}

boost::asio::awaitable<rt::Result<std::string>> Request::ReadBody(size_t limit) {
  std::string out;
  std::optional<uint64_t> declared = ContentLength();
  // An oversized declared length is refused before any byte is read. A body of exactly `limit`
  // bytes is accepted.
  if (declared && *declared > limit) {
    co_return ErrBodyTooLarge;
  }
  // The check above bounds this by `limit`, so the cast cannot truncate and the reservation stays
  // within the caller's limit.
  if (declared) out.reserve(static_cast<size_t>(*declared));
  char buf[16384];
  for (;;) {
    rt::Result<size_t> n = co_await src_->ReadSome(buf, sizeof(buf));
    if (!n) co_return n.error();
    if (*n == 0) break;
    // Still needed when no length was declared. With limit 10 and 8 bytes held, a read of 3 fails
    // before it is appended.
    if (out.size() + *n > limit) co_return ErrBodyTooLarge;
    out.append(buf, *n);
  }
  co_return out;
}

// ---- ResponseWriter ----

void ResponseWriter::Reset(bool discard_body, internal::ResponseSink* sink) {
  header_.Reset();
  status_ = 0;
  header_sent_ = false;
  hijacked_ = false;
  discard_ = discard_body;
  view_only_ = false;
  written_ = 0;
  buf_.clear();
  view_ = {};
  sink_ = sink;
}

void ResponseWriter::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  // Counted before the discard test, so a response whose body is dropped still knows its length.
  written_ += data.size();
  if (discard_ || data.empty()) return;
  // Buffered() shows either the view or buf_, so the borrowed bytes are copied first to keep the
  // order: WriteView("ab") then Write("c") gives "abc". buf_ is empty in view mode, so the
  // assignment loses nothing.
  if (view_only_) {
    buf_.assign(view_);
    view_only_ = false;
    view_ = {};
  }
  buf_.append(data);
}

void ResponseWriter::WriteView(std::string_view data) {
  if (status_ == 0) status_ = 200;
  written_ += data.size();
  if (discard_ || data.empty()) return;
  // Borrowing works for the first piece alone; once anything is buffered, later views are copied.
  if (buf_.empty() && !view_only_) {
    view_ = data;
    view_only_ = true;
    return;
  }
  if (view_only_) {
    buf_.assign(view_);
    view_only_ = false;
    view_ = {};
  }
  buf_.append(data);
}

boost::asio::awaitable<rt::Error> ResponseWriter::Flush() {
  // Checked before the sink is touched, since the stream then belongs to someone else.
  if (hijacked_) co_return ErrHijacked;
  if (status_ == 0) status_ = 200;
  // Without a sink this succeeds and the body stays buffered.
  if (sink_ == nullptr) co_return rt::Error();
  co_return co_await sink_->FlushResponse(*this);
}

// ---- Helpers ----

std::optional<std::string> PercentDecode(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so i + 2 = 2 fails.
      if (i + 2 >= in.size()) return std::nullopt;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Output is not decoded again, so "%2541" becomes
      // "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Expects an unescaped path: "%" is itself escaped, so "%20" would become "%2520".
std::string EscapePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  // Unsigned bytes keep c >> 4 within 0 to 15; a negative char would index outside kHex.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-':
      case '_':
      case '.':
      case '~':  // unreserved
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':  // sub-delims
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '/':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  // A length set earlier for another body would not match this text plus its line feed.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

// The view points into a per-thread buffer that a later call on that thread may rewrite, so copy
// it before a co_await or a hand-over to another thread.
std::string_view HTTPDate() {
  struct Cache {
    std::time_t sec = -1;
    char buf[40] = {};
    size_t len = 0;
  };
  thread_local Cache cache;
  std::time_t now = std::time(nullptr);
  // The initial -1 forces the first fill, and testing for inequality also refreshes after the
  // clock steps back.
  if (now != cache.sec) {
    // Fixed English names keep the result independent of the locale, and their order matches
    // tm_wday (0 is Sunday) and tm_mon (0 is January).
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(cache.buf, sizeof(cache.buf), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.len = n > 0 ? static_cast<size_t>(n) : 0;
    cache.sec = now;
  }
  return std::string_view(cache.buf, cache.len);
}

}  // namespace bellwick::net
