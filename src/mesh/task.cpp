/*
 * Turns task records into JSON text and back, and holds the state transition table, the task id
 * check and the search for an agent's question in its answer. Each Marshal function fills an
 * objectWriter and takes its text with done(). Each Parse function scans the object once into an
 * objectReader, pulls members out by name, and turns the reader's first error into its own. Absent
 * or null members leave the field's default, and state names are copied without a check against
 * the table. Nothing is kept between calls but constant tables.
 */
#include "mesh/task.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/text.h"
#include "rt/utf8.h"

namespace bellwick::mesh {
namespace {

using rt::AppendJSONString;

constexpr size_t kMaxTaskIDBytes = 128;
constexpr std::string_view kInputOpen = "[[INPUT_REQUIRED:";
constexpr std::string_view kInputClose = "]]";

// Writes the members of one JSON object in order.
class objectWriter {
 public:
  objectWriter() { out_.push_back('{'); }
  // With omitEmpty an empty value leaves out the whole member, which reads back as the same empty
  // string, because the reader skips absent members.
  objectWriter& str(std::string_view key, std::string_view v, bool omitEmpty = false) {
    if (omitEmpty && v.empty()) return *this;
    key_(key);
    AppendJSONString(out_, v);
    return *this;
  }
  // The value goes out without escaping or checking, so it must already be one complete JSON
  // value. An empty one drops the member, since a key with nothing after its colon would not be
  // valid JSON.
  objectWriter& raw(std::string_view key, std::string_view v) {
    if (v.empty()) return *this;
    key_(key);
    out_.append(v);
    return *this;
  }
  objectWriter& boolean(std::string_view key, bool v, bool omitFalse = false) {
    if (omitFalse && !v) return *this;
    key_(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  objectWriter& num(std::string_view key, int64_t v) {
    key_(key);
    out_ += std::to_string(v);
    return *this;
  }
  objectWriter& time(std::string_view key, Time t) { return str(key, mesh::FormatTime(t)); }
  // Moves the buffer out, so the writer is spent afterwards and must not be written to again.
  std::string done() {
    out_.push_back('}');
    return std::move(out_);
  }
  std::string& buffer() { return out_; }
  // Puts the comma before every key but the first, so omitted members leave no stray commas.
  // Whoever calls it directly must append exactly one value next, as MarshalTaskWithChunks does
  // through buffer().
  void key_(std::string_view key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    AppendJSONString(out_, key);
    out_.push_back(':');
  }

 private:
  std::string out_;
  bool first_ = true;
};

// Shared by MarshalTask and MarshalTaskWithChunks so that both forms carry the same task members.
// The id, caller, state and both times are written even when empty; the rest vanish when empty or
// false.
void taskMembers(objectWriter& w, const Task& t) {
  w.str("task_id", t.TaskID)
      .str("caller", t.Caller)
      .str("caller_fingerprint", t.CallerFingerprint, true)
      .str("agent", t.Agent, true)
      .str("operation", t.Operation, true)
      .raw("arguments", t.Arguments)
      .str("state", t.State)
      .raw("result", t.Result)
      .str("error_code", t.ErrorCode, true)
      .str("error_message", t.ErrorMessage, true)
      .str("trace_id", t.TraceID, true)
      .boolean("stream", t.Stream, true)
      .boolean("allow_input", t.AllowInput, true)
      .str("pending_input", t.PendingInput, true)
      .str("conversation", t.Conversation, true)
      .time("created_at", t.CreatedAt)
      .time("updated_at", t.UpdatedAt);
}

// Reads the members of a record; unknown members are ignored.
struct objectReader {
  std::vector<rt::Member> members;
  rt::Error err;

  // Walks the whole list without stopping at a match, so the last of several duplicate keys wins:
  // for {"state":"queued","state":"working"} it returns "working".
  const rt::Member* find(std::string_view key) const {
    const rt::Member* hit = nullptr;
    for (const auto& m : members) {
      if (m.key == key) hit = &m;
    }
    return hit;
  }
  void str(std::string_view key, std::string& out) {
    const rt::Member* m = find(key);
    // Once err is set, later reads do nothing. The first fault is therefore the one reported, and
    // callers may chain reads and test err once at the end.
    if (!m || m->raw == "null" || err) return;
    if (!rt::DecodeString(m->raw, out))
      err = rt::NewError("member " + rt::JSONString(key) + " is not a string");
  }
  // Accepts a value of any kind, keeps its JSON text as it stands and never sets err. A null
  // leaves the field empty, so writing the record again omits the member.
  void raw(std::string_view key, std::string& out) {
    const rt::Member* m = find(key);
    if (m && m->raw != "null") out = std::string(m->raw);
  }
  void boolean(std::string_view key, bool& out) {
    const rt::Member* m = find(key);
    if (!m || m->raw == "null" || err) return;
    if (m->raw == "true" || m->raw == "false") {
      out = m->raw == "true";
    } else {
      err = rt::NewError("member " + rt::JSONString(key) + " is not a boolean");
    }
  }
  void time(std::string_view key, Time& out) {
    std::string text;
    str(key, text);
    // An empty string counts as no time and leaves the default. The err test also covers a failure
    // in str() just above, whose message must not be replaced.
    if (text.empty() || err) return;
    std::optional<Time> t = mesh::ParseTime(text);
    if (!t) {
      err = rt::NewError("member " + rt::JSONString(key) + " is not an RFC 3339 time");
      return;
    }
    out = *t;
  }
};

rt::Result<objectReader> readObject(std::string_view json) {
  rt::Result<std::vector<rt::Member>> m = rt::ScanObject(json);
  if (!m) return m.error();
  return objectReader{std::move(*m), {}};
}

// Borrows the reader instead of consuming it, because ParseTaskWithChunks still looks up "chunks"
// in it afterwards. No member is required: an empty object gives a default Task.
rt::Result<Task> readTask(objectReader& reader) {
  objectReader* r = &reader;
  Task t;
  r->str("task_id", t.TaskID);
  r->str("caller", t.Caller);
  r->str("caller_fingerprint", t.CallerFingerprint);
  r->str("agent", t.Agent);
  r->str("operation", t.Operation);
  r->raw("arguments", t.Arguments);
  r->str("state", t.State);
  r->raw("result", t.Result);
  r->str("error_code", t.ErrorCode);
  r->str("error_message", t.ErrorMessage);
  r->str("trace_id", t.TraceID);
  r->boolean("stream", t.Stream);
  r->boolean("allow_input", t.AllowInput);
  r->str("pending_input", t.PendingInput);
  r->str("conversation", t.Conversation);
  r->time("created_at", t.CreatedAt);
  r->time("updated_at", t.UpdatedAt);
  if (r->err) return rt::Wrap("decode task", r->err);
  return t;
}

// Renders one character in single quotes for an error message, with control bytes escaped so that
// the message stays on one printable line. A tab becomes '\t' and byte 0x01 becomes '\x01'.
std::string quoteRune(std::string_view ch) {
  if (ch.size() == 1) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    switch (c) {
      case '\'':
        return "'\\''";
      case '\\':
        return "'\\\\'";
      case '\n':
        return "'\\n'";
      case '\r':
        return "'\\r'";
      case '\t':
        return "'\\t'";
      default:
        break;
    }
    if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
      return buf;
    }
    // A lone byte from 0x80 up is not a whole UTF-8 character, so the escape of the replacement
    // character stands in for it and the message remains valid text.
    if (c >= 0x80) return "'\\ufffd'";
  }
  return "'" + std::string(ch) + "'";
}

}  // namespace

const std::vector<std::string_view>& TaskStates() {
  static const std::vector<std::string_view> states = {
      TaskState::kQueued, TaskState::kWorking,  TaskState::kInputRequired, TaskState::kCompleted,
      TaskState::kFailed, TaskState::kCanceled, TaskState::kRejected};
  return states;
}

bool isTerminalState(std::string_view s) {
  return s == TaskState::kCompleted || s == TaskState::kFailed || s == TaskState::kCanceled ||
         s == TaskState::kRejected;
}

// Returns references to function-local statics, so the result stays valid after the call. A queued
// task has to pass through working, or input-required and then working, before it can complete.
// Working and input-required may alternate any number of times.
const std::vector<std::string_view>& taskTransitions(std::string_view from) {
  static const std::vector<std::string_view> queued = {
      TaskState::kWorking, TaskState::kInputRequired, TaskState::kCanceled, TaskState::kRejected};
  static const std::vector<std::string_view> working = {
      TaskState::kInputRequired, TaskState::kCompleted, TaskState::kFailed, TaskState::kCanceled};
  static const std::vector<std::string_view> input = {TaskState::kWorking, TaskState::kCanceled,
                                                      TaskState::kFailed};
  static const std::vector<std::string_view> none;
  if (from == TaskState::kQueued) return queued;
  if (from == TaskState::kWorking) return working;
  if (from == TaskState::kInputRequired) return input;
  return none;
}

// No state lists itself, so staying put is not a transition: working to working gives false.
// Callers that accept a repeated state must test for equality first, as stubTakesState does.
bool canTransition(std::string_view from, std::string_view to) {
  for (std::string_view s : taskTransitions(from)) {
    if (s == to) return true;
  }
  return false;
}

std::string MarshalTask(const Task& t) {
  objectWriter w;
  taskMembers(w, t);
  return w.done();
}

std::string MarshalTaskWithChunks(const TaskWithChunks& t) {
  objectWriter w;
  taskMembers(w, t.task);
  // With no chunks the member is left out instead of written as an empty list; ParseTaskWithChunks
  // reads both as no chunks.
  if (!t.Chunks.empty()) {
    w.key_("chunks");
    std::string& out = w.buffer();
    out.push_back('[');
    for (size_t i = 0; i < t.Chunks.size(); ++i) {
      // The array's commas are handled here because the outer writer only tracks commas between
      // members. Each chunk gets its own writer, giving for example
      // {"seq":1,"text":"a","last":false}; "last" is written even when false.
      if (i) out.push_back(',');
      objectWriter c;
      c.num("seq", t.Chunks[i].Seq).str("text", t.Chunks[i].Text).boolean("last", t.Chunks[i].Last);
      out += c.done();
    }
    out.push_back(']');
  }
  return w.done();
}

std::string MarshalTaskStub(const TaskStub& s) {
  objectWriter w;
  w.str("task_id", s.TaskID)
      .str("target", s.Target)
      .str("skill", s.Skill, true)
      .str("state", s.State)
      .raw("result", s.Result)
      .str("error_message", s.ErrorMessage, true)
      .str("notify_url", s.NotifyURL, true)
      .boolean("completed_sync", s.CompletedSync, true)
      .str("pending_input", s.PendingInput, true)
      .time("created_at", s.CreatedAt)
      .time("updated_at", s.UpdatedAt);
  return w.done();
}

std::string MarshalTaskHandle(const TaskHandle& h) {
  objectWriter w;
  w.str("task_id", h.TaskID)
      .str("state", h.State)
      .time("created_at", h.CreatedAt)
      .str("get_task", h.GetTask);
  w.str("note", h.Note, true);
  return w.done();
}

std::string MarshalTaskEvent(const taskEvent& e) {
  objectWriter w;
  w.str("task_id", e.TaskID)
      .str("caller", e.Caller)
      .str("state", e.State)
      .time("updated_at", e.UpdatedAt);
  w.str("error_code", e.ErrorCode, true).str("error_message", e.ErrorMessage, true);
  return w.done();
}

std::string MarshalTaskChunkEvent(const taskChunkEvent& e) {
  objectWriter w;
  w.str("task_id", e.TaskID).num("seq", e.Seq).str("text", e.Text).boolean("last", e.Last);
  return w.done();
}

rt::Result<Task> ParseTask(std::string_view json) {
  rt::Result<objectReader> r = readObject(json);
  if (!r) return rt::Wrap("decode task", r.error());
  return readTask(*r);
}

rt::Result<TaskWithChunks> ParseTaskWithChunks(std::string_view json) {
  rt::Result<objectReader> r = readObject(json);
  if (!r) return rt::Wrap("decode task", r.error());
  rt::Result<Task> t = readTask(*r);
  if (!t) return t.error();
  TaskWithChunks out{std::move(*t), {}};
  const rt::Member* chunks = r->find("chunks");
  if (!chunks || chunks->raw == "null") return out;
  // The chunks are parsed a second time, from the member's raw text, since objectReader handles
  // only flat members. Anything that does not come out as an array ends in the error below.
  nlohmann::json list = rt::ParseJson<nlohmann::json>(chunks->raw);
  if (!list.is_array()) return rt::NewError("decode task: member \"chunks\" is not a list");
  for (const nlohmann::json& c : list) {
    if (!c.is_object()) return rt::NewError("decode task: a chunk is not an object");
    TaskChunk chunk;
    auto seq = c.find("seq");
    auto text = c.find("text");
    auto last = c.find("last");
    // Each member may be absent or null, but a wrong kind fails the whole record. A "seq" of 1.0
    // is refused, because the JSON library holds it as a floating-point number.
    if ((seq != c.end() && !seq->is_null() && !seq->is_number_integer()) ||
        (text != c.end() && !text->is_null() && !text->is_string()) ||
        (last != c.end() && !last->is_null() && !last->is_boolean())) {
      return rt::NewError("decode task: a chunk member has the wrong kind");
    }
    // The kind is tested again because the check above also lets null through, and get() on a null
    // would throw; null keeps the default.
    if (seq != c.end() && seq->is_number_integer()) chunk.Seq = seq->get<int64_t>();
    if (text != c.end() && text->is_string()) chunk.Text = text->get<std::string>();
    if (last != c.end() && last->is_boolean()) chunk.Last = last->get<bool>();
    out.Chunks.push_back(std::move(chunk));
  }
  return out;
}

// GetTask starts as "task.get" in TaskHandle, so a handle without that member still names the call
// to use.
rt::Result<TaskHandle> ParseTaskHandle(std::string_view json) {
  rt::Result<objectReader> r = readObject(json);
  if (!r) return rt::Wrap("decode task handle", r.error());
  TaskHandle h;
  r->str("task_id", h.TaskID);
  r->str("state", h.State);
  r->time("created_at", h.CreatedAt);
  r->str("get_task", h.GetTask);
  r->str("note", h.Note);
  if (r->err) return rt::Wrap("decode task handle", r->err);
  return h;
}

rt::Result<taskEvent> ParseTaskEvent(std::string_view json) {
  rt::Result<objectReader> r = readObject(json);
  if (!r) return rt::Wrap("decode task event", r.error());
  taskEvent e;
  r->str("task_id", e.TaskID);
  r->str("caller", e.Caller);
  r->str("state", e.State);
  r->time("updated_at", e.UpdatedAt);
  r->str("error_code", e.ErrorCode);
  r->str("error_message", e.ErrorMessage);
  if (r->err) return rt::Wrap("decode task event", r->err);
  return e;
}

rt::Result<TaskStub> ParseTaskStub(std::string_view json) {
  rt::Result<objectReader> r = readObject(json);
  if (!r) return rt::Wrap("decode task stub", r.error());
  TaskStub s;
  r->str("task_id", s.TaskID);
  r->str("target", s.Target);
  r->str("skill", s.Skill);
  r->str("state", s.State);
  r->raw("result", s.Result);
  r->str("error_message", s.ErrorMessage);
  r->str("notify_url", s.NotifyURL);
  r->boolean("completed_sync", s.CompletedSync);
  r->str("pending_input", s.PendingInput);
  r->time("created_at", s.CreatedAt);
  r->time("updated_at", s.UpdatedAt);
  if (r->err) return rt::Wrap("decode task stub", r->err);
  return s;
}

rt::Error validateTaskID(std::string_view id) {
  std::string_view t = rt::TrimSpace(id);
  if (t.empty()) return rt::NewError("task id is required");
  // Measured in bytes after trimming. Accepted characters are all single-byte, so for a valid id
  // bytes and characters are the same count.
  if (t.size() > kMaxTaskIDBytes) return rt::NewError("task id is longer than 128 characters");
  for (size_t i = 0; i < t.size();) {
    char c = t[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == ':' || c == '/';
    if (!ok) {
      // Takes the whole UTF-8 character, so that a two-byte letter is quoted intact and not cut in
      // half. The minimum of 1 still shows the offending byte when no valid sequence starts there.
      // For "a.b" the message ends in '.'.
      const size_t n = std::max<size_t>(1, rt::ValidUTF8SequenceLength(t, i));
      return rt::NewError("task id contains a character not allowed in a subject token: " +
                          quoteRune(t.substr(i, n)));
    }
    ++i;
  }
  return {};
}

// Scans line by line and lets a later question overwrite an earlier one. The marker must fill the
// trimmed line: "[[INPUT_REQUIRED: Which city? ]]" yields "Which city?", while the same marker
// after other words on its line is ignored.
std::pair<std::string, bool> extractTaskInputRequest(std::string_view answer) {
  std::string found;
  bool any = false;
  size_t start = 0;
  for (;;) {
    size_t nl = answer.find('\n', start);
    std::string_view line = rt::TrimSpace(
        answer.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    // The length test, 17 + 2 = 19 bytes at least, keeps the subtraction below from wrapping
    // around.
    if (line.size() >= kInputOpen.size() + kInputClose.size() && line.starts_with(kInputOpen) &&
        line.ends_with(kInputClose)) {
      std::string_view q = rt::TrimSpace(
          line.substr(kInputOpen.size(), line.size() - kInputOpen.size() - kInputClose.size()));
      // A marker with a blank question is skipped and does not clear a question found earlier.
      if (!q.empty()) {
        found = std::string(q);
        any = true;
      }
    }
    if (nl == std::string_view::npos) break;
    // After a trailing newline start equals the answer's length, which substr still accepts; the
    // last pass then sees an empty line.
    start = nl + 1;
  }
  return {found, any};
}

// Text that does not parse, a value that is no object and a "text" of another kind all give an
// empty string, so callers cannot tell these from an empty answer.
std::string taskResultText(std::string_view result) {
  if (result.empty()) return {};
  nlohmann::json j = rt::ParseJson<nlohmann::json>(result);
  if (j.is_discarded() || !j.is_object()) return {};
  auto it = j.find("text");
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace bellwick::mesh
