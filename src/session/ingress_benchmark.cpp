// The gateway's cost per chat ingress batch, without sockets: one agent's run
// of 100-byte token deltas, one record per batch as agents stream them,
// committed into a conversation stream store on this thread.
//
//   build-release/bench/ingress_benchmark
//
// Cases:
//   BM_IngestDeltaBatch/<subscribers>   one delta per batch; that many
//                                       subscribers follow the conversation
//                                       (each drained every 256 batches)
// After the first 4096 batches the stream's buffer is full and every commit
// also evicts the oldest event, as in a long run.
// Figures: time per batch; items_per_second is batches (deltas) per second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "session/conv_store.h"
#include "session/ingress.h"

namespace bellwick::session {
namespace {

std::shared_ptr<v2::ChatIngressBatch> DeltaBatch(uint64_t seq) {
  auto b = std::make_shared<v2::ChatIngressBatch>();
  b->set_run_id("bench-run");
  b->set_conversation_id("bench-conv");
  b->set_first_seq(seq);
  std::string ev = "{\"type\":\"token\",\"text\":\"" + std::to_string(seq) + "|";
  ev.resize(98, 'x');
  ev += "\"}";
  b->add_records()->mutable_delta()->set_event_json(std::move(ev));
  return b;
}

void BM_IngestDeltaBatch(benchmark::State& state) {
  const int subscribers = static_cast<int>(state.range(0));
  auto store = std::make_shared<conversationStreamStore>(boost::asio::any_io_executor(),
                                                         conversationStreamStore::Callbacks{});
  auto ingress = std::make_shared<chatIngress>(store);
  std::vector<ConversationSubscription> subs;
  for (int i = 0; i < subscribers; ++i) {
    auto sub = store->SubscribeConversationStream("bench-agent", "bench-conv", 0, "");
    if (!sub) {
      state.SkipWithError("subscribe failed");
      return;
    }
    subs.push_back(std::move(*sub));
  }
  boost::asio::io_context ioc;
  uint64_t seq = 0;
  int64_t refused = 0;
  // Batches are built ahead, outside the timed part, 256 at a time.
  std::vector<std::shared_ptr<v2::ChatIngressBatch>> ahead;
  size_t next = 0;
  for (auto _ : state) {
    if (next == ahead.size()) {
      state.PauseTiming();
      ahead.clear();
      for (int i = 0; i < 256; ++i) ahead.push_back(DeltaBatch(seq + 1 + static_cast<uint64_t>(i)));
      next = 0;
      for (auto& s : subs)
        while (s.EventCh && s.EventCh->TryRecv()) {
        }
      state.ResumeTiming();
    }
    ++seq;
    boost::asio::co_spawn(
        ioc,
        [](ChatIngressPtr in, Ref<v2::ChatIngressBatch> b,
           int64_t* refused) -> boost::asio::awaitable<void> {
          AckRef ack = co_await in->ingestChatIngressBatch("bench-agent", std::move(b));
          if (!ack || ack->action() != v2::ChatIngressAck::CONTINUE) ++*refused;
        }(ingress, std::move(ahead[next++]), &refused),
        boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  if (refused > 0) state.SkipWithError("a batch was not acknowledged CONTINUE");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IngestDeltaBatch)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace
}  // namespace bellwick::session
