// Context budgeting: keeps a turn's message list under an estimated token
// budget without asking the model, by eliding old tool results and then
// dropping old tool exchanges.
//
//   tervald::compactResult c = tervald::compactMessages(messages, cfg.ContextBudgetTokens,
//                                                       cfg.ContextKeepToolResults);
//   if (c.ElidedToolResults > 0 || c.DroppedExchanges > 0) {
//     messages = std::move(c.Messages);     // log c.TokensBefore, c.TokensAfter, ...
//   }
//
// Estimates count characters: 0.25 per character, 0.7 per wide (CJK,
// Hangul, full-width) character, 8 per message and 4 per tool call. The
// system and user messages, messages outside tool exchanges, the newest
// `keep` tool results and the newest `keep` exchanges are never touched, so
// the result may still be over the budget. The list given is never changed.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tervald/provider.h"

namespace bellwick::tervald {

// Begins every elided tool result.
inline constexpr std::string_view kContextMarker = "[tervald context management:";

double estimateTextTokens(std::string_view text);
double estimateMessageTokens(const Message& message);

struct compactResult {
  std::vector<Message> Messages;  // the list to use (a copy of the input when nothing changed)
  int64_t TokensBefore = 0;
  int64_t TokensAfter = 0;
  int64_t ElidedToolResults = 0;
  int64_t DroppedExchanges = 0;
};

// Compacts `messages` to at most `budget` estimated tokens where it can;
// `budget` 0 or less leaves it as it is. Never fails.
compactResult compactMessages(const std::vector<Message>& messages, int64_t budget, int64_t keep);

}  // namespace bellwick::tervald
