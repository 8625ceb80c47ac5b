/*
 * Fits a message list to a token budget in up to two passes over a copy held in the result. The
 * first pass replaces old tool results with a short note; if the new estimate is still too high,
 * the second takes whole tool exchanges out, oldest first. A call leaves together with the tool
 * messages right behind it. Estimates stay fractional per message and are cut to whole tokens only
 * when a list is summed.
 */
#include "tervald/context.h"

#include <algorithm>
#include <cstddef>
#include <string>

#include "rt/utf8.h"
#include "tervald/text.h"

namespace bellwick::tervald {

namespace {

bool IsWide(int32_t r) {
  return (r >= 0x1100 && r <= 0x11FF) || (r >= 0x2E80 && r <= 0x9FFF) ||
         (r >= 0xAC00 && r <= 0xD7AF) || (r >= 0xF900 && r <= 0xFAFF) ||
         (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFFEF);
}

// A list's estimate: the messages' estimates summed front to back, the
// fraction dropped.
int64_t EstimateList(const std::vector<Message>& messages, size_t from = 0, size_t to = SIZE_MAX) {
  double sum = 0;
  to = std::min(to, messages.size());
  for (size_t i = from; i < to; ++i) sum += estimateMessageTokens(messages[i]);
  return static_cast<int64_t>(sum);
}

// The name of the first call with this id anywhere in the list.
std::string ToolName(const std::vector<Message>& messages, const std::string& callID) {
  for (const Message& m : messages) {
    for (const ToolCall& call : m.ToolCalls) {
      if (call.ID == callID)
        return call.Function.Name.empty() ? "unknown-tool" : call.Function.Name;
    }
  }
  return "unknown-tool";
}

struct exchange {
  size_t start;  // the assistant message with tool calls
  size_t end;    // just behind its tool messages
};

// Spans are half-open, oldest first, and don't overlap. A call with no tool message right behind
// it still forms a span of one, while a tool message elsewhere belongs to none.
std::vector<exchange> FindExchanges(const std::vector<Message>& messages) {
  std::vector<exchange> out;
  size_t i = 0;
  while (i < messages.size()) {
    if (messages[i].Role == "assistant" && !messages[i].ToolCalls.empty()) {
      size_t j = i + 1;
      while (j < messages.size() && messages[j].Role == "tool") ++j;
      out.push_back({i, j});
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

double estimateTextTokens(std::string_view text) {
  size_t chars = 0;
  size_t wide = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t rune;
    const size_t len = rt::DecodeRune(text, i, &rune);
    ++chars;
    if (len != 0 && IsWide(rune)) ++wide;
    // A decoded length of 0 still moves on one byte, so the loop ends on malformed text.
    i += len == 0 ? 1 : len;
  }
  return static_cast<double>(chars - wide) * 0.25 + static_cast<double>(wide) * 0.7;
}

double estimateMessageTokens(const Message& message) {
  // 400 ASCII characters plus a read_file call with 16 characters of arguments give 8 + 100 + 2.25
  // + 4 + 4 = 118.25.
  double est = 8 + estimateTextTokens(message.Content);
  for (const ToolCall& call : message.ToolCalls) {
    est += estimateTextTokens(call.Function.Name) + estimateTextTokens(call.Function.Arguments) + 4;
  }
  return est;
}

compactResult compactMessages(const std::vector<Message>& messages, int64_t budget, int64_t keep) {
  compactResult out;
  out.TokensBefore = EstimateList(messages);
  out.TokensAfter = out.TokensBefore;
  out.Messages = messages;
  if (budget <= 0 || out.TokensBefore <= budget || messages.size() <= 2) return out;
  // A negative `keep` counts as 0, which protects no result and no exchange.
  const size_t keepN = static_cast<size_t>(std::max<int64_t>(keep, 0));

  // Elision of all but the newest `keep` tool results.
  std::vector<Message>& work = out.Messages;
  std::vector<size_t> toolResults;
  for (size_t i = 0; i < work.size(); ++i) {
    if (work[i].Role == "tool") toolResults.push_back(i);
  }
  if (toolResults.size() > keepN) {
    for (size_t k = 0; k < toolResults.size() - keepN; ++k) {
      Message& m = work[toolResults[k]];
      // Skipped results still hold a place in the count, so an empty one can use up a `keep` slot.
      // The marker check stops a second run from eliding its own notes.
      if (m.Content.empty() || m.Content.starts_with(kContextMarker)) continue;
      // The right side is built in full before the assignment, so the size is that of the old
      // content.
      m.Content = std::string(kContextMarker) + " elided a " + std::to_string(m.Content.size()) +
                  "-byte tool result for " + ToolName(work, m.ToolCallID) + " (call " +
                  m.ToolCallID + "); re-run the tool if you need it]";
      ++out.ElidedToolResults;
    }
  }
  if (out.ElidedToolResults > 0) {
    out.TokensAfter = EstimateList(work);
    if (out.TokensAfter <= budget) return out;
  }

  // Dropping of the oldest exchanges, all but the newest `keep`.
  std::vector<exchange> exchanges = FindExchanges(work);
  if (exchanges.size() > keepN) {
    int64_t remaining = EstimateList(work);
    if (remaining > budget) {
      // Marking instead of erasing keeps the spans' indexes valid until the rebuild.
      std::vector<bool> dropped(work.size(), false);
      for (size_t k = 0; k < exchanges.size() - keepN && remaining > budget; ++k) {
        for (size_t i = exchanges[k].start; i < exchanges[k].end; ++i) dropped[i] = true;
        ++out.DroppedExchanges;
        // Each span's fraction is cut separately (51.75 subtracts 51), so `remaining` can run
        // slightly high and cost one more exchange; the final figure is therefore summed afresh.
        remaining -= EstimateList(work, exchanges[k].start, exchanges[k].end);
      }
      if (out.DroppedExchanges > 0) {
        std::vector<Message> kept;
        kept.reserve(work.size());
        for (size_t i = 0; i < work.size(); ++i) {
          if (!dropped[i]) kept.push_back(std::move(work[i]));
        }
        work = std::move(kept);
      }
    }
  }
  out.TokensAfter = EstimateList(work);
  return out;
}

}  // namespace bellwick::tervald
