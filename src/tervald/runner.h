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
//   root->Cancel();
//   runner.Join();                                         // the workers end with the root context
//
// A run's records: a checkpoint of ["u1"], token deltas while the provider
// streams, a checkpoint after every answer and every tool result, a
// heartbeat every `Heartbeat`, and one terminal record ("completed",
// "failed" or "cancelled"); nothing follows the terminal. A conversation
// holds its slot from the accepted command until its run has sent its
// terminal and stopped its heartbeat; a second command meanwhile is refused.
// Locks: `mu_` guards the conversation table only, a slot's lock its cancel
// state; the two are never held together. A run's records go out under its
// ingress lock, then the link's write lock.
//
// Threads: SubmitChatCommand, CancelConversation and DropAll run on the
// link's coroutine and never block; the provider and the tools block their
// worker thread; each run has one heartbeat thread besides its worker.
#pragma once

#include <atomic>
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

// One accepted command's hold on its conversation.
struct convSlot {
  std::mutex mu;
  bool cancelled = false;         // guarded by mu
  std::function<void()> cancel;   // the running run's cancel; guarded by mu
};

struct job {
  std::string runID;
  std::string conversationID;
  std::string prompt;
  std::shared_ptr<convSlot> slot;
};

class Runner {
 public:
  Runner(const Config& cfg, std::shared_ptr<Provider> provider, const Toolset& tools, CommandSink& sink,
         size_t queueSize = kJobQueueSize);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Joins the workers: end the root context first.
  ~Runner();

  // Starts `count` worker threads; they end once `root` has ended.
  void Start(rt::ContextPtr root, int64_t count);
  // Waits for the workers to end.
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
  void execute(const rt::ContextPtr& root, job j);
  turnResult runTurn(const rt::ContextPtr& runCtx, std::vector<Entry>& transcript, ingress& in,
                     const std::string& runID, const std::string& prompt);
  // The messages to use and whether they were compacted.
  std::pair<std::vector<Message>, bool> compactTurnContext(const std::string& runID,
                                                           const std::vector<Message>& messages, ingress& in);
  // The text for the model; an error (ErrRecordTooLarge) ends the turn, its
  // entries taken back out of the transcript.
  rt::Result<std::string> executeTool(const rt::ContextPtr& runCtx, int64_t& n, std::vector<Entry>& transcript,
                                      ingress& in, std::string_view name, const std::string& arguments);
  // Removes the conversation's entry when it is still `slot`.
  void release(const std::string& conversationID, const std::shared_ptr<convSlot>& slot);
  static void stop(convSlot& slot);

  const Config& cfg_;
  std::shared_ptr<Provider> provider_;
  const Toolset& tools_;
  CommandSink& sink_;
  const size_t queueSize_;
  rt::ChanPtr<job> jobs_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<convSlot>> byConversation_;  // guarded by mu_
  std::atomic<uint32_t> activeRuns_{0};
  std::vector<std::thread> workers_;
};

}  // namespace bellwick::tervald
