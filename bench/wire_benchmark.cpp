// Encode and decode cost of the frames on the hottest paths:
//   - an agent frame carrying a one-delta ChatIngressBatch (every streamed token),
//   - a browser frame carrying a 1 KiB chat_event (fanned out to every subscriber),
//   - a gateway frame carrying a 64 KiB TunnelFrame body (tunnel throughput).
// Reports time per frame and bytes per second; no pass/fail.
#include <benchmark/benchmark.h>

#include <string>

#include "protocol/shared/wire.h"

namespace {

namespace gw = bellwick::gateway::v2;
namespace shared = bellwick::shared;

// Fixed ids, timestamp and text make the encoded size the same in every run. The mutable_ and add_
// calls create the nested messages inside frame, so env, batch and delta point into it and need no
// freeing.
gw::AgentClientFrame OneDeltaBatch() {
  gw::AgentClientFrame frame;
  gw::AgentEnvelope* env = frame.mutable_envelope();
  env->set_request_id("chat-ingress-3f0c1b9e-52a4-4d7e-9d1b-6c2f8a0e4b11");
  env->set_timestamp(1700000000);
  gw::ChatIngressBatch* batch = env->mutable_chat_ingress_batch();
  batch->set_run_id("chat-command-8b6f3c2a-1d4e-4f5a-9b7c-0e2d1a3f4b5c");
  batch->set_conversation_id("conv-2c9d7e1f-3a4b-4c5d-8e6f-7a8b9c0d1e2f");
  batch->set_first_seq(42);
  gw::ChatIngressDelta* delta = batch->add_records()->mutable_delta();
  delta->set_event_json(R"({"type":"token","text":"Hello, world"})");
  delta->set_worker_id("agent-9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  return frame;
}

gw::WebServerFrame ChatEvent1KiB() {
  gw::WebServerFrame frame;
  frame.set_agent_id("agent-9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
  gw::ChatStreamEvent* event = frame.mutable_chat_event();
  event->set_conversation_id("conv-2c9d7e1f-3a4b-4c5d-8e6f-7a8b9c0d1e2f");
  event->set_seq(1234);
  // 1 KiB of event JSON: members in name order, a long text.
  std::string json =
      R"({"conversation_id":"conv-2c9d7e1f","run_id":"chat-command-8b6f","seq":1234,)"
      R"("text":")";
  const std::string tail = R"(","type":"token"})";
  // The filler brings the JSON to exactly 1024 bytes: 83 bytes of opening members and 17 of tail
  // leave 924 for the text. The subtraction is unsigned, so fixed parts longer than 1024 would
  // wrap to a huge count and make append throw.
  json.append(1024 - json.size() - tail.size(), 'x');
  json += tail;
  event->set_payload_json(json);
  return frame;
}

gw::AgentServerFrame TunnelBody64KiB() {
  gw::AgentServerFrame frame;
  gw::GatewayEnvelope* env = frame.mutable_envelope();
  env->set_request_id("tunnel-frame-5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a");
  env->set_timestamp(1700000000);
  gw::TunnelFrame* t = env->mutable_tunnel_frame();
  t->set_stream_id("h-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  t->set_kind(gw::TUNNEL_FRAME_KIND_HTTP_REQUEST_BODY);
  std::string body(64 * 1024, '\0');
  // The cast keeps the low byte of i * 131: 0, 131, 6 (262 - 256) and so on. As 131 is odd, each
  // run of 256 bytes holds every byte value once, so the body is neither constant nor valid text.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131);
  t->set_body(body);
  return frame;
}

template <class M>
void EncodeBench(benchmark::State& state, const M& frame) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The string is created and destroyed inside the loop, so its allocation counts towards the
    // time per frame.
    std::string out = shared::Encode(frame);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

template <class M>
void DecodeBench(benchmark::State& state, const M& frame) {
  // Encoded once before the loop, so only decoding is timed.
  const std::string wire = shared::Encode(frame);
  for (auto _ : state) {
    bellwick::rt::Result<M> decoded = shared::Decode<M>(wire);
    if (!decoded) {
      state.SkipWithError(decoded.error().Message().c_str());
      // SkipWithError marks the run as failed but does not leave the loop by itself, hence the
      // break.
      break;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
  state.counters["frame_bytes"] = static_cast<double>(wire.size());
}

// The builder runs before the timed loop, and its temporary frame lives until EncodeBench returns.
// Its return type also picks M, which tells DecodeBench what message to parse.
void BM_Encode_ChatIngressBatchOneDelta(benchmark::State& s) { EncodeBench(s, OneDeltaBatch()); }
void BM_Decode_ChatIngressBatchOneDelta(benchmark::State& s) { DecodeBench(s, OneDeltaBatch()); }
void BM_Encode_ChatEvent1KiB(benchmark::State& s) { EncodeBench(s, ChatEvent1KiB()); }
void BM_Decode_ChatEvent1KiB(benchmark::State& s) { DecodeBench(s, ChatEvent1KiB()); }
void BM_Encode_TunnelFrame64KiB(benchmark::State& s) { EncodeBench(s, TunnelBody64KiB()); }
void BM_Decode_TunnelFrame64KiB(benchmark::State& s) { DecodeBench(s, TunnelBody64KiB()); }

BENCHMARK(BM_Encode_ChatIngressBatchOneDelta);
BENCHMARK(BM_Decode_ChatIngressBatchOneDelta);
BENCHMARK(BM_Encode_ChatEvent1KiB);
BENCHMARK(BM_Decode_ChatEvent1KiB);
BENCHMARK(BM_Encode_TunnelFrame64KiB);
BENCHMARK(BM_Decode_TunnelFrame64KiB);

}  // namespace

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
