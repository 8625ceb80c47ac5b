// Test helpers for the reliable chat ingress: Zstandard projections and
// record builders.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "session/projection.h"

namespace bellwick::session {
namespace v2 = ::bellwick::gateway::v2;
}  // namespace bellwick::session

namespace bellwick::session::testing {

// A transcript as the headless runtime projects it: one {"id", "kind",
// "text"} object per row.
inline std::string TranscriptJSON(const std::vector<std::vector<std::string>>& rows) {
  // Starting from an array makes no rows give [] rather than null; a row with fewer than three
  // strings throws from at().
  nlohmann::json a = nlohmann::json::array();
  for (const auto& r : rows)
    a.push_back(nlohmann::json{{"id", r.at(0)}, {"kind", r.at(1)}, {"text", r.at(2)}});
  return a.dump();
}

// The buffer starts at the worst-case compressed size and is cut to the bytes written. A failure
// yields an empty string, with no other sign of the error.
inline std::string Zstd(std::string_view text, int level = 1) {
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), text.data(), text.size(), level);
  if (ZSTD_isError(n)) return {};
  out.resize(n);
  return out;
}

// Fills a checkpoint or terminal with a correct projection of `text`.
template <class Msg>
void SetProjection(Msg* m, std::string_view text, uint64_t covers, uint64_t revision) {
  m->set_covers_through_seq(covers);
  m->set_revision(revision);
  m->set_compressed_projection(Zstd(text));
  // Size and hash describe the text before compression, so they are taken from `text`, not from
  // the bytes stored above.
  m->set_uncompressed_bytes(text.size());
  m->set_sha256(Sha256Hex(text));
}

// An empty worker leaves the field unset. dump() throws when a string in the event is not valid
// UTF-8.
inline v2::ChatIngressRecord DeltaRec(const nlohmann::json& event, std::string worker = {}) {
  v2::ChatIngressRecord r;
  r.mutable_delta()->set_event_json(event.dump());
  if (!worker.empty()) r.mutable_delta()->set_worker_id(std::move(worker));
  return r;
}

inline v2::ChatIngressRecord TokenRec(std::string text) {
  return DeltaRec(nlohmann::json{{"type", "token"}, {"text", std::move(text)}});
}

inline v2::ChatIngressRecord HeartbeatRec() {
  v2::ChatIngressRecord r;
  // Calling the mutable accessor is enough to mark the empty heartbeat as present in the record.
  r.mutable_heartbeat();
  return r;
}

// The default text is an empty transcript. `covers` and `revision` share a type, so swapping them
// still compiles.
inline v2::ChatIngressRecord CheckpointRec(uint64_t covers, uint64_t revision,
                                           std::string_view text = "[]") {
  v2::ChatIngressRecord r;
  SetProjection(r.mutable_checkpoint(), text, covers, revision);
  return r;
}

inline v2::ChatIngressRecord TerminalRec(uint64_t covers, uint64_t revision,
                                         std::string state = "completed",
                                         std::string_view text = "[]") {
  v2::ChatIngressRecord r;
  SetProjection(r.mutable_terminal(), text, covers, revision);
  r.mutable_terminal()->set_state(std::move(state));
  return r;
}

}  // namespace bellwick::session::testing
