// History of headless agents, answered by the gateway: an agent whose session
// announced "tervald" keeps no history of its own, so its conversation list,
// its transcripts and the resume prompt of a continued conversation are made
// from the content snapshots the conversation stream store holds (the
// "run_content_snapshot" events of its streams and each stream's latest
// snapshot).
//
//   if (manager->SupportsCapability(agent, session::kCapabilityTervald)) {
//     session::HeadlessHistory& history = manager->HeadlessHistory();
//     v2::HistoryListResponse list = history.HeadlessConversationList(agent, page, size);
//     v2::HistoryGetResponse get = history.HeadlessConversationGet(agent, conv, maxMessages);
//     std::string prompt = history.HeadlessResumePrompt(agent, conv, newPrompt);
//   }
//
// Nothing here fails: unknown conversations and unparsable snapshots give
// empty or partial answers. The store's lock is held only while a view of
// each conversation is taken (shared pointers to its immutable snapshot
// events, the latest snapshot's text); parsing, sorting, paging, encoding and
// rendering run after it is released, on the caller's thread. These calls
// parse JSON and can take a while for a large conversation: coroutines run
// them through rt::Offload.
//
// The list keeps, per agent, a digest of each run it has parsed (entry
// count and title), keyed by what the digest was made from: a buffered
// snapshot event (immutable, numbered within its stream's epoch) or the
// stream's latest snapshot (its generation). A listing therefore parses only
// the snapshots that changed since the previous one; a stream whose events
// and latest snapshot are unchanged is not even scanned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"

namespace bellwick::session {

namespace v2 = ::bellwick::gateway::v2;

class conversationStreamStore;
class headlessHistoryCache;

// The family: answers from the chat family's store, with the per-agent
// digests of what the list has parsed. One per Manager.
class HeadlessHistory {
 public:
  explicit HeadlessHistory(std::shared_ptr<conversationStreamStore> store);
  ~HeadlessHistory();
  HeadlessHistory(const HeadlessHistory&) = delete;
  HeadlessHistory& operator=(const HeadlessHistory&) = delete;

  // The store's lock is held only while views are taken; the parsing runs on
  // the calling thread afterwards.
  v2::HistoryListResponse HeadlessConversationList(std::string_view agent_id, int32_t page,
                                                   int32_t page_size);
  v2::HistoryGetResponse HeadlessConversationGet(std::string_view agent_id,
                                                 std::string_view conversation_id,
                                                 int32_t max_messages);
  // The prompt with the conversation's transcript in front; the prompt
  // unchanged when the conversation has no usable turns.
  std::string HeadlessResumePrompt(std::string_view agent_id, std::string_view conversation_id,
                                   std::string_view prompt);

 private:
  const std::shared_ptr<conversationStreamStore> store_;
  const std::shared_ptr<headlessHistoryCache> cache_;
};

// Limits of the title and of the resume prompt.
inline constexpr size_t kHeadlessTitleBytes = 96;
inline constexpr size_t kHeadlessResumeTurns = 16;
inline constexpr int kHeadlessResumeBudget = 24576;
// Paging of the list.
inline constexpr int32_t kHeadlessDefaultPageSize = 80;
inline constexpr int32_t kHeadlessMaxPageSize = 200;

inline constexpr std::string_view kHeadlessResumeIntro =
    "You are continuing an existing conversation with the same requester. ";
inline constexpr std::string_view kHeadlessResumeTranscript =
    "The transcript of the conversation so far:\n\n";
inline constexpr std::string_view kHeadlessResumeNewMessage = "The requester's new message: ";

// One element of a snapshot's entries array (other members are ignored).
struct headlessTranscriptEntry {
  std::string ID;
  std::string Kind;
  std::string Text;

  friend bool operator==(const headlessTranscriptEntry&, const headlessTranscriptEntry&) = default;
};

// One turn of a resumed conversation.
struct headlessTurn {
  std::string Kind;  // "user" or "assistant"
  std::string Text;
  std::vector<std::string> Tools;

  friend bool operator==(const headlessTurn&, const headlessTurn&) = default;
};

// ---- Entries -----------------------------------------------------------------------

// The entries of an array text; nothing for a text that is not a JSON array
// whose elements are objects (or null) with string (or null) "id", "kind"
// and "text". Blank and "[]" give an empty list.
std::optional<std::vector<headlessTranscriptEntry>> parseTranscriptEntries(std::string_view text);
// The same with every failure as no entries.
std::vector<headlessTranscriptEntry> headlessParseEntries(std::string_view text);
// The elements of an array text, each as written but without insignificant
// white space; nothing when the text is not a JSON array. Blank and "[]" give
// an empty list.
std::optional<std::vector<std::string>> rawTranscriptElements(std::string_view text);

// Whether the kind, trimmed, equals `want` ignoring ASCII case.
bool transcriptKindIs(std::string_view kind, std::string_view want);

// ---- Summaries and paging --------------------------------------------------------

// The title: the first user entry's trimmed text up to its first line feed,
// cut to 96 bytes at a character boundary; empty when there is no user entry.
std::string headlessConversationTitle(const std::vector<headlessTranscriptEntry>& entries);
// The title of one text, as above.
std::string headlessTitleOf(std::string_view text);

// The page [start, end) of `total` summaries; empty (start == end) when the
// page starts beyond the end or, computed in 32-bit signed arithmetic, before
// it. Page below 1 means 1, size below 1 means 80, above 200 means 200.
std::pair<size_t, size_t> headlessPageBounds(int32_t page, int32_t pageSize, size_t total);

// ---- Resume prompt -------------------------------------------------------------------

std::vector<headlessTurn> headlessTurnsFromEntries(
    const std::vector<headlessTranscriptEntry>& entries);
// The prompt with the transcript of `turns` (at least one) in front.
std::string renderHeadlessResumePrompt(const std::vector<headlessTurn>& turns,
                                       std::string_view prompt);
// "kind: text", the tools line when there are tools, and "\n\n".
std::string headlessTurnLine(const headlessTurn& turn);
// "[tools used: a; b; c; +N more]".
std::string headlessToolsLine(const std::vector<std::string>& tools);
// The turn cut to `limit` bytes around a "[…trimmed N characters…]" marker;
// nothing when no such line can be made.
std::optional<std::string> headlessTrimmedTurnLine(const headlessTurn& turn, int limit);
// A head (about 60 % of the budget) and a tail of whole characters of `text`
// that together fit `budget` bytes.
std::pair<std::string_view, std::string_view> splitRunesByBytes(std::string_view text, int budget);

}  // namespace bellwick::session
