// Headless agent history: views of the conversation streams taken under the
// store's lock, the entries parsed from them afterwards, the list (with its
// per-agent digests), the transcript and the resume prompt.
#include "session/headless_history.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "rt/json_depth.h"
#include "rt/unix_time.h"
#include "rt/utf8.h"
#include "session/conv_store.h"
#include "session/internal/flat_json.h"
#include "session/internal/strings.h"

namespace bellwick::session {

using nlohmann::json;

namespace {

constexpr std::string_view kSnapshotEventType = "run_content_snapshot";

// The length of the UTF-8 sequence at `i`; 1 for a byte that starts none.
size_t CharLen(std::string_view s, size_t i) {
  const size_t n = rt::ValidUTF8SequenceLength(s, i);
  // Counting an invalid byte as one character keeps the loops that step by this length moving; a
  // step of 0 would never end.
  return n == 0 ? 1 : n;
}

// The string member `key` of an entry element: its value, empty for null or
// a missing member; false for any other type.
bool EntryField(const json& element, const char* key, std::string& out) {
  auto it = element.find(key);
  // `out` is left untouched here, so the "empty" result relies on the caller passing a fresh
  // string.
  if (it == element.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// ---- Entries ------------------------------------------------------------------------

bool transcriptKindIs(std::string_view kind, std::string_view want) {
  // Trims `kind` but not `want`, so callers pass `want` without surrounding space. " User "
  // matches "user".
  kind = internal::TrimView(kind);
  if (kind.size() != want.size()) return false;
  for (size_t i = 0; i < kind.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold
    // for bytes above 127.
    const auto a = static_cast<unsigned char>(kind[i]);
    const auto b = static_cast<unsigned char>(want[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

// Keeps "no entries" apart from "not a transcript": blank text and "[]" give an empty vector,
// while a non-array, an element that is neither object nor null, or a member of the wrong type
// gives nullopt for the whole text.
std::optional<std::vector<headlessTranscriptEntry>> parseTranscriptEntries(std::string_view text) {
  text = internal::TrimView(text);
  std::vector<headlessTranscriptEntry> out;
  if (text.empty() || text == "[]") return out;
  json doc = rt::ParseJson<json>(text);
  if (!doc.is_array()) return std::nullopt;
  out.reserve(doc.size());
  for (const json& element : doc) {
    headlessTranscriptEntry e;
    if (element.is_object()) {
      if (!EntryField(element, "id", e.ID) || !EntryField(element, "kind", e.Kind) ||
          !EntryField(element, "text", e.Text))
        return std::nullopt;
    } else if (!element.is_null()) {
      return std::nullopt;
    }
    // A null element still adds an entry with empty fields, so the result has as many entries as
    // the array: [null,{}] gives two.
    out.push_back(std::move(e));
  }
  return out;
}

// Folds the nullopt case into an empty list, so one malformed element leaves the whole text
// without entries, not just itself.
std::vector<headlessTranscriptEntry> headlessParseEntries(std::string_view text) {
  std::optional<std::vector<headlessTranscriptEntry>> entries = parseTranscriptEntries(text);
  if (!entries) return {};
  return std::move(*entries);
}

// Splits by scanning instead of building a document, so members that headlessTranscriptEntry
// lacks, member order and number spelling survive. Element types are not checked: [1,2] gives two
// elements here but nullopt from parseTranscriptEntries.
std::optional<std::vector<std::string>> rawTranscriptElements(std::string_view text) {
  text = internal::TrimView(text);
  std::vector<std::string> out;
  if (text.empty() || text == "[]") return out;
  // Validating first lets the scan below rely on closed strings and balanced brackets; it has no
  // error handling of its own.
  if (text.front() != '[' || !json::accept(text)) return std::nullopt;
  // The text is a valid array: split it into its elements at the commas of
  // depth 1, dropping white space outside strings on the way.
  size_t i = 1;
  // Counts from inside the outer array, whose '[' is already passed, so that array's own commas
  // and closing bracket are met at 0.
  int depth = 0;
  std::string current;
  bool any = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Strings are copied whole, so commas, brackets and spaces inside them neither split an
    // element nor change the depth.
    if (c == '"') {
      const size_t start = i++;
      for (; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      current.append(text.substr(start, i - start + 1));
      any = true;
      continue;
    }
    if (internal::flatjson::IsSpace(c)) continue;
    // Tested before the depth changes, so the outer ']' ends the scan while a nested one only
    // lowers the depth. [1, {"a":[2, 3]}] gives 1 and {"a":[2,3]}.
    if (depth == 0 && (c == ',' || c == ']')) {
      // `any` is still false for an array holding nothing but white space, such as "[ ]", which
      // therefore adds no empty element.
      if (any) out.push_back(std::move(current));
      current.clear();
      any = false;
      if (c == ']') break;
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    current.push_back(c);
    any = true;
  }
  return out;
}

// ---- Summaries and paging -------------------------------------------------------

std::string headlessTitleOf(std::string_view text) {
  // Trimming comes before the cut at the newline; otherwise text starting with a blank line would
  // give an empty title.
  text = internal::TrimView(text);
  if (size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(rt::UTF8Prefix(text, kHeadlessTitleBytes));
}

// The first user entry decides, even if its text is blank and the title comes out empty. Digest
// applies the same rule per run, which keeps the list's title and the transcript's title alike.
std::string headlessConversationTitle(const std::vector<headlessTranscriptEntry>& entries) {
  for (const headlessTranscriptEntry& e : entries)
    if (transcriptKindIs(e.Kind, "user")) return headlessTitleOf(e.Text);
  return {};
}

// Returns a half-open index range, {0, 0} when the page starts past the end. With 45 items and an
// allowed size of 20, page 3 starts at 40 and gives {40, 45}.
std::pair<size_t, size_t> headlessPageBounds(int32_t page, int32_t pageSize, size_t total) {
  int32_t size = pageSize;
  if (size < 1) size = kHeadlessDefaultPageSize;
  if (size > kHeadlessMaxPageSize) size = kHeadlessMaxPageSize;
  if (page < 1) page = 1;
  // (page - 1) * size, wrapping like 32-bit signed arithmetic.
  const auto wrapped = static_cast<uint32_t>((static_cast<int64_t>(page) - 1) * size);
  const auto start = static_cast<int32_t>(wrapped);
  if (start < 0 || static_cast<size_t>(start) >= total) return {0, 0};
  const size_t begin = static_cast<size_t>(start);
  return {begin, std::min(total, begin + static_cast<size_t>(size))};
}

// ---- Resume prompt -------------------------------------------------------------------

std::vector<headlessTurn> headlessTurnsFromEntries(
    const std::vector<headlessTranscriptEntry>& entries) {
  std::vector<headlessTurn> turns;
  for (const headlessTranscriptEntry& e : entries) {
    const std::string_view text = internal::TrimView(e.Text);
    if (transcriptKindIs(e.Kind, "user") || transcriptKindIs(e.Kind, "assistant")) {
      // A skipped entry opens no turn, so tool calls after it go by the last turn that was kept.
      if (text.empty() || e.ID.find(":err:") != std::string::npos) continue;
      turns.push_back(headlessTurn{
          transcriptKindIs(e.Kind, "user") ? "user" : "assistant", std::string(text), {}});
    } else if (transcriptKindIs(e.Kind, "tool_call")) {
      // A tool call is dropped when no turn exists yet or the last one is the user's.
      if (!text.empty() && !turns.empty() && turns.back().Kind == "assistant")
        turns.back().Tools.emplace_back(text);
    }
  }
  return turns;
}

// Names at most three tools and counts the rest: five tools a to e give "[tools used: a; b; c; +2
// more]".
std::string headlessToolsLine(const std::vector<std::string>& tools) {
  std::string out = "[tools used: ";
  for (size_t i = 0; i < tools.size() && i < 3; ++i) {
    if (i > 0) out += "; ";
    out += tools[i];
  }
  if (tools.size() > 3) {
    // Large enough for any 64-bit count: 3 characters before it, up to 20 digits, 5 after it and
    // the terminator make 29.
    char more[32];
    std::snprintf(more, sizeof more, "; +%zu more", tools.size() - 3);
    out += more;
  }
  out += "]";
  return out;
}

std::string headlessTurnLine(const headlessTurn& turn) {
  std::string out;
  // The 4 covers ": " and the closing blank line; a tools line may still make the string grow.
  out.reserve(turn.Kind.size() + turn.Text.size() + 4);
  out.append(turn.Kind).append(": ").append(turn.Text);
  if (!turn.Tools.empty()) out.append("\n").append(headlessToolsLine(turn.Tools));
  out.append("\n\n");
  return out;
}

namespace {

// The length varies with the digits of `n` and with the ellipses, which take three bytes each in
// UTF-8. headlessTrimmedTurnLine therefore measures a real marker instead of assuming a size.
std::string TrimMarker(size_t n) {
  return "[\u2026trimmed " + std::to_string(n) + " characters\u2026]";
}

}  // namespace

// Returns views into `text`, which must outlive them. They never overlap and together hold at most
// `budget` bytes, cut between characters. With budget 10 and a long text of three-byte characters,
// the head takes 6 bytes and the tail 3, as a further character would not fit.
std::pair<std::string_view, std::string_view> splitRunesByBytes(std::string_view text, int budget) {
  // Must precede the cast to size_t, which would turn a negative budget into a huge limit.
  if (budget < 1) return {};
  const auto limit = static_cast<size_t>(budget);
  // The head gets up to 60 percent. What it leaves unused goes to the tail, whose check counts the
  // head's actual bytes against the full limit.
  const auto headBudget = static_cast<size_t>(static_cast<double>(budget) * 0.6);
  size_t head = 0;
  while (head < text.size()) {
    const size_t n = CharLen(text, head);
    if (head + n > headBudget) break;
    head += n;
  }
  // The character starts from the head's end on, so the tail can be grown
  // from the end one whole character at a time.
  std::vector<size_t> starts;
  // Starting at the head's end keeps the tail from reaching back into the head. If the head took
  // the whole text, the list is empty and so is the tail.
  for (size_t i = head; i < text.size(); i += CharLen(text, i)) starts.push_back(i);
  size_t tail = text.size();
  for (size_t k = starts.size(); k-- > 0;) {
    const size_t bytes = text.size() - starts[k];
    if (head + bytes > limit) break;
    tail = starts[k];
  }
  return {text.substr(0, head), text.substr(tail)};
}

// Builds a line of at most `limit` bytes from both ends of the turn's text, with the marker
// between them. The tools line is left out. Gives nullopt when the limit leaves no room for a
// character at each end.
std::optional<std::string> headlessTrimmedTurnLine(const headlessTurn& turn, int limit) {
  const size_t total = rt::RuneCount(turn.Text);
  // The 6 counts ": ", the newline after the head, the one after the marker and the final two. The
  // marker is sized for the total count, which has at least as many digits as the count finally
  // printed, so the line cannot outgrow `limit`.
  const int64_t overhead = static_cast<int64_t>(turn.Kind.size() + TrimMarker(total).size()) + 6;
  if (overhead >= limit) return std::nullopt;
  auto [head, tail] = splitRunesByBytes(turn.Text, static_cast<int>(limit - overhead));
  if (head.empty() || tail.empty()) return std::nullopt;
  // Counted in characters to match the marker's wording, whereas the limits above are in bytes.
  const size_t left = total - rt::RuneCount(head) - rt::RuneCount(tail);
  std::string out;
  out.reserve(static_cast<size_t>(limit));
  out.append(turn.Kind).append(": ").append(head).append("\n");
  out.append(TrimMarker(left)).append("\n").append(tail).append("\n\n");
  return out;
}

// Spends the byte budget from the newest turn backwards, so older turns are the ones lost. The
// budget covers turn lines only; the fixed texts and the new prompt come on top.
std::string renderHeadlessResumePrompt(const std::vector<headlessTurn>& turns,
                                       std::string_view prompt) {
  // The comparison guards the unsigned subtraction, which would wrap to a huge index for a short
  // history.
  const size_t from = turns.size() > kHeadlessResumeTurns ? turns.size() - kHeadlessResumeTurns : 0;
  int64_t remaining = kHeadlessResumeBudget;
  bool trimmedUsed = false;
  std::vector<std::string> taken;  // newest first
  // The test reads `i` before the decrement, so the loop handles `from` itself and stops without
  // wrapping when `from` is 0.
  for (size_t i = turns.size(); i-- > from;) {
    std::string line = headlessTurnLine(turns[i]);
    if (static_cast<int64_t>(line.size()) <= remaining) {
      remaining -= static_cast<int64_t>(line.size());
      taken.push_back(std::move(line));
      continue;
    }
    // One turn may be trimmed per prompt. Stopping at the next that does not fit, rather than
    // skipping it, keeps the turns taken a run without gaps.
    if (trimmedUsed) break;
    // Half of what remains is offered, so older turns can still follow whole. With 1000 bytes left
    // and a line of 3000, the cut takes at most 500 and leaves at least 500.
    std::optional<std::string> cut =
        headlessTrimmedTurnLine(turns[i], static_cast<int>(remaining / 2));
    if (!cut) break;
    trimmedUsed = true;
    remaining -= static_cast<int64_t>(cut->size());
    taken.push_back(std::move(*cut));
  }
  std::string out;
  out.append(kHeadlessResumeIntro).append(kHeadlessResumeTranscript);
  // `taken` is newest first, so walking it backwards puts the transcript in reading order.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) out.append(*it);
  out.append(kHeadlessResumeNewMessage).append(internal::TrimView(prompt));
  return out;
}

// ---- Views of the store ------------------------------------------------------------

namespace {

// What one run's entries text is read from: the stream's latest snapshot
// when it holds the run with a non-blank text, else the run's buffered
// snapshot events (the latest whose "entries_json" is a string).
struct runView {
  std::string runID;
  std::vector<ConversationEventPtr> events;  // oldest first
  bool fromSnapshot = false;
  uint64_t generation = 0;                          // of the latest snapshot, when fromSnapshot
  std::shared_ptr<const std::string> snapshotText;  // null when a digest of it is at hand

  // What the text is made from: an unchanged key means an unchanged text.
  struct Key {
    bool fromSnapshot = false;
    uint64_t generation = 0;
    int64_t lastEventSeq = 0;
    size_t events = 0;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // A snapshot run is identified by its generation alone, as its events are cleared. Otherwise the
  // last sequence number and the count together show both additions and evictions: events 4, 7, 9
  // give 9 and 3, and losing event 4 gives 9 and 2.
  Key key() const {
    if (fromSnapshot) return Key{true, generation, 0, 0};
    return Key{false, 0, events.empty() ? 0 : events.back()->Seq, events.size()};
  }
};

// One conversation as the history answers see it, with the stream state it was taken from.
struct headlessConversationData {
  std::string conversationID;
  std::string streamEpoch;
  // In order of first appearance among the buffered snapshot events; the latest snapshot's run
  // comes last if no event named it. Titles and the joined transcript depend on this order.
  std::vector<runView> runs;
  WallTime createdAt{};
  WallTime updatedAt{};
  int64_t lastSeq = 0;
  int64_t evictedThroughSeq = 0;
  uint64_t snapshotGeneration = 0;
};

// What the list needs of one run's entries.
struct runDigest {
  int64_t count = 0;
  bool hasUser = false;
  std::string title;  // of the run's first user entry
};

struct digestedRun {
  std::string runID;
  runView::Key key;
  runDigest digest;
};

// The digests of one conversation and the stream state they were made from.
struct digestedConversation {
  std::string streamEpoch;
  int64_t lastSeq = 0;
  int64_t evictedThroughSeq = 0;
  uint64_t snapshotGeneration = 0;
  std::vector<digestedRun> runs;  // in run order
  // The summary: entries of all runs, the first run's title that has a user entry.
  int64_t count = 0;
  bool hasTitle = false;
  std::string title;

  // A difference in any of the four makes the listing take a new view. updatedAt is not compared,
  // because the listing reads it from the stream each time.
  bool sameStream(const conversationStream& st) const {
    return streamEpoch == st.streamEpoch && lastSeq == st.lastSeq &&
           evictedThroughSeq == st.evictedThroughSeq && snapshotGeneration == st.snapshotGeneration;
  }
  // The key must match as well as the run, so a digest of older text is not found. The pointer
  // leads into `runs` and is valid only as long as this object.
  const runDigest* find(const std::string& runID, const runView::Key& key) const {
    for (const digestedRun& r : runs)
      if (r.runID == runID && r.key == key) return &r.digest;
    return nullptr;
  }
};

using digestTable = std::unordered_map<std::string, std::shared_ptr<const digestedConversation>>;

// Uses the oldest event still buffered, so the answer can move forward once that event is evicted.
// An empty buffer falls back to the update time.
WallTime CreatedAt(const conversationStream& st) {
  return st.events.empty() ? st.updatedAt : st.events.front()->ReceivedAt;
}

// Under the store's lock. `known`: digests at hand, whose snapshot texts
// need no copy.
headlessConversationData headlessDataLocked(const conversationStream& st,
                                            const digestedConversation* known) {
  headlessConversationData d;
  d.conversationID = st.conversationID;
  d.streamEpoch = st.streamEpoch;
  d.createdAt = CreatedAt(st);
  d.updatedAt = st.updatedAt;
  d.lastSeq = st.lastSeq;
  d.evictedThroughSeq = st.evictedThroughSeq;
  d.snapshotGeneration = st.snapshotGeneration;
  // The returned reference points into d.runs and may dangle after the next call that adds a run,
  // so finish with one before asking for another.
  auto runOf = [&d](const std::string& runID) -> runView& {
    for (runView& r : d.runs)
      if (r.runID == runID) return r;
    d.runs.push_back(runView{runID, {}, false, 0, nullptr});
    return d.runs.back();
  };
  for (const ConversationEventPtr& ev : st.events)
    if (ev->Type == kSnapshotEventType) runOf(ev->RunID).events.push_back(ev);
  // A snapshot with blank entries still registers its run but leaves the buffered events as the
  // source of its text.
  if (st.latestSnapshot && !st.latestSnapshot->RunID.empty()) {
    runView& r = runOf(st.latestSnapshot->RunID);
    if (!internal::TrimView(st.latestSnapshot->EntriesJSON).empty()) {
      // Both fields must be set before the key() call below, which reads them to identify this
      // snapshot.
      r.fromSnapshot = true;
      r.generation = st.snapshotGeneration;
      r.events.clear();
      // The text is copied only when no digest matches, which keeps large copies out of the lock.
      // With `known` null, as for a single conversation, it is always copied.
      if (!known || !known->find(r.runID, r.key()))
        r.snapshotText = std::make_shared<const std::string>(st.latestSnapshot->EntriesJSON);
    }
  }
  return d;
}

// The run's entries text (outside the lock).
std::string RunText(const runView& r) {
  // A null text reads as empty, so a caller that passed `known` must look up the digest first
  // rather than parse this run.
  if (r.fromSnapshot) return r.snapshotText ? *r.snapshotText : std::string();
  // Goes from newest to oldest past payloads that are not objects or lack a string "entries_json".
  // An empty string does count as found and ends the search.
  for (auto it = r.events.rbegin(); it != r.events.rend(); ++it) {
    json payload = rt::ParseJson<json>((*it)->PayloadJSON);
    if (!payload.is_object()) continue;
    auto entries = payload.find("entries_json");
    if (entries != payload.end() && entries->is_string()) return entries->get<std::string>();
  }
  return {};
}

runDigest Digest(const runView& r) {
  runDigest d;
  const std::vector<headlessTranscriptEntry> entries = headlessParseEntries(RunText(r));
  // Counts entries of all kinds, while the title search below stops at the first user entry.
  d.count = static_cast<int64_t>(entries.size());
  for (const headlessTranscriptEntry& e : entries) {
    if (transcriptKindIs(e.Kind, "user")) {
      d.hasUser = true;
      d.title = headlessTitleOf(e.Text);
      break;
    }
  }
  return d;
}

std::vector<headlessTranscriptEntry> ParsedEntries(const headlessConversationData& d) {
  std::vector<headlessTranscriptEntry> all;
  for (const runView& r : d.runs) {
    std::vector<headlessTranscriptEntry> entries = headlessParseEntries(RunText(r));
    all.insert(all.end(), std::make_move_iterator(entries.begin()),
               std::make_move_iterator(entries.end()));
  }
  return all;
}

int32_t ClampCount(int64_t n) {
  // Caps the upper end only: 3000000000 becomes 2147483647.
  return static_cast<int32_t>(std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
}

void FillSummary(v2::ConversationSummary* s, const std::string& conversationID,
                 const std::string& title, WallTime updatedAt, int64_t count) {
  s->set_id(conversationID);
  s->set_title(title);
  s->set_updated_at(rt::UnixSeconds(updatedAt));
  s->set_message_count(ClampCount(count));
}

}  // namespace

// The per-agent digests of the list. The tables are immutable once published
// (a listing reads one without a lock and publishes a new one), so a lookup
// under the store's lock takes no other lock.
class headlessHistoryCache {
 public:
  // The shared pointer keeps the table alive for its reader after a later Put replaces it. Null
  // means that nothing is held for the agent.
  std::shared_ptr<const digestTable> Get(const std::string& agent) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = agents_.find(agent);
    return it == agents_.end() ? nullptr : it->second;
  }
  void Put(const std::string& agent, std::shared_ptr<const digestTable> table) {
    std::lock_guard<std::mutex> lock(mu_);
    // An agent without conversations loses its map entry instead of keeping an empty table.
    if (!table || table->empty()) {
      agents_.erase(agent);
    } else {
      agents_[agent] = std::move(table);
    }
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const digestTable>> agents_;
};

HeadlessHistory::HeadlessHistory(std::shared_ptr<conversationStreamStore> store)
    : store_(std::move(store)), cache_(std::make_shared<headlessHistoryCache>()) {}

HeadlessHistory::~HeadlessHistory() = default;

// Works in three steps: collect an item per stream under the lock, digest the changed ones outside
// it, then sort and cut out the page. Parsing stays out of the lock, so its cost does not hold up
// other users of the store.
v2::HistoryListResponse HeadlessHistory::HeadlessConversationList(std::string_view agent_id,
                                                                  int32_t page, int32_t page_size) {
  v2::HistoryListResponse out;
  const std::string agent = internal::Trim(agent_id);
  if (agent.empty()) return out;
  // Held for the whole call, because item IDs and the `before` pointers lead into this table even
  // if another listing publishes a newer one.
  const std::shared_ptr<const digestTable> known = cache_->Get(agent);
  const std::string prefix = agentScopedKey(agent, "");

  // One per stream of the agent: its digests when nothing changed since the
  // last listing, else a view to digest. Kept small, as it is made under
  // the store's lock.
  struct item {
    std::string_view conversationID;  // into `known` or into `view`
    WallTime createdAt{};
    WallTime updatedAt{};
    std::shared_ptr<const digestedConversation> digests;
    // On the heap so that `conversationID` can point into it: the address stays the same when
    // `items` grows and moves its elements. Null marks an item whose digests are current.
    std::unique_ptr<headlessConversationData> view;
  };
  std::vector<item> items;
  items.reserve(known ? known->size() + 16 : 64);
  store_->WithLock([&](conversationStreamStore& s) {
    // The streams are ordered by key, so those sharing the agent's prefix lie side by side, and
    // the walk ends at the first key without it.
    for (auto it = s.streams.lower_bound(prefix);
         it != s.streams.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      const conversationStream& st = it->second;
      if (st.agentID != agent) continue;
      item& x = items.emplace_back();
      x.createdAt = CreatedAt(st);
      x.updatedAt = st.updatedAt;
      const digestedConversation* before = nullptr;
      if (known) {
        if (auto k = known->find(st.conversationID); k != known->end()) {
          if (k->second->sameStream(st)) {
            x.conversationID = k->first;
            x.digests = k->second;
            continue;
          }
          // Run keys do not hold the epoch, so digests from another epoch must be ruled out here;
          // their numbers could match by chance.
          if (k->second->streamEpoch == st.streamEpoch) before = k->second.get();
        }
      }
      x.view = std::make_unique<headlessConversationData>(headlessDataLocked(st, before));
      x.conversationID = x.view->conversationID;
    }
  });

  // Outside the lock: digest what changed, then summarise.
  bool changed = !known || known->size() != items.size();
  for (item& x : items) {
    if (!x.view) continue;
    changed = true;
    // Must pick the same digests as the step under the lock. That step left the snapshot text out
    // wherever it found a digest; missing the digest here would parse an empty text and record 0
    // entries.
    const digestedConversation* before = nullptr;
    if (known) {
      if (auto k = known->find(x.view->conversationID);
          k != known->end() && k->second->streamEpoch == x.view->streamEpoch)
        before = k->second.get();
    }
    auto fresh = std::make_shared<digestedConversation>();
    fresh->streamEpoch = x.view->streamEpoch;
    fresh->lastSeq = x.view->lastSeq;
    fresh->evictedThroughSeq = x.view->evictedThroughSeq;
    fresh->snapshotGeneration = x.view->snapshotGeneration;
    for (const runView& r : x.view->runs) {
      const runView::Key key = r.key();
      // Reuse goes run by run, so a long conversation with one changed run parses just that run.
      const runDigest* had = before ? before->find(r.runID, key) : nullptr;
      fresh->runs.push_back(digestedRun{r.runID, key, had ? *had : Digest(r)});
    }
    for (const digestedRun& r : fresh->runs) {
      fresh->count += r.digest.count;
      // Tests the flag, not the title: a first user entry with blank text settles on an empty
      // title, and later runs do not replace it.
      if (!fresh->hasTitle && r.digest.hasUser) {
        fresh->hasTitle = true;
        fresh->title = r.digest.title;
      }
    }
    x.digests = std::move(fresh);
  }
  // The new table is built from the current items alone, so vanished conversations drop out, while
  // unchanged digests are shared with the old table.
  if (changed) {
    auto table = std::make_shared<digestTable>();
    table->reserve(items.size());
    for (const item& x : items) table->emplace(std::string(x.conversationID), x.digests);
    cache_->Put(agent, std::move(table));
  }

  // Holds pointers into `items`, which must not grow from here on. Conversations without entries
  // stay in the cache but are neither listed nor counted in the total.
  std::vector<const item*> listed;
  listed.reserve(items.size());
  for (const item& x : items)
    if (x.digests->count > 0) listed.push_back(&x);
  // Newest first; the ID settles equal times, so that successive pages are cut from the same
  // order.
  std::sort(listed.begin(), listed.end(), [](const item* a, const item* b) {
    const int64_t ta = rt::UnixSeconds(a->updatedAt), tb = rt::UnixSeconds(b->updatedAt);
    if (ta != tb) return ta > tb;
    if (a->updatedAt != b->updatedAt) return a->updatedAt > b->updatedAt;
    return a->conversationID < b->conversationID;
  });
  const auto [begin, end] = headlessPageBounds(page, page_size, listed.size());
  for (size_t i = begin; i < end; ++i) {
    const item& x = *listed[i];
    v2::ConversationSummary* c = out.add_conversations();
    FillSummary(c, std::string(x.conversationID), x.digests->title, x.updatedAt, x.digests->count);
    c->set_created_at(rt::UnixSeconds(x.createdAt));
  }
  // The total covers the whole list, so a page past the end is empty but still reports it.
  out.set_total_count(ClampCount(static_cast<int64_t>(listed.size())));
  return out;
}

namespace {

// The view of one conversation of the agent, when there is one.
std::optional<headlessConversationData> OneConversation(conversationStreamStore& store,
                                                        const std::string& agent,
                                                        const std::string& conv) {
  if (agent.empty() || conv.empty()) return std::nullopt;
  return store.WithLock([&](conversationStreamStore& s) -> std::optional<headlessConversationData> {
    const conversationStream* st = s.findStreamLocked(agent, conv);
    if (!st || st->agentID != agent) return std::nullopt;
    // Passing no digests makes the view carry its snapshot text, which the callers read after the
    // lock is released.
    return headlessDataLocked(*st, nullptr);
  });
}

}  // namespace

// Reads each run's text twice: the raw elements become the messages, and the parsed entries supply
// the title and the summary's count. The two can differ: [{"id":5}] gives one raw element and no
// parsed entry.
v2::HistoryGetResponse HeadlessHistory::HeadlessConversationGet(std::string_view agent_id,
                                                                std::string_view conversation_id,
                                                                int32_t max_messages) {
  v2::HistoryGetResponse out;
  const std::string agent = internal::Trim(agent_id);
  const std::string conv = internal::Trim(conversation_id);
  // Set before the lookup, so an answer for an unknown conversation still names the trimmed ID.
  out.set_conversation_id(conv);
  std::optional<headlessConversationData> view = OneConversation(*store_, agent, conv);
  if (!view) return out;

  std::vector<std::string> raw;
  std::vector<headlessTranscriptEntry> parsed;
  for (const runView& r : view->runs) {
    const std::string text = RunText(r);
    if (std::optional<std::vector<std::string>> elements = rawTranscriptElements(text))
      raw.insert(raw.end(), std::make_move_iterator(elements->begin()),
                 std::make_move_iterator(elements->end()));
    std::vector<headlessTranscriptEntry> entries = headlessParseEntries(text);
    parsed.insert(parsed.end(), std::make_move_iterator(entries.begin()),
                  std::make_move_iterator(entries.end()));
  }
  if (raw.empty()) return out;
  size_t from = 0;
  // Keeps the newest messages: 10 elements with a maximum of 3 start at index 7. Zero or a
  // negative maximum keeps all.
  if (max_messages > 0 && static_cast<size_t>(max_messages) < raw.size())
    from = raw.size() - static_cast<size_t>(max_messages);

  std::string messages = "[";
  for (size_t i = from; i < raw.size(); ++i) {
    if (i > from) messages += ',';
    messages += raw[i];
  }
  messages += ']';
  // Both counts below describe the messages returned after the cut; the summary's count covers the
  // parsed entries of the whole conversation.
  const int32_t kept = ClampCount(static_cast<int64_t>(raw.size() - from));
  out.set_messages_json(std::move(messages));
  out.set_total_message_count(kept);
  out.set_returned_message_count(kept);
  FillSummary(out.mutable_conversation(), view->conversationID, headlessConversationTitle(parsed),
              view->updatedAt, static_cast<int64_t>(parsed.size()));
  return out;
}

// Without a conversation, or with one that yields no turns, the prompt comes back exactly as
// given; it is trimmed only when a transcript is put before it.
std::string HeadlessHistory::HeadlessResumePrompt(std::string_view agent_id,
                                                  std::string_view conversation_id,
                                                  std::string_view prompt) {
  const std::string agent = internal::Trim(agent_id);
  const std::string conv = internal::Trim(conversation_id);
  std::optional<headlessConversationData> view = OneConversation(*store_, agent, conv);
  if (!view) return std::string(prompt);
  const std::vector<headlessTurn> turns = headlessTurnsFromEntries(ParsedEntries(*view));
  if (turns.empty()) return std::string(prompt);
  return renderHeadlessResumePrompt(turns, prompt);
}

}  // namespace bellwick::session
