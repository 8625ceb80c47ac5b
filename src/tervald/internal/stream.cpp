#include "tervald/internal/stream.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "flags/parse.h"
#include "observability/log.h"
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

// Parses `text`; on failure `err` holds the parser's message. Text nested
// deeper than the JSON depth limit is refused before the parser sees it.
json Parse(std::string_view text, std::string* err) {
  if (!rt::JsonDepthWithin(text)) {
    *err = std::string(kJSONTooDeep);
    return json();
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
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
  std::optional<std::string> error;
  bool hasChoice = false;
  std::string content;
  std::string finishReason;
  std::vector<ToolCallDelta> toolCalls;
};

std::optional<StreamChunk> DecodeChunk(std::string_view data) {
  std::string err;
  json j = Parse(data, &err);
  if (!err.empty() || !(j.is_object() || j.is_null())) return std::nullopt;
  StreamChunk chunk;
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

// ---- streamWatchdog ----

streamWatchdog::streamWatchdog(const rt::ContextPtr& parent, nanoseconds idle, nanoseconds hardCap,
                               watchdogTexts texts)
    : ctx_(rt::WithCancel(parent)),
      idle_(idle),
      hardCap_(hardCap),
      texts_(texts),
      started_(rt::Clock::now()),
      lastRead_(std::chrono::duration_cast<nanoseconds>(started_.time_since_epoch()).count()) {
  thread_ = std::thread([this] { run(); });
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
      fire("exceeded " + std::string(texts_.cap) + " of " + observability::FormatDuration(hardCap_));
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
  return part.ID.size() + part.Type.size() + part.Function.Name.size() + part.Function.Arguments.size();
}

// `s` without surrounding white space, in place.
void TrimInPlace(std::string& s) {
  std::string_view kept = flags::TrimSpace(s);
  const size_t start = kept.data() - s.data();
  s.resize(start + kept.size());
  s.erase(0, start);
}

}  // namespace

rt::Result<Completion> consumeStream(Reader& body, streamWatchdog& wd, const DeltaFunc& onDelta) {
  progressReader reader(body, wd);
  LineReader lines(reader);
  std::string text;
  std::string finishReason;
  std::map<int64_t, ToolCall> calls;
  size_t gathered = 0;  // bytes of text and tool calls, at most kRoundReplyMax
  for (;;) {
    std::string_view line;
    rt::Result<bool> more = lines.Next(line);
    if (!more) return rt::Wrap("provider response", wd.annotate(more.error()));
    if (!*more) break;
    if (line.empty() || line.front() == ':') continue;
    if (line.substr(0, 5) != "data:") continue;
    std::string_view data = flags::TrimSpace(line.substr(5));
    if (data == "[DONE]") break;
    std::optional<StreamChunk> chunk = DecodeChunk(data);
    if (!chunk) continue;
    if (chunk->error) return rt::NewError("provider error mid-stream: " + *chunk->error);
    if (!chunk->hasChoice) continue;
    size_t adds = chunk->content.size();
    for (const ToolCallDelta& d : chunk->toolCalls) adds += Added(d.part);
    if (adds > kRoundReplyMax - gathered) return rt::Wrap("provider response", ErrRoundReplyTooLarge);
    gathered += adds;
    if (!chunk->content.empty()) {
      text += chunk->content;
      if (onDelta) onDelta(chunk->content);
    }
    for (ToolCallDelta& d : chunk->toolCalls) {
      auto [it, fresh] = calls.try_emplace(d.index);
      ToolCall& call = it->second;
      if (fresh) call.Type = "function";
      if (!d.part.ID.empty()) call.ID = std::move(d.part.ID);
      if (!d.part.Type.empty()) call.Type = std::move(d.part.Type);
      call.Function.Name += d.part.Function.Name;
      call.Function.Arguments += d.part.Function.Arguments;
    }
    if (!chunk->finishReason.empty()) finishReason = std::move(chunk->finishReason);
  }
  if (finishReason.empty() && text.empty() && calls.empty()) {
    return rt::NewError("provider returned no choices");
  }
  TrimInPlace(text);
  Completion out;
  out.Text = std::move(text);
  out.ToolCalls = orderedToolCalls(std::move(calls));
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
        for (const json& tc : *list) calls.push_back(DecodeToolCall(tc, &err));
      }
      if (i == 0) {
        any = true;
        out.Text = std::string(flags::TrimSpace(content));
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
