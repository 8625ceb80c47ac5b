// The run queue and the turn loop: chat commands become runs, at most one
// per conversation, executed by a fixed number of worker threads; each run
// is a loop of provider rounds and tool calls that reports itself through
// chat-ingress records.
//
//   tervald::Runner runner(cfg, provider, tools, link);   // link: the CommandSink
//   runner.Start(root, cfg.Concurrency);                  // worker threads
//   runner.SubmitChatCommand(requestID, command);          // never waits
//   runner.CancelConversation("conv-1");
//   runner.DropAll("gateway link lost");
//   ...
//   root->Cancel();                                        // the workers end with the root
//   context, runner.Join();                                         // the runs with DropAll or
//   Join
//
// A run's records: a checkpoint of ["u1"] as soon as the command is queued
// (sent by the keeper thread, which also sends the run's heartbeats while it
// waits), token deltas while the provider streams, a checkpoint after every
// answer, after a round's tool calls (and during them at most every 100 ms),
// a heartbeat every `Heartbeat`, and one
// terminal record ("completed", "failed" or "cancelled"); nothing follows
// the terminal. So the gateway sees a queued run as started at once and
// never gives it up for waiting in this queue. A conversation
// holds its slot from the accepted command until its run has sent its
// terminal and stopped its heartbeat; a second command meanwhile is refused.
// Locks: `mu_` guards the conversation table only, a slot's lock its cancel
// state; the two are never held together. A run's records go out under its
// ingress lock, then the link's write lock.
//
// Threads: SubmitChatCommand, CancelConversation and DropAll run on the
// link's coroutine and never block; the provider and the tools block their
// worker thread; each running run has one heartbeat thread besides its
// worker, and one keeper thread sends for the queued ones. Locks: a queued
// run's lock (held by the keeper while it sends for it), then its ingress
// lock, then the link's write lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "proto/v2/gateway.pb.h"
#include "rt/chan.h"
#include "rt/context.h"
#include "rt/error.h"
#include "tervald/config.h"
#include "tervald/ingress.h"
#include "tervald/link.h"
#include "tervald/provider.h"
#include "tervald/toolset.h"

namespace bellwick::tervald {

// The fixed system prompt (271 bytes); the skills section follows it.
inline constexpr std::string_view kSystemPrompt =
    "You are a server-side agent running inside a sandboxed working directory. Answer the request "
    "directly and completely; use the tools when the answer needs files, commands or the network. "
    "The requester cannot be asked questions — produce the best complete answer you can.";

inline constexpr size_t kJobQueueSize = 1024;

// The shortest time between two checkpoints of one round's tool calls (the
// last call of a round is always checkpointed).
inline constexpr std::chrono::milliseconds kToolCheckpointEvery{100};

// One accepted command's hold on its conversation.
struct convSlot {
  std::mutex mu;
  bool cancelled = false;        // guarded by mu
  std::function<void()> cancel;  // the running run's cancel; guarded by mu
};

// An accepted command's run from the moment it is queued. While it waits,
// the keeper reports it to the gateway as started (its first checkpoint) and
// keeps it alive (heartbeats), so the gateway never gives it up for not
// having started; a worker that takes it goes on with the same records.
struct queuedRun {
  queuedRun(std::string runID, std::string conversationID, std::string prompt, ingress::Send send)
      : prompt(std::move(prompt)),
        in(std::move(runID), std::move(conversationID), std::move(send)) {}

  const std::string prompt;
  ingress in;
  std::mutex mu;                                     // held while the keeper sends for the run
  bool taken = false;                                // a worker has it; guarded by mu
  bool announced = false;                            // its first checkpoint went out; guarded by mu
  rt::Error startErr;                                // its first checkpoint failed; guarded by mu
  std::chrono::steady_clock::time_point lastSent{};  // guarded by mu
};

struct job {
  std::string runID;
  std::string conversationID;
  std::shared_ptr<convSlot> slot;
  std::shared_ptr<queuedRun> run;
};

class Runner {
 public:
  Runner(const Config& cfg, std::shared_ptr<Provider> provider, const Toolset& tools,
         CommandSink& sink, size_t queueSize = kJobQueueSize);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Joins the workers: end the root context first.
  ~Runner();

  // Starts `count` worker threads; they end once `root` has ended. A run
  // in progress does not end with `root`: the link drops it (DropAll) when
  // its connection ends, also at shutdown, and Join cancels what is left.
  void Start(rt::ContextPtr root, int64_t count);
  // Cancels the runs still going and waits for the workers to end.
  void Join();

  void SubmitChatCommand(const std::string& requestID, const gw::ChatCommandRequest& command);
  void CancelConversation(const std::string& conversationID);
  void DropAll(const std::string& reason);
  uint32_t ActiveRuns() const { return activeRuns_.load(std::memory_order_relaxed); }

 private:
  struct turnResult {
    size_t replyBytes = 0;  // of the non-empty assistant texts joined by blank lines
    rt::Error err;
  };

  void worker(rt::ContextPtr root);
  // The one thread that reports queued runs: the first checkpoint of each at
  // once, then a heartbeat every `Heartbeat` until a worker takes it.
  void keeper(rt::ContextPtr root);
  void execute(const rt::ContextPtr& root, job j);
  turnResult runTurn(const rt::ContextPtr& runCtx, std::vector<Entry>& transcript, ingress& in,
                     const std::string& runID, const std::string& prompt);
  // The messages to use and whether they were compacted.
  std::pair<std::vector<Message>, bool> compactTurnContext(const std::string& runID,
                                                           const std::vector<Message>& messages,
                                                           ingress& in);
  // Runs one call and records it in the transcript; the text for the model.
  std::string executeTool(const rt::ContextPtr& runCtx, int64_t& n, std::vector<Entry>& transcript,
                          const ToolCall& call);
  // Where a round's checkpoints stand: the transcript's size at the last one
  // and when it went out.
  struct roundCheckpoints {
    size_t sent;
    std::chrono::steady_clock::time_point at;
  };
  // A checkpoint of the round's calls so far when there is something new and
  // `last` or kToolCheckpointEvery has passed since the one before. An
  // error (ErrRecordTooLarge) ends the turn, the entries since the last
  // checkpoint taken back out of the transcript.
  rt::Error checkpointCalls(ingress& in, std::vector<Entry>& transcript, roundCheckpoints& marks,
                            bool last);
  // Records a call that was not run, with `why` as its result.
  static void notRun(int64_t& n, std::vector<Entry>& transcript, const ToolCall& call,
                     std::string_view why);
  // Removes the conversation's entry when it is still `slot`.
  void release(const std::string& conversationID, const std::shared_ptr<convSlot>& slot);
  static void stop(convSlot& slot);

  const Config& cfg_;
  std::shared_ptr<Provider> provider_;
  const Toolset& tools_;
  CommandSink& sink_;
  const size_t queueSize_;
  rt::ChanPtr<job> jobs_;
  rt::ChanPtr<std::shared_ptr<queuedRun>> queued_;  // to the keeper

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<convSlot>> byConversation_;  // guarded by mu_
  std::atomic<uint32_t> activeRuns_{0};
  // The parent of every run's context, ended by Join only: so a shutdown's
  // DropAll still finds, cancels and counts every run that was live.
  const rt::ContextPtr runs_ = rt::WithCancel(nullptr);
  std::vector<std::thread> workers_;
};

}  // namespace bellwick::tervald
