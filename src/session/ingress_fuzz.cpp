// Fuzz target of the reliable chat ingress: batches, fragments and resume
// notices of two runs over two conversations go into chatIngress on a real
// conversationStreamStore, with a subscriber on each conversation. Input: a
// sequence of operations (Op below), at most 64. Promises: every answer has
// an action (never 0) and expected_next = committed_through + 1; a run's
// committed_through never falls from one answer to the next; each subscriber
// sees stored events numbered one after the other (after a full queue ends
// its subscription, the resubscription's replay goes on from the last number
// it saw).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>

#include "fuzz/fuzz_target.h"
#include "observability/log.h"
#include "rt/runtime.h"
#include "session/ingress.h"
#include "session/internal/ingress_test_support.h"

namespace gw = bellwick::gateway::v2;
namespace session = bellwick::session;
namespace fuzz = bellwick::fuzz;
namespace st = bellwick::session::testing;
using Ack = gw::ChatIngressAck;

namespace {

constexpr std::string_view kAgent = "agent-1";
constexpr size_t kMaxOps = 64;

template <class T>
T Run(boost::asio::awaitable<T> task) {
  static bellwick::rt::IoPool* pool = new bellwick::rt::IoPool(1);
  return boost::asio::co_spawn(pool->Executor(), std::move(task), boost::asio::use_future).get();
}

// JSON text of `v`; bytes that are not UTF-8 in its strings are replaced.
std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A record from the input: a kind byte, a covered sequence number, the
// projection's text (bit 7 of the kind: taken as it is, not as the text of
// a transcript entry), then what the kind needs.
gw::ChatIngressRecord Record(fuzz::Input& in) {
  const uint8_t kind = in.Byte();
  const uint64_t covers = in.Byte() % 24;
  const std::string_view raw = in.Bytes(16);
  const std::string text =
      kind & 0x80 ? std::string(raw)
                  : Dump(nlohmann::json::array(
                        {{{"id", "e1"}, {"kind", "assistant"}, {"text", std::string(raw)}}}));
  gw::ChatIngressRecord r;
  switch (kind % 6) {
    case 0:
      r.mutable_delta()->set_event_json(
          Dump({{"type", "token"}, {"text", std::string(in.Bytes(16))}}));
      return r;
    case 1:
      return st::HeartbeatRec();
    case 2:
      r = st::CheckpointRec(covers, (kind >> 6) & 1, text);
      break;
    case 3: {
      static const char* const kStates[] = {"completed", "failed", "cancelled", "running"};
      r = st::TerminalRec(covers, (kind >> 6) & 1, kStates[(kind >> 3) & 3], text);
      break;
    }
    case 4:
      r.mutable_delta()->set_event_json(std::string(in.Bytes(64)));
      return r;
    default:
      return r;  // no payload
  }
  // Bit 5 spoils the projection's hash.
  if (kind & 0x20) {
    if (r.has_checkpoint()) r.mutable_checkpoint()->set_sha256(std::string(64, '0'));
    if (r.has_terminal()) r.mutable_terminal()->set_sha256(std::string(64, '0'));
  }
  return r;
}

struct Follower {
  explicit Follower(std::string c) : conv(std::move(c)) {}

  std::string conv;
  std::optional<session::ConversationSubscription> sub;
  int64_t last = 0;
  std::string epoch;

  void Subscribe(session::conversationStreamStore& store) {
    sub = store.SubscribeConversationStream(kAgent, conv, last, epoch);
    fuzz::Require(sub.has_value(), "a conversation can be followed");
    if (sub->Reset || (!epoch.empty() && sub->StreamEpoch != epoch)) {
      // A stream it cannot continue: the replay starts the numbering again.
      last = sub->Events.empty() ? sub->LatestSeq : sub->Events.front()->Seq - 1;
    }
    epoch = sub->StreamEpoch;
    for (const session::ConversationEventPtr& ev : sub->Events) See(*ev);
  }
  void See(const session::ConversationEvent& ev) {
    if (ev.Seq == 0) return;  // live only
    fuzz::Require(ev.Seq == last + 1, "a follower sees stored events numbered one after the other");
    last = ev.Seq;
  }
  void Drain(session::conversationStreamStore& store) {
    while (std::optional<session::ConversationEventPtr> ev = sub->EventCh->TryRecv()) See(**ev);
    if (sub->EventCh->Closed()) {
      sub->Cleanup();
      Subscribe(store);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {  // the ingress logs every gap and replay it asks for
    bellwick::observability::SetSinkForTest([](std::string_view, void*) {}, nullptr);
    return true;
  }();
  (void)quiet;
  fuzz::Input in(data, size);
  session::conversationStreamStore::Callbacks cb;
  cb.isOnline = [](std::string_view) { return true; };
  cb.retainFinishedSnapshot = [](std::string_view) { return false; };
  auto store = std::make_shared<session::conversationStreamStore>(boost::asio::any_io_executor(),
                                                                  std::move(cb));
  auto ingress = std::make_shared<session::chatIngress>(store);
  std::vector<Follower> followers{Follower("conv-1"), Follower("conv-2")};
  for (Follower& f : followers) f.Subscribe(*store);
  std::map<std::string, uint64_t> committed;

  auto check = [&](const session::AckRef& ack) {
    if (!ack) return;
    fuzz::Require(ack->action() != Ack::ACTION_UNSPECIFIED, "an answer has an action");
    fuzz::Require(ack->expected_next() == ack->committed_through() + 1,
                  "expected_next is committed_through + 1");
    uint64_t& seen = committed[ack->run_id()];
    fuzz::Require(ack->committed_through() >= seen, "committed_through never falls");
    seen = ack->committed_through();
  };

  // Op: a byte (bits 0-1: batch, fragments or resume; bit 3: run-b rather
  // than run-a; bit 4: conv-2 rather than conv-1), then the operation's own.
  for (size_t ops = 0; ops < kMaxOps && !in.empty(); ++ops) {
    const uint8_t op = in.Byte();
    const std::string run = op & 0x08 ? "run-b" : "run-a";
    const std::string conv = op & 0x10 ? "conv-2" : "conv-1";
    switch (op % 3) {
      case 0: {  // a batch: first_seq, a record count, the records
        auto batch = std::make_shared<gw::ChatIngressBatch>();
        batch->set_run_id(run);
        batch->set_conversation_id(conv);
        batch->set_first_seq(in.Byte() % 24);
        for (int n = in.Byte() % 6; n > 0; --n) *batch->add_records() = Record(in);
        check(Run(ingress->ingestChatIngressBatch(std::string(kAgent), batch)));
        break;
      }
      case 1: {  // fragments of one record: source_seq, a count, which to send, how to spoil them
        const uint64_t seq = in.Byte() % 24;
        const uint32_t parts = 1 + in.Byte() % 4;
        const uint8_t send = in.Byte();
        const uint8_t spoil = in.Byte();
        const std::string bytes = Record(in).SerializeAsString();
        const size_t step = (bytes.size() + parts - 1) / parts;
        for (uint32_t i = 0; i < parts; ++i) {
          if (!(send & (1u << i))) continue;
          auto f = std::make_shared<gw::ChatIngressFragment>();
          f->set_run_id(run);
          f->set_conversation_id(conv);
          f->set_source_seq(seq);
          f->set_fragment_index(spoil & 1 ? i + 1 : i);
          f->set_fragment_count(spoil & 2 ? parts + 1 : parts);
          f->set_encoded_record_chunk(i * step < bytes.size() ? bytes.substr(i * step, step) : "");
          f->set_encoded_record_bytes(spoil & 4 ? bytes.size() + 1 : bytes.size());
          f->set_sha256(spoil & 8 ? std::string(64, 'a') : session::Sha256Hex(bytes));
          check(Run(ingress->ingestChatIngressFragment(std::string(kAgent), f)));
        }
        break;
      }
      default: {  // a resume notice of up to two runs
        auto resume = std::make_shared<gw::ChatIngressResume>();
        for (int n = in.Byte() % 3; n > 0; --n) {
          const uint8_t which = in.Byte();
          gw::ChatIngressRunResume* r = resume->add_runs();
          r->set_run_id(which & 1 ? "run-b" : "run-a");
          r->set_conversation_id(which & 2 ? "conv-2" : "conv-1");
          r->set_replay_from_seq(in.Byte() % 24);
          r->set_replay_through_seq(in.Byte() % 24);
          r->set_next_seq(in.Byte() % 24);
          r->set_latest_checkpoint_seq(in.Byte() % 24);
          r->set_terminal_seq(in.Byte() % 24);
          r->set_terminal_pending(which & 4);
        }
        for (const session::AckRef& ack :
             Run(ingress->ingestChatIngressResume(std::string(kAgent), resume))) {
          check(ack);
        }
        break;
      }
    }
    for (Follower& f : followers) f.Drain(*store);
  }
  for (Follower& f : followers) f.sub->Cleanup();
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  // Records: token (0, covers, text count, text, text count, token), heartbeat
  // (1, covers, 0), checkpoint (2, covers, text), terminal (3 or 9 for "failed", ...); bit 5 spoils
  // a hash.
  const std::string token = std::string{'\0', '\0', '\0', '\2'} + "hi";
  const std::string heartbeat{'\1', '\0', '\0'};
  const std::string checkpoint = std::string{'\2', '\2', '\2'} + "ab";
  const std::string terminal = std::string{'\3', '\4', '\2'} + "ok";
  const std::string failed{'\x09', '\4', '\0'};
  return {
      // A run in order: 1-2, 3-4, the terminal at 5; a duplicate, a gap.
      std::string{'\0', '\1', '\2'} + token + token + std::string{'\0', '\3', '\2'} + heartbeat +
          checkpoint + std::string{'\0', '\5', '\1'} + terminal + std::string{'\0', '\1', '\1'} +
          token + std::string{'\0', '\11', '\1'} + token,
      // Two runs on both conversations, a spoiled checkpoint.
      std::string{'\0', '\1', '\1'} + token + std::string{'\x18', '\1', '\1'} + token +
          std::string{'\0', '\2', '\1', '\x20', '\2', '\0'} + std::string{'\x18', '\2', '\1'} +
          failed,
      // Fragments of record 1 in two parts, sent in order; then one spoilt set.
      std::string{'\1', '\1', '\1', '\3', '\0'} + checkpoint +
          std::string{'\1', '\2', '\2', '\1', '\x0f'} + token,
      // Resume notices after a batch.
      std::string{'\0', '\1', '\2'} + token + token +
          std::string{'\2', '\2', '\0', '\1', '\3', '\4', '\0', '\0', '\1', '\5', '\1', '\1', '\6',
                      '\0', '\0'},
  };
}
