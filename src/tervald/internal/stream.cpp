#include "tervald/internal/stream.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include "observability/log.h"
#include "rt/text.h"
#include "rt/utf8.h"
#include "tervald/text.h"

namespace bellwick::tervald::internal {

namespace {

using json = nlohmann::json;
using std::chrono::nanoseconds;

int64_t NowNanos() {
  return std::chrono::duration_cast<nanoseconds>(rt::Clock::now().time_since_epoch()).count();
}

// Typed access to the members of a decoded JSON object, in the manner of a
// struct decoder: an absent or null member leaves the zero value, a member of
// the wrong type records the first failure in `err`.
class Fields {
 public:
  Fields(const json* obj, std::string* err) : obj_(obj), err_(err) {}

  std::string Str(const char* key) const {
    const json* v = Get(key, json::value_t::string, "a string");
    return v ? v->get<std::string>() : std::string();
  }
  int64_t Int(const char* key) const {
    const json* v = Member(key);
    if (!v) return 0;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      return v->get<int64_t>();
    }
    Fail(key, "an integer");
    return 0;
  }
  // The member when it is an object (null when absent or null).
  const json* Obj(const char* key) const { return Get(key, json::value_t::object, "an object"); }
  const json* Arr(const char* key) const { return Get(key, json::value_t::array, "a list"); }

 private:
  const json* Member(const char* key) const {
    if (!obj_ || !obj_->is_object()) return nullptr;
    auto it = obj_->find(key);
    if (it == obj_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json* Get(const char* key, json::value_t type, const char* what) const {
    const json* v = Member(key);
    if (!v) return nullptr;
    if (v->type() != type) {
      Fail(key, what);
      return nullptr;
    }
    return v;
  }
  void Fail(const char* key, const char* what) const {
    if (err_->empty()) *err_ = std::string("\"") + key + "\" is not " + what;
  }

  const json* obj_;
  std::string* err_;
};

// An element of a list that must be an object (or null).
bool ObjectOrNull(const json& v, std::string* err, const char* what) {
  if (v.is_object() || v.is_null()) return true;
  if (err->empty()) *err = std::string("an element of \"") + what + "\" is not an object";
  return false;
}

// ---- Text that a stream event cannot carry as it is ----
//
// A character may reach us cut in two: a surrogate pair sent as "\ud83d" in
// one event and "\ude80" in the next, or a UTF-8 sequence cut between two
// events. The JSON parser refuses such an event whole. Such an event is
// therefore rewritten into valid JSON in which each lone surrogate escape
// and each byte that does not start a valid sequence becomes a mark: U+FDD0
// followed by the code point U+F0000 + the unit (the surrogate, or the byte).
// A U+FDD0 of the event itself is marked too, so that after parsing every
// U+FDD0 is a mark. Unmarking gives "raw" text: UTF-8 in which a surrogate
// is its three-byte form and a stray byte stands as it is; a fieldJoiner
// then joins the parts of one field and replaces what stays invalid with
// U+FFFD.

constexpr char32_t kMark = 0xFDD0;
constexpr std::string_view kMarkUTF8 = "\xEF\xB7\x90";
constexpr char32_t kMarkedBase = 0xF0000;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void AppendMark(std::string& out, char32_t unit) {
  rt::AppendUTF8(out, kMark);
  rt::AppendUTF8(out, kMarkedBase + unit);
}

bool Hex4(std::string_view s, size_t at, char32_t* v) {
  if (at + 4 > s.size()) return false;
  char32_t out = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[at + k];
    out <<= 4;
    if (c >= '0' && c <= '9') {
      out |= c - '0';
    } else if (c >= 'a' && c <= 'f') {
      out |= c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      out |= c - 'A' + 10;
    } else {
      return false;
    }
  }
  *v = out;
  return true;
}

bool IsHigh(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// `data` with the texts of its strings marked as above (the rest as it is).
std::string MarkBrokenText(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 64);
  bool inString = false;
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (!inString) {
      out += c;
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      out += c;
      inString = false;
      continue;
    }
    if (c == '\\') {
      char32_t u = 0;
      if (i + 1 < data.size() && data[i + 1] == 'u' && Hex4(data, i + 2, &u)) {
        char32_t next = 0;
        if (IsHigh(u) && i + 11 < data.size() && data[i + 6] == '\\' && data[i + 7] == 'u' &&
            Hex4(data, i + 8, &next) && IsLow(next)) {
          out.append(data.substr(i, 12));
          i += 11;
        } else if (IsHigh(u) || IsLow(u) || u == kMark) {
          AppendMark(out, u);
          i += 5;
        } else {
          out.append(data.substr(i, 6));
          i += 5;
        }
        continue;
      }
      out += c;
      if (i + 1 < data.size()) out += data[++i];
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
      continue;
    }
    const size_t n = rt::ValidUTF8SequenceLength(data, i);
    if (n == 0) {
      AppendMark(out, b);
    } else if (data.substr(i, n) == kMarkUTF8) {
      AppendMark(out, kMark);
      i += n - 1;
    } else {
      out.append(data.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

// A marked text back as raw text.
void Unmark(std::string& s) {
  size_t at = s.find(kMarkUTF8);
  if (at == std::string::npos) return;
  std::string out(s, 0, at);
  while (at < s.size()) {
    // A mark is three bytes, its unit four (U+F0000..U+FFFFF).
    if (s.compare(at, kMarkUTF8.size(), kMarkUTF8) == 0 &&
        rt::ValidUTF8SequenceLength(s, at + 3) == 4) {
      const auto b = [&](size_t k) { return static_cast<unsigned char>(s[at + 3 + k]); };
      const char32_t cp = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) |
                          (char32_t(b(2) & 0x3F) << 6) | char32_t(b(3) & 0x3F);
      const char32_t unit = cp - kMarkedBase;
      if (unit < 0x100) {
        out += static_cast<char>(unit);
      } else {
        rt::AppendUTF8(out, unit);  // a surrogate in its three-byte form, or the mark itself
      }
      at += 7;
      continue;
    }
    out += s[at++];
  }
  s = std::move(out);
}

// The three-byte form of a surrogate at s[i]: 0xD800..0xDFFF, else 0.
char32_t SurrogateAt(std::string_view s, size_t i) {
  if (i + 3 > s.size() || static_cast<unsigned char>(s[i]) != 0xED) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
  if (b1 < 0xA0 || b1 > 0xBF || (b2 & 0xC0) != 0x80) return 0;
  return 0xD000 | (char32_t(b1 & 0x3F) << 6) | char32_t(b2 & 0x3F);
}

// The second byte's range after `lead`, as rt::ValidUTF8SequenceLength has it.
bool SecondInRange(unsigned char lead, unsigned char second) {
  const unsigned char lo = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
  const unsigned char hi = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
  return second >= lo && second <= hi;
}

// Bytes needed by a sequence with this lead byte; 0 when it leads none.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0xC2 || lead > 0xF4) return 0;
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
}

// At s[i], where no valid sequence starts: the length of the start of one
// cut short (a lead and the continuation bytes that fit it), else 1.
size_t CutSequenceLength(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  const size_t need = SequenceLength(lead);
  size_t n = 1;
  while (n < need && i + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (n == 1 ? !SecondInRange(lead, b) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

// Raw text as valid UTF-8: a surrogate pair becomes its character, and each
// lone surrogate and each byte that starts no valid sequence becomes U+FFFD.
void AppendMended(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = rt::ValidUTF8SequenceLength(s, i)) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    const char32_t hi = SurrogateAt(s, i);
    if (hi == 0) {
      out += kReplacement;  // one for a sequence cut short, as for a stray byte
      i += CutSequenceLength(s, i);
      continue;
    }
    const char32_t lo = SurrogateAt(s, i + 3);
    if (IsHigh(hi) && IsLow(lo)) {
      rt::AppendUTF8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
      i += 6;
    } else {
      out += kReplacement;
      i += 3;
    }
  }
}

// Where the part of `s` that may still be completed by the next fragment
// starts: a trailing high surrogate, or the start of a UTF-8 sequence cut
// short; s.size() when there is none.
size_t HeldTail(std::string_view s) {
  if (s.size() >= 3 && IsHigh(SurrogateAt(s, s.size() - 3))) return s.size() - 3;
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const size_t at = s.size() - back;
    const auto lead = static_cast<unsigned char>(s[at]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the lead is further back
    const size_t need = SequenceLength(lead);
    if (need == 0 || back >= need) return s.size();
    return CutSequenceLength(s, at) == back ? at : s.size();
  }
  return s.size();
}

// Joins the streamed fragments of one text field: a character cut between
// two fragments is held back until the next one completes it; what cannot be
// completed becomes U+FFFD.
class fieldJoiner {
 public:
  // The valid UTF-8 that `fragment` (raw when `raw`, else valid UTF-8) adds.
  std::string add(std::string fragment, bool raw) {
    if (!raw && held_.empty()) return fragment;
    std::string s = std::move(held_);
    s += fragment;
    const size_t cut = HeldTail(s);
    held_.assign(s, cut, std::string::npos);
    std::string out;
    out.reserve(cut);
    AppendMended(out, std::string_view(s).substr(0, cut));
    return out;
  }
  // What is still held, as valid UTF-8 (U+FFFD for each unit), given out.
  std::string finish() {
    std::string out;
    AppendMended(out, held_);
    held_.clear();
    return out;
  }

 private:
  std::string held_;
};

// Parses `text`; on failure `err` holds the parser's message. Text nested
// deeper than the JSON depth limit is refused before the parser sees it.
// `marked` (when given) is set when the text had to be marked first.
json Parse(std::string_view text, std::string* err, bool* marked = nullptr) {
  if (!rt::JsonDepthWithin(text)) {
    *err = std::string(kJSONTooDeep);
    return json();
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    if (marked) {
      std::string fixed = MarkBrokenText(text);
      if (fixed != text) {
        try {
          json j = json::parse(fixed);
          *marked = true;
          return j;
        } catch (const json::exception&) {
        }
      }
    }
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": keep the sentence.
    if (!what.empty() && what.front() == '[') {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    *err = std::string(what);
    return json();
  }
}

ToolCall DecodeToolCall(const json& v, std::string* err) {
  ToolCall call;
  if (!ObjectOrNull(v, err, "tool_calls")) return call;
  Fields f(&v, err);
  call.ID = f.Str("id");
  call.Type = f.Str("type");
  Fields fn(f.Obj("function"), err);
  call.Function.Name = fn.Str("name");
  call.Function.Arguments = fn.Str("arguments");
  return call;
}

// The "message" of a present "error" object, when there is one.
std::optional<std::string> ErrorMessage(const Fields& root, std::string* err) {
  const json* e = root.Obj("error");
  if (!e) return std::nullopt;
  return Fields(e, err).Str("message");
}

// One decoded stream event.
struct ToolCallDelta {
  int64_t index = 0;
  ToolCall part;
};
struct StreamChunk {
  bool marked = false;  // its strings are marked text (see MarkBrokenText)
  std::optional<std::string> error;
  bool hasChoice = false;
  std::string content;
  std::string finishReason;
  std::vector<ToolCallDelta> toolCalls;
};

// Raw text back as valid UTF-8 at once: for the fields that are not joined.
void MendInPlace(std::string& s) {
  if (rt::IsValidUTF8(s)) return;
  std::string out;
  AppendMended(out, s);
  s = std::move(out);
}

std::optional<StreamChunk> DecodeChunk(std::string_view data) {
  std::string err;
  StreamChunk chunk;
  json j = Parse(data, &err, &chunk.marked);
  if (!err.empty() || !(j.is_object() || j.is_null())) return std::nullopt;
  Fields root(&j, &err);
  chunk.error = ErrorMessage(root, &err);
  if (const json* choices = root.Arr("choices")) {
    // Every choice is decoded; the first one is used.
    for (size_t i = 0; i < choices->size(); ++i) {
      const json& c = (*choices)[i];
      if (!ObjectOrNull(c, &err, "choices")) break;
      Fields choice(&c, &err);
      std::string finishReason = choice.Str("finish_reason");
      Fields delta(choice.Obj("delta"), &err);
      std::string content = delta.Str("content");
      std::vector<ToolCallDelta> toolCalls;
      if (const json* calls = delta.Arr("tool_calls")) {
        for (const json& tc : *calls) {
          if (!ObjectOrNull(tc, &err, "tool_calls")) break;
          ToolCallDelta d;
          d.index = Fields(&tc, &err).Int("index");
          d.part = DecodeToolCall(tc, &err);
          toolCalls.push_back(std::move(d));
        }
      }
      if (i == 0) {
        chunk.hasChoice = true;
        chunk.finishReason = std::move(finishReason);
        chunk.content = std::move(content);
        chunk.toolCalls = std::move(toolCalls);
      }
    }
  }
  if (!err.empty()) return std::nullopt;
  if (chunk.marked) {
    // Only the texts that are joined across events stay raw.
    if (chunk.error) {
      Unmark(*chunk.error);
      MendInPlace(*chunk.error);
    }
    Unmark(chunk.content);
    Unmark(chunk.finishReason);
    MendInPlace(chunk.finishReason);
    for (ToolCallDelta& d : chunk.toolCalls) {
      for (std::string* f : {&d.part.ID, &d.part.Type}) {
        Unmark(*f);
        MendInPlace(*f);
      }
      Unmark(d.part.Function.Name);
      Unmark(d.part.Function.Arguments);
    }
  }
  return chunk;
}

// Lines of a body: split at line feeds, up to two carriage returns before
// the line feed dropped, the last line possibly without one. The buffer
// starts at kStreamLineStart and grows up to kStreamLineMax.
class LineReader {
 public:
  explicit LineReader(Reader& body) : body_(body), buf_(kStreamLineStart, '\0') {}

  // The next line in `line` (valid until the next call); false at the end.
  rt::Result<bool> Next(std::string_view& line) {
    for (;;) {
      if (const void* nl = std::memchr(buf_.data() + scan_, '\n', end_ - scan_)) {
        size_t at = static_cast<const char*>(nl) - buf_.data();
        line = Take(at, at + 1);
        return true;
      }
      scan_ = end_;
      if (eof_) {
        if (start_ == end_) return false;
        line = Take(end_, end_);
        return true;
      }
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        scan_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= kStreamLineMax) return ErrStreamLineTooLong;
        buf_.resize(std::min(buf_.size() * 2, kStreamLineMax));
      }
      rt::Result<size_t> n = body_.Read(buf_.data() + end_, buf_.size() - end_);
      if (!n) return n.error();
      if (*n == 0) {
        eof_ = true;
      } else {
        end_ += *n;
      }
    }
  }

 private:
  std::string_view Take(size_t lineEnd, size_t next) {
    std::string_view line(buf_.data() + start_, lineEnd - start_);
    for (int i = 0; i < 2 && !line.empty() && line.back() == '\r'; ++i) line.remove_suffix(1);
    start_ = next;
    scan_ = next;
    return line;
  }

  Reader& body_;
  std::string buf_;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // where the search for the line feed goes on
  size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
};

}  // namespace

// ---- threads ----

namespace {
std::mutex faultMu;
std::function<void(std::string_view)> threadStartFault;  // guarded by faultMu
}  // namespace

std::thread startThread(std::string_view role, std::function<void()> f) {
  std::function<void(std::string_view)> fault;
  {
    std::lock_guard<std::mutex> lock(faultMu);
    fault = threadStartFault;
  }
  if (fault) fault(role);
  return std::thread(std::move(f));
}

void setThreadStartFault(std::function<void(std::string_view role)> fault) {
  std::lock_guard<std::mutex> lock(faultMu);
  threadStartFault = std::move(fault);
}

// ---- streamWatchdog ----

streamWatchdog::streamWatchdog(const rt::ContextPtr& parent, nanoseconds idle, nanoseconds hardCap,
                               watchdogTexts texts)
    : ctx_(rt::WithCancel(parent)),
      idle_(idle),
      hardCap_(hardCap),
      texts_(texts),
      started_(rt::Clock::now()),
      lastRead_(std::chrono::duration_cast<nanoseconds>(started_.time_since_epoch()).count()) {
  thread_ = startThread("stream watchdog", [this] { run(); });
}

streamWatchdog::~streamWatchdog() {
  ctx_->Cancel();
  if (thread_.joinable()) thread_.join();
}

nanoseconds streamWatchdog::tickFor(nanoseconds idle) {
  constexpr nanoseconds kMin = std::chrono::milliseconds(20);
  constexpr nanoseconds kMax = std::chrono::seconds(1);
  if (idle <= nanoseconds::zero()) return kMin;
  return std::clamp<nanoseconds>(idle / 8, kMin, kMax);
}

void streamWatchdog::mark() { lastRead_.store(NowNanos(), std::memory_order_relaxed); }

std::string streamWatchdog::reason() const {
  std::lock_guard<std::mutex> lock(mu_);
  return reason_;
}

rt::Error streamWatchdog::annotate(const rt::Error& err) const {
  std::string r = reason();
  if (r.empty()) return err;
  return rt::NewError(std::string(texts_.prefix) + r);
}

void streamWatchdog::fire(std::string reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reason_ = std::move(reason);
  }
  ctx_->Cancel();
}

void streamWatchdog::run() {
  const nanoseconds tick = tickFor(idle_);
  for (;;) {
    if (ctx_->WaitBlocking(tick)) return;  // the call is over
    int64_t now = NowNanos();
    if (idle_ > nanoseconds::zero()) {
      nanoseconds silence(now - lastRead_.load(std::memory_order_relaxed));
      if (silence > idle_) {
        fire("stalled: no data from " + std::string(texts_.peer) + " for " +
             observability::FormatDuration(std::chrono::floor<std::chrono::seconds>(silence)) +
             " (idle timeout)");
        return;
      }
    }
    if (rt::Clock::now() - started_ > hardCap_) {
      fire("exceeded " + std::string(texts_.cap) + " of " +
           observability::FormatDuration(hardCap_));
      return;
    }
  }
}

std::pair<std::unique_ptr<streamWatchdog>, rt::ContextPtr> newStreamWatchdog(
    const rt::ContextPtr& parent, nanoseconds idle, nanoseconds hardCap, watchdogTexts texts) {
  auto wd = std::make_unique<streamWatchdog>(parent, idle, hardCap, texts);
  rt::ContextPtr ctx = wd->context();
  return {std::move(wd), std::move(ctx)};
}

// ---- readers ----

rt::Result<size_t> progressReader::Read(char* buf, size_t n) {
  rt::Result<size_t> got = body_.Read(buf, n);
  if (got && *got > 0) wd_.mark();
  return got;
}

rt::Result<std::string> readAtMost(Reader& body, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  while (out.size() < limit) {
    rt::Result<size_t> n = body.Read(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return n.error();
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

std::vector<ToolCall> orderedToolCalls(std::map<int64_t, ToolCall>&& byIndex) {
  std::vector<ToolCall> out;
  out.reserve(byIndex.size());
  for (auto& [index, call] : byIndex) out.push_back(std::move(call));
  return out;
}

namespace {

// The bytes a tool-call delta adds to what the round has gathered (the type
// replaces, so it counts whole).
size_t Added(const ToolCall& part) {
  return part.ID.size() + part.Type.size() + part.Function.Name.size() +
         part.Function.Arguments.size();
}

// `s` without surrounding white space, in place.
void TrimInPlace(std::string& s) {
  std::string_view kept = rt::TrimSpace(s);
  const size_t start = kept.data() - s.data();
  s.resize(start + kept.size());
  s.erase(0, start);
}

}  // namespace

rt::Result<Completion> consumeStream(Reader& body, streamWatchdog& wd, const DeltaFunc& onDelta) {
  progressReader reader(body, wd);
  LineReader lines(reader);
  // A call as it is gathered: its arguments and name are joined across
  // events like the text.
  struct gathering {
    ToolCall call;
    fieldJoiner name, arguments;
  };
  std::string text;
  fieldJoiner content;
  std::string finishReason;
  std::map<int64_t, gathering> calls;
  bool lost = false;  // an event could not be read
  size_t gathered =
      0;  // bytes of text and tool calls (kToolCallCost each besides), at most kRoundReplyMax
  auto hand = [&](std::string piece) {
    if (piece.empty()) return;
    text += piece;
    if (onDelta) onDelta(piece);
  };
  for (;;) {
    std::string_view line;
    rt::Result<bool> more = lines.Next(line);
    if (!more) return rt::Wrap("provider response", wd.annotate(more.error()));
    if (!*more) break;
    if (line.empty() || line.front() == ':') continue;
    if (line.substr(0, 5) != "data:") continue;
    std::string_view data = rt::TrimSpace(line.substr(5));
    if (data == "[DONE]") break;
    std::optional<StreamChunk> chunk = DecodeChunk(data);
    if (!chunk) {
      lost = true;
      continue;
    }
    if (chunk->error) return rt::NewError("provider error mid-stream: " + *chunk->error);
    if (!chunk->hasChoice) continue;
    size_t adds = chunk->content.size();
    std::set<int64_t> fresh;  // indexes not seen before
    for (const ToolCallDelta& d : chunk->toolCalls) {
      adds += Added(d.part);
      if (!calls.count(d.index)) fresh.insert(d.index);
      if (fresh.size() > kMaxToolCallsPerRound - calls.size()) break;
    }
    if (fresh.size() > kMaxToolCallsPerRound - calls.size())
      return rt::Wrap("provider response", ErrTooManyToolCalls);
    adds += fresh.size() * kToolCallCost;
    if (adds > kRoundReplyMax - gathered)
      return rt::Wrap("provider response", ErrRoundReplyTooLarge);
    gathered += adds;
    if (!chunk->content.empty()) hand(content.add(std::move(chunk->content), chunk->marked));
    for (ToolCallDelta& d : chunk->toolCalls) {
      auto [it, isNew] = calls.try_emplace(d.index);
      gathering& g = it->second;
      if (isNew) g.call.Type = "function";
      if (!d.part.ID.empty()) g.call.ID = std::move(d.part.ID);
      if (!d.part.Type.empty()) g.call.Type = std::move(d.part.Type);
      g.call.Function.Name += g.name.add(std::move(d.part.Function.Name), chunk->marked);
      g.call.Function.Arguments +=
          g.arguments.add(std::move(d.part.Function.Arguments), chunk->marked);
    }
    if (!chunk->finishReason.empty()) finishReason = std::move(chunk->finishReason);
  }
  hand(content.finish());
  if (finishReason.empty() && text.empty() && calls.empty()) {
    return rt::NewError("provider returned no choices");
  }
  TrimInPlace(text);
  Completion out;
  out.Text = std::move(text);
  out.ToolCalls.reserve(calls.size());
  for (auto& [index, g] : calls) {
    g.call.Function.Name += g.name.finish();
    g.call.Function.Arguments += g.arguments.finish();
    // Which call a lost event belonged to is unknown: none of them runs.
    if (lost) g.call.Unusable = "a part of the reply that asked for this call could not be read";
    out.ToolCalls.push_back(std::move(g.call));
  }
  return out;
}

rt::Result<Completion> completeFromJSON(Reader& body) {
  rt::Result<std::string> raw = readAtMost(body, kJSONBodyMax);
  if (!raw) return rt::Wrap("provider response", raw.error());
  std::string err;
  json j = Parse(*raw, &err);
  if (err.empty() && !(j.is_object() || j.is_null())) err = "the reply is not a JSON object";
  Fields root(&j, &err);
  std::optional<std::string> providerError = ErrorMessage(root, &err);
  Completion out;
  bool any = false;
  if (const json* choices = root.Arr("choices")) {
    // Every choice is decoded; the first one is used.
    for (size_t i = 0; i < choices->size(); ++i) {
      const json& c = (*choices)[i];
      if (!ObjectOrNull(c, &err, "choices")) break;
      Fields choice(&c, &err);
      choice.Str("finish_reason");
      Fields message(choice.Obj("message"), &err);
      message.Str("role");
      std::string content = message.Str("content");
      std::vector<ToolCall> calls;
      if (const json* list = message.Arr("tool_calls")) {
        if (i == 0 && list->size() > kMaxToolCallsPerRound)
          return rt::Wrap("provider response", ErrTooManyToolCalls);
        for (const json& tc : *list) calls.push_back(DecodeToolCall(tc, &err));
      }
      if (i == 0) {
        any = true;
        out.Text = std::string(rt::TrimSpace(content));
        out.ToolCalls = std::move(calls);
      }
    }
  }
  if (!err.empty()) return rt::Wrap("provider response is not valid JSON", rt::NewError(err));
  if (providerError) return rt::NewError("provider error: " + *providerError);
  if (!any) return rt::NewError("provider returned no choices");
  return out;
}

}  // namespace bellwick::tervald::internal
