/*
 * Lists the agents attached to the gateway, finds one by id, name or capability, and maps failures
 * to numeric mesh codes. directorySnapshot filters, orders and bounds what a provider returns; the
 * two lookups scan a vector in the order given, so that order decides which of several matches
 * wins. Name and capability comparisons go through foldCase, which folds in UTF-16 and converts
 * back. codedError attaches a marker from codeMarker as the cause, and codeOf walks the causes to
 * find it again.
 */
#include "mesh/local_agents.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "flags/parse.h"
#include "rt/text.h"

namespace bellwick::mesh {
namespace {

// The codes of coded errors, keyed by their node. A codedError is an
// ordinary rt::Error whose cause is one fixed value per code.
const rt::Error& codeMarker(int code) {
  static std::mutex mu;
  // The map lives until the process ends and its entries are not erased. An unordered_map keeps
  // references to its elements valid across rehashing, so the returned reference may be used after
  // the lock is released.
  static auto& markers = *new std::unordered_map<int, rt::Error>();
  std::lock_guard lock(mu);
  auto it = markers.find(code);
  if (it == markers.end())
    it = markers.emplace(code, rt::NewError("mesh code " + std::to_string(code))).first;
  return it->second;
}

std::u16string toUTF16(std::string_view s) {
  // A UTF-8 text of n bytes needs at most n UTF-16 units; the extra one leaves room for the
  // terminator.
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len,
                       s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string toUTF8(const std::u16string& s) {
  // One UTF-16 unit takes at most three bytes, and a surrogate pair takes four for its two units.
  std::string out(s.size() * 3 + 1, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &len,
              reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const LocalAgent& a) {
  nlohmann::ordered_json j;
  j["id"] = a.ID;
  if (!a.Name.empty()) j["name"] = a.Name;
  j["online"] = a.Online;
  if (!a.Version.empty()) j["version"] = a.Version;
  if (a.ConnectedSince != 0) j["connected_since"] = a.ConnectedSince;
  if (!a.Capabilities.empty()) j["capabilities"] = a.Capabilities;
  return j;
}

bool retryableCode(int code) {
  return code == Code::kUnavailable || code == Code::kTimeout || code == Code::kRateLimited ||
         code == Code::kRetryLater || code == Code::kInternal;
}

int refusalCode(std::string_view agentErrorCode) {
  std::string w = flags::ToLowerASCII(rt::TrimSpace(agentErrorCode));
  if (w == "invalid" || w == "invalid_request") return Code::kInvalid;
  if (w == "unsupported" || w == "skill_not_found" || w == "unsupported_operation")
    return Code::kNotFound;
  if (w == "offline" || w == "agent_offline" || w == "agent_unavailable") return Code::kUnavailable;
  if (w == "busy" || w == "timeout" || w == "overloaded") return Code::kTimeout;
  if (w == "denied" || w == "forbidden" || w == "governance_denied") return Code::kForbidden;
  // An unknown word gets 5001, which retryableCode accepts, so it counts as a passing failure.
  return Code::kInternal;
}

rt::Error codedError(int code, std::string reason) {
  return rt::WithCause(std::move(reason), codeMarker(code));
}

int codeOf(const rt::Error& err) {
  for (rt::Error e = err; e; e = e.Cause()) {
    const std::string& p = e.Phrase();
    constexpr std::string_view kPrefix = "mesh code ";
    // The phrase only proposes a number; SameAs then demands the marker itself, so another error
    // with the same wording is passed over. The marker has no cause of its own, which is why only
    // the end of a chain qualifies.
    if (p.starts_with(kPrefix) && !e.Cause()) {
      int code = std::atoi(p.c_str() + kPrefix.size());
      if (e.SameAs(codeMarker(code))) return code;
    }
  }
  return Code::kInternal;
}

std::string foldCase(std::string_view s) {
  std::u16string in = toUTF16(s);
  // Folding can lengthen a text, as ß becomes ss, hence the three units for each input unit.
  std::u16string out(in.size() * 3 + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len =
      u_strFoldCase(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                    reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                    U_FOLD_CASE_DEFAULT, &status);
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<size_t>(len));
  return toUTF8(out);
}

std::pair<std::vector<LocalAgent>, size_t> directorySnapshot(const LocalAgentProvider& provider) {
  if (!provider) return {{}, 0};
  std::vector<LocalAgent> all = provider();
  std::erase_if(all, [](const LocalAgent& a) { return rt::TrimSpace(a.ID).empty(); });
  std::sort(all.begin(), all.end(), [](const LocalAgent& a, const LocalAgent& b) {
    if (a.Online != b.Online) return a.Online;
    return a.ID < b.ID;
  });
  // Counted before the cut, so a caller can tell that agents were left out: 130 usable agents give
  // 128 entries and a total of 130.
  size_t total = all.size();
  if (all.size() > kDirectoryLimit) all.resize(kDirectoryLimit);
  return {std::move(all), total};
}

std::optional<LocalAgent> LocalAgentByID(const std::vector<LocalAgent>& directory,
                                         std::string_view idOrName) {
  std::string_view want = rt::TrimSpace(idOrName);
  if (want.empty()) return std::nullopt;
  for (const LocalAgent& a : directory) {
    if (a.ID == want) return a;
  }
  // Names are tried only after the whole directory was searched by id, so an id match wins even
  // over an agent listed earlier whose name is the same text.
  std::string folded = foldCase(want);
  for (const LocalAgent& a : directory) {
    if (!a.Name.empty() && foldCase(a.Name) == folded) return a;
  }
  return std::nullopt;
}

std::optional<LocalAgent> LocalAgentByCapability(const std::vector<LocalAgent>& directory,
                                                 std::string_view capability) {
  std::string_view want = rt::TrimSpace(capability);
  if (want.empty()) return std::nullopt;
  std::string folded = foldCase(want);
  for (const LocalAgent& a : directory) {
    if (!a.Online) continue;
    for (const std::string& c : a.Capabilities) {
      if (foldCase(rt::TrimSpace(c)) == folded) return a;
    }
  }
  return std::nullopt;
}

}  // namespace bellwick::mesh
