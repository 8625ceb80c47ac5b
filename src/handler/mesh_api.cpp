/*
 * Serves the mesh HTTP API by turning requests into calls on a mesh manager. RegisterMeshRoutes()
 * adds the routes one after another and stops at the first error. A handler checks its input first
 * and then calls the manager in one of three ways: directly, through rt::Offload(), or on a thread
 * from meshWaitSlot() when a remote peer has to answer. Helpers that write a refusal themselves
 * say so by their result, and the handler must then return without writing again. Manager errors
 * go through writeMeshError(), except where a route needs a finer answer.
 */
#include "handler/mesh_api.h"

#include "handler/http.h"
#include "mesh/governance.h"
#include "mesh/mesh_time.h"
#include "rt/duration.h"
#include "rt/json_depth.h"
#include "rt/json_text.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/wait_pool.h"

namespace bellwick::handler {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Task = net::Task;

namespace {

// Calls that wait for a remote peer (or for an approval) run on threads of
// their own, never on the shared blocking pool that sign-in and the
// registry need: kMaxMeshWaits at once. A slot for one such call, or the
// refusal written.
std::optional<rt::WaitPool::Slot> meshWaitSlot(net::ResponseWriter& w) {
  static rt::WaitPool* waits = new rt::WaitPool(kMaxMeshWaits);  // lives as long as the process
  std::optional<rt::WaitPool::Slot> slot = waits->TryAcquire();
  // An empty result means that the 503 is already written, so the handler just returns.
  if (!slot) writeError(w, 503, kMeshWaitsFullText);
  return slot;
}

// The body as JSON: none when it is not valid; `tooLarge` beyond the limit.
boost::asio::awaitable<std::optional<json>> readJSON(net::Request& req, bool& tooLarge) {
  rt::Result<std::string> body = co_await req.ReadBody(kMeshBodyLimit);
  if (!body) {
    // Other read failures leave the flag as it was, so callers start it at false and check it
    // before they look at the body; otherwise a body over the limit would be answered 400 instead
    // of 413.
    tooLarge = rt::Is(body.error(), net::ErrBodyTooLarge);
    co_return std::nullopt;
  }
  json parsed = rt::ParseJson<json>(*body);
  // A discarded value is how the parser reports bad text without throwing. A body of null is valid
  // text and comes back as a JSON null; it is left to the caller's is_object() check.
  if (parsed.is_discarded()) co_return std::nullopt;
  co_return parsed;
}

// A time-out in milliseconds from a body: one that is not positive leaves the
// manager's default; one longer than a day is answered 400 before any clock
// arithmetic sees it.
bool timeoutRefused(net::ResponseWriter& w, const char* key, int64_t ms) {
  // Zero and negative values pass, as do those CheckedMillis() accepts, so the handler can build
  // std::chrono::milliseconds from the number afterwards. True means that the 400 has been
  // written.
  if (ms <= 0 || rt::CheckedMillis(ms)) return false;
  writeError(w, 400,
             std::string(key) + " must be at most " +
                 std::to_string(rt::kMaxOutsideDuration.count()) + " milliseconds");
  return true;
}

bool tooLargeAnswered(net::ResponseWriter& w, bool tooLarge) {
  if (tooLarge) writeError(w, 413, "request body too large");
  return tooLarge;
}

// A text member: absent and null give "", another kind fails.
bool textMember(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  // The output is left untouched here, so the default comes from the caller's variable, which has
  // to start empty.
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

template <class T>
ojson listOf(const std::vector<T>& items) {
  ojson a = ojson::array();
  for (const T& i : items) a.push_back(mesh::ToJSON(i));
  return a;
}

// How a listing writes an empty list: null, as every listing route does, or
// [] for the two that always answer a list (the trust pins, the history).
enum class emptyList { kNull, kArray };

// {"count": n, <key>: [items]}, the form of every listing route.
template <class T>
void writeCountedList(net::ResponseWriter& w, const char* key, const std::vector<T>& items,
                      emptyList empty = emptyList::kNull) {
  ojson out;
  out["count"] = items.size();
  // With no events the answer is {"count":0,"events":null}, and with no trust pins
  // {"count":0,"peers":[]}.
  out[key] = items.empty() && empty == emptyList::kNull ? ojson() : listOf(items);
  writeOrderedJSON(w, 200, out);
}

// {"count": n, <key>: [records]} for records whose JSON is their Marshal
// text; null for none.
template <class T, class F>
void writeCountedRecords(net::ResponseWriter& w, const char* key, const std::vector<T>& items,
                         F marshal) {
  ojson list = ojson::array();
  // The Marshal text is parsed again rather than put in as a string, so it nests as an object with
  // its own member order. parse() throws on bad text, so marshal has to give complete JSON for a
  // record.
  for (const T& i : items) list.push_back(ojson::parse(marshal(i)));
  ojson out;
  out["count"] = items.size();
  out[key] = items.empty() ? ojson() : std::move(list);
  writeOrderedJSON(w, 200, out);
}

ojson stubJSON(const mesh::TaskStub& s) { return ojson::parse(mesh::MarshalTaskStub(s)); }
ojson taskJSON(const mesh::Task& t) { return ojson::parse(mesh::MarshalTask(t)); }

// A decimal integer ("+" or "-" allowed); none when it is not one or does
// not fit.
std::optional<int64_t> parseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
    // Checked before the multiplication, as signed overflow is undefined. With v at
    // 922337203685477580 a next digit 7 gives exactly INT64_MAX and passes; for 8 the bound drops
    // to 922337203685477579 and the number is refused.
    if (v > (INT64_MAX - (s[k] - '0')) / 10) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  // The sign is applied to a magnitude that already fits, so the negation cannot overflow; in
  // return INT64_MIN itself is refused.
  return s[0] == '-' ? -v : v;
}

// "limit": 1 to 500; anything else means 50.
int listLimit(const net::Request& req) {
  std::optional<int64_t> n = parseDecimal(req.QueryValue("limit").value_or(""));
  // Out of range falls back and is not clamped: 500 stays 500, but 501 gives 50.
  if (!n || *n < 1 || *n > 500) return 50;
  return static_cast<int>(*n);
}

// "tail": 0 for missing, unparsable or not positive; at most 128.
int64_t tailChunks(const net::Request& req) {
  std::optional<int64_t> n = parseDecimal(req.QueryValue("tail").value_or(""));
  if (!n || *n <= 0) return 0;
  // Clamped, unlike listLimit(): a tail of 500 gives 128.
  return std::min<int64_t>(*n, 128);
}

std::string taskNote(std::string_view lead, const std::string& id) {
  return std::string(lead) + "; poll GET /api/mesh/tasks/" + id +
         " (refresh=true fetches the current state from the peer)";
}

// The path's "{id}", trimmed; an empty one is answered 400 with `missing`.
bool pathID(net::Request& req, net::ResponseWriter& w, const char* missing, std::string& id) {
  // Trimmed before use, so the manager sees the same id that the error texts quote. A false result
  // means that the 400 is written.
  id = rt::Trimmed(req.PathValue("id"));
  if (id.empty()) writeError(w, 400, missing);
  return !id.empty();
}

// Follows textMember(): absent or null keeps the caller's value. Numbers and the text "true" fail
// instead of being converted.
bool boolMember(const json& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool intMember(const json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// The defaults are what an absent or null member means: empty texts, false flags, and a time-out
// of 0, which leaves the manager's default. The input stays a JSON null when it is not sent.
struct taskCreateRequest {
  std::string target, skill, taskID, notifyURL;
  json input;
  bool stream = false, allowInput = false;
  int64_t createTimeoutMs = 0;
};

// Takes the result of readJSON() as it is, so a missing, unparsable or wrongly shaped body ends in
// the same 400. An empty target is no decoding error and is left to the handler, which has its own
// text for it.
std::optional<taskCreateRequest> decodeTaskCreate(const std::optional<json>& body) {
  taskCreateRequest r;
  if (!body || !body->is_object()) return std::nullopt;
  const json& b = *body;
  if (!textMember(b, "target", r.target) || !textMember(b, "skill", r.skill) ||
      !textMember(b, "taskId", r.taskID) || !textMember(b, "notifyUrl", r.notifyURL) ||
      !boolMember(b, "stream", r.stream) || !boolMember(b, "allowInput", r.allowInput) ||
      !intMember(b, "createTimeoutMs", r.createTimeoutMs)) {
    return std::nullopt;
  }
  if (auto it = b.find("input"); it != b.end()) {
    // Input has to be an object or null here; the dispatch, mailbox and approval routes take a
    // value of any kind.
    if (!it->is_null() && !it->is_object()) return std::nullopt;
    r.input = *it;
  }
  return r;
}

// The body of a task input: "caller" and the raw text of "input" as sent.
struct taskInputRequest {
  std::string caller;
  std::string input;
};

// Goes through the body twice: the parsed form proves that it is a JSON object and gives the
// caller, and the scan gives the text of input untouched. Writing the parsed value out again would
// not do, since json sorts object keys and may write numbers differently.
boost::asio::awaitable<std::optional<taskInputRequest>> readTaskInput(net::Request& req,
                                                                      bool& tooLarge) {
  rt::Result<std::string> body = co_await req.ReadBody(kMeshBodyLimit);
  if (!body) {
    tooLarge = rt::Is(body.error(), net::ErrBodyTooLarge);
    co_return std::nullopt;
  }
  json parsed = rt::ParseJson<json>(*body);
  if (parsed.is_discarded() || !parsed.is_object()) co_return std::nullopt;
  taskInputRequest r;
  if (!textMember(parsed, "caller", r.caller)) co_return std::nullopt;
  rt::Result<std::vector<rt::Member>> members = rt::ScanObject(*body);
  if (!members) co_return std::nullopt;
  for (const rt::Member& m : *members) {
    if (m.key == "input") r.input = std::string(m.raw);  // the last one counts, as for the decoder
  }
  co_return r;
}

// "POST/GET /api/mesh/tasks", "GET /api/mesh/tasks/{id}" and its cancel,
// retry and input: remote task stubs, or with "caller" (or "role=executor")
// the tasks this gateway runs for peers.
rt::Error registerMeshTaskRoutes(const mesh::ManagerPtr& m, const RouteAdder& route) {
  // The lambdas capture m by copy, because they run after this function's reference is gone. The
  // copy lives in the lambda object and not in the coroutine's frame, so the stored handler must
  // outlive the requests it is running.
  if (rt::Error e =
          route("POST /api/mesh/tasks", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            bool big = false;
            std::optional<json> body = co_await readJSON(req, big);
            // The size test precedes decoding: both failures leave the body empty, and just the
            // flag tells 413 from 400.
            if (tooLargeAnswered(w, big)) co_return;
            std::optional<taskCreateRequest> r = decodeTaskCreate(body);
            if (!r) {
              writeError(w, 400, "invalid JSON body");
              co_return;
            }
            // Trimming serves the test alone; the manager gets the target as it was sent.
            if (rt::Trimmed(r->target).empty()) {
              writeError(w, 400, "target is required");
              co_return;
            }
            if (timeoutRefused(w, "createTimeoutMs", r->createTimeoutMs)) co_return;
            // (No declarations in the conditions of a coroutine's if: GCC 12
            // destroys such a variable twice when the branch returns.)
            // The guard resolves the receiver's host: off the event loop.
            rt::Error refused =
                co_await rt::Offload([&] { return m->checkNotifyURL(r->notifyURL); });
            if (refused) {
              writeError(w, 400, refused.Message());
              co_return;
            }
            taskCreateRequest create = std::move(*r);
            // Taken after the checks, so a request that is going to be refused does not occupy a
            // waiting thread.
            std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
            if (!slot) co_return;
            // The lambda refers to locals of this coroutine from another thread. That relies on
            // the frame staying suspended until the call is over. The calls through rt::Offload()
            // rest on the same rule.
            auto stub = co_await slot->Run([&] {
              return m->CreateRemoteTask(create.target, create.skill, create.input, create.taskID,
                                         create.stream, create.allowInput, create.notifyURL,
                                         std::chrono::milliseconds(create.createTimeoutMs));
            });
            if (!stub) {
              writeMeshError(w, stub.error());
              co_return;
            }
            ojson out;
            out["task"] = stubJSON(*stub);
            out["note"] = taskNote("accepted: the task runs on the peer", stub->TaskID);
            writeOrderedJSON(w, 202, out);
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/tasks", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            const int limit = listLimit(req);
            mesh::Time before{};
            std::string text = req.QueryValue("before").value_or("");
            if (!text.empty()) {
              std::optional<mesh::Time> t = mesh::ParseTime(text);
              if (!t) {
                writeError(w, 400, "before must be an RFC3339 timestamp");
                co_return;
              }
              before = *t;
            }
            // Compared exactly: with another role, or none, the stubs are listed, and caller,
            // status and beforeId have no effect.
            if (req.QueryValue("role").value_or("") == "executor") {
              mesh::TaskFilter f;
              f.Caller = rt::Trimmed(req.QueryValue("caller").value_or(""));
              f.States = splitQueryList(req.QueryValue("status").value_or(""));
              f.Before = before;
              f.BeforeTaskID = req.QueryValue("beforeId").value_or("");
              f.Limit = limit;
              auto tasks = co_await rt::Offload([&] { return m->ExecutorTasks(f); });
              if (!tasks) {
                writeMeshError(w, tasks.error());
                co_return;
              }
              writeCountedRecords(w, "tasks", *tasks, mesh::MarshalTask);
              co_return;
            }
            auto stubs = co_await rt::Offload([&] { return m->TaskStubs(before, limit); });
            if (!stubs) {
              writeMeshError(w, stubs.error());
              co_return;
            }
            writeCountedRecords(w, "tasks", *stubs, mesh::MarshalTaskStub);
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/tasks/{id}", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            std::string id;
            if (!pathID(req, w, "task id is required", id)) co_return;
            const int64_t tail = tailChunks(req);
            std::string caller = rt::Trimmed(req.QueryValue("caller").value_or(""));
            // A caller selects the tasks this gateway runs itself, looked up by caller and id
            // together; without one the id names the stub of a task on a peer.
            if (!caller.empty()) {
              auto task = co_await rt::Offload([&] { return m->ExecutorTask(caller, id); });
              if (!task) {
                writeMeshError(w, task.error());
                co_return;
              }
              // The result has two layers: the outer one reports a failed lookup, the inner one
              // that there is no such task. Both are checked before the double dereference below.
              if (!*task) {
                writeError(w, 404, "no task " + rt::Quote(id) + " for caller " + rt::Quote(caller));
                co_return;
              }
              mesh::TaskWithChunks withChunks{**task, {}};
              if (tail > 0) withChunks.Chunks = m->TaskTail(caller, id, tail);
              ojson out;
              out["task"] = ojson::parse(mesh::MarshalTaskWithChunks(withChunks));
              writeOrderedJSON(w, 200, out);
              co_return;
            }
            auto found = co_await rt::Offload([&] { return m->TaskStubByID(id); });
            if (!found) {
              writeMeshError(w, found.error());
              co_return;
            }
            if (!*found) {
              writeError(w, 404, "no task " + rt::Quote(id));
              co_return;
            }
            // The stored state is the fallback for the refresh below, so it is copied before the
            // peer is asked.
            mesh::TaskStub stub = **found;
            std::vector<mesh::TaskChunk> chunks;
            // The text must be exactly "true"; refresh=1 does not count. Asking for a tail also
            // forces the trip to the peer, since the chunks come from its answer.
            if (req.QueryValue("refresh").value_or("") == "true" || tail > 0) {
              std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
              if (!slot) co_return;
              mesh::Manager::StubRefresh fresh =
                  co_await slot->Run([&] { return m->RefreshTaskStub(id, tail); });
              // A failed refresh is not an error to the client: it gets 200 with the stored state
              // and no chunks. A full wait pool, by contrast, has already ended in 503 above.
              if (!fresh.err && fresh.stub) {
                stub = *fresh.stub;
                chunks = std::move(fresh.task.Chunks);
              }
            }
            ojson out;
            out["task"] = stubJSON(stub);
            if (!chunks.empty()) {
              ojson list = ojson::array();
              for (const mesh::TaskChunk& c : chunks)
                list.push_back(ojson{{"seq", c.Seq}, {"text", c.Text}, {"last", c.Last}});
              out["chunks"] = std::move(list);
            }
            writeOrderedJSON(w, 200, out);
          })) {
    return e;
  }
  // Cancelling splits by caller: with one, the local task is cancelled through rt::Offload();
  // without one, the peer has to be told, which can take long and so needs a wait slot.
  if (rt::Error e = route("POST /api/mesh/tasks/{id}/cancel",
                          [m](net::Request& req, net::ResponseWriter& w) -> Task {
                            std::string id;
                            if (!pathID(req, w, "task id is required", id)) co_return;
                            std::string caller = rt::Trimmed(req.QueryValue("caller").value_or(""));
                            if (!caller.empty()) {
                              auto task = co_await rt::Offload(
                                  [&] { return m->CancelLocalTask(caller, id); });
                              if (!task) {
                                writeMeshError(w, task.error());
                                co_return;
                              }
                              writeOrderedJSON(w, 200, ojson{{"task", taskJSON(*task)}});
                              co_return;
                            }
                            std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
                            if (!slot) co_return;
                            mesh::Manager::StubResult r =
                                co_await slot->Run([&] { return m->CancelTaskByStub(id); });
                            if (r.err || !r.stub) {
                              writeMeshError(w, r.err);
                              co_return;
                            }
                            writeOrderedJSON(w, 200, ojson{{"task", stubJSON(*r.stub)}});
                          })) {
    return e;
  }
  if (rt::Error e =
          route("POST /api/mesh/tasks/{id}/retry",
                [m](net::Request& req, net::ResponseWriter& w) -> Task {
                  std::string id;
                  if (!pathID(req, w, "task id is required", id)) co_return;
                  std::string caller = rt::Trimmed(req.QueryValue("caller").value_or(""));
                  // There is no fallback to stubs here: without a caller the request ends, while
                  // the cancel and input routes would turn to the peer.
                  if (caller.empty()) {
                    writeError(w, 400, "caller is required (executor tasks are per-tenant)");
                    co_return;
                  }
                  auto task = co_await rt::Offload([&] { return m->RetryTask(caller, id); });
                  if (!task) {
                    writeMeshError(w, task.error());
                    co_return;
                  }
                  ojson out;
                  out["task"] = taskJSON(*task);
                  out["note"] = "requeued: the task runs again under its original id and settings";
                  writeOrderedJSON(w, 202, out);
                })) {
    return e;
  }
  // The last registration is returned directly, so its error, or none, is the result of the whole
  // group.
  return route(
      "POST /api/mesh/tasks/{id}/input", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        std::string id;
        if (!pathID(req, w, "task id is required", id)) co_return;
        bool big = false;
        std::optional<taskInputRequest> body = co_await readTaskInput(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        if (!body) {
          writeError(w, 400, "invalid JSON body");
          co_return;
        }
        std::string caller = rt::Trimmed(body->caller);
        // The body's caller wins: with "a" in the body and caller=b in the query, a is used. A
        // blank one in the body counts as missing.
        if (caller.empty()) caller = rt::Trimmed(req.QueryValue("caller").value_or(""));
        if (!caller.empty()) {
          std::string input = body->input;
          auto task = co_await rt::Offload([&] { return m->ResolveTaskInput(caller, id, input); });
          if (!task) {
            writeMeshError(w, task.error());
            co_return;
          }
          ojson out;
          out["task"] = taskJSON(*task);
          out["note"] = "resumed: the answer continues the task's conversation on the agent";
          writeOrderedJSON(w, 202, out);
          co_return;
        }
        std::string input = body->input;
        // Without a caller the answer has to travel to the edge that owns the task, so the call
        // runs on a wait thread.
        std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
        if (!slot) co_return;
        mesh::Manager::StubResult r =
            co_await slot->Run([&] { return m->SubmitTaskInput(id, input); });
        if (r.err || !r.stub) {
          writeMeshError(w, r.err);
          co_return;
        }
        ojson out;
        out["task"] = stubJSON(*r.stub);
        out["note"] =
            taskNote("accepted: the answer was delivered to the owning edge", r.stub->TaskID);
        writeOrderedJSON(w, 202, out);
      });
}

// "GET/POST /api/mesh/approvals": one handler; GET (and HEAD, which the
// table hands to GET routes) lists, POST files.
net::Handler meshApprovals(const mesh::ManagerPtr& m) {
  // Registered twice by RegisterMeshRoutes(), once per method, as separate lambda objects that
  // behave alike. A method other than GET and HEAD is taken as filing.
  return [m](net::Request& req, net::ResponseWriter& w) -> Task {
    if (req.Method() == "GET" || req.Method() == "HEAD") {
      writeCountedList(w, "approvals", m->PendingApprovals());
      co_return;
    }
    bool big = false;
    std::optional<json> body = co_await readJSON(req, big);
    if (tooLargeAnswered(w, big)) co_return;
    std::string target, skill;
    // The order counts: textMember() is reached once there is a body and it is an object.
    if (!body || !body->is_object() || !textMember(*body, "target", target) ||
        !textMember(*body, "skill", skill)) {
      writeError(w, 400, "invalid JSON body");
      co_return;
    }
    if (rt::Trimmed(target).empty() || rt::Trimmed(skill).empty()) {
      writeError(w, 400, "target and skill are required");
      co_return;
    }
    // contains() comes first because operator[] on a json that is not const would add the missing
    // member. An absent input is passed on as null.
    json input = body->contains("input") ? (*body)["input"] : json();
    std::string id = m->RequestApproval(target, skill, input);
    writeOrderedJSON(w, 202, ojson{{"approvalId", id}, {"status", "pending"}});
  };
}

rt::Error registerMeshApprovalDecisionRoutes(const mesh::ManagerPtr& m, const RouteAdder& route) {
  if (rt::Error e =
          route("GET /api/mesh/history", [m](net::Request&, net::ResponseWriter& w) -> Task {
            writeCountedList(w, "approvals", m->ApprovalHistory(), emptyList::kArray);
            co_return;
          })) {
    return e;
  }
  return route(
      "POST /api/mesh/approvals/{id}/decision",
      [m](net::Request& req, net::ResponseWriter& w) -> Task {
        std::string id;
        if (!pathID(req, w, "approval id is required", id)) co_return;
        bool big = false;
        std::optional<json> body = co_await readJSON(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        std::string approver, decision, reason;
        if (!body || !body->is_object() || !textMember(*body, "approver", approver) ||
            !textMember(*body, "decision", decision) || !textMember(*body, "reason", reason)) {
          writeError(w, 400, "invalid JSON body");
          co_return;
        }
        // The decision text is not tested here; Approve() gets it as sent, and its error is sorted
        // out below.
        if (rt::Trimmed(approver).empty()) {
          writeError(w, 400, "approver is required");
          co_return;
        }
        // A decision is persisted through the state store: off the event loop.
        rt::Error err =
            co_await rt::Offload([&] { return m->Approve(id, approver, decision, reason); });
        if (!err) {
          writeOrderedJSON(w, 200, ojson{{"approvalId", id}, {"status", "decided"}});
          co_return;
        }
        // The causes of a failure are told apart here, in order: a decision already on record
        // gives 409 with its status, an unknown id 404, and the rest 409. Asking after the failure
        // also covers another approver who decided first while this request was under way.
        std::optional<mesh::Approval> done = m->DecidedApproval(id);
        if (done) {
          writeError(w, 409, "approval " + rt::Quote(id) + " was already " + done->Status);
        } else if (err.Message().find("unknown approval") != std::string::npos) {
          // Chosen by the wording of the message, so a change to that wording in the manager would
          // turn this 404 into a 409.
          writeError(w, 404, err.Message());
        } else {
          writeError(w, 409, err.Message());
        }
      });
}
}  // namespace

// Cuts at commas, trims the pieces and drops empty ones, so " a,,b , " gives a and b. Order and
// repeats are kept.
std::vector<std::string> splitQueryList(std::string_view text) {
  std::vector<std::string> out;
  std::string t = rt::Trimmed(text);
  if (t.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = t.find(',', start);
    std::string item = rt::Trimmed(std::string_view(t).substr(
        start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    // The piece after the last comma is handled by now. Without this exit start would become npos
    // + 1, which wraps round to 0, and the loop would begin again.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void writeMeshError(net::ResponseWriter& w, const rt::Error& err) {
  // An error that matches none of the kinds below stays at 502, with its own message as the text.
  int status = 502;
  if (rt::Is(err, mesh::ErrNotConnected)) {
    status = 503;
  } else if (rt::Is(err, mesh::ErrGovernanceDenied) || rt::Is(err, mesh::ErrApprovalTimedOut)) {
    status = 403;
  } else if (rt::Is(err, mesh::ErrNotSubjectSafe) || rt::Is(err, mesh::ErrEventTooLarge)) {
    status = 400;
  } else if (rt::Is(err, mesh::ErrTooManySubscriptions)) {
    status = 429;
  }
  writeError(w, status, err.Message());
}

// Adds the routes in a fixed order and returns the first error. Routes added before it stay in
// place, as nothing here takes them back, so the caller should treat an error as a failed setup.
rt::Error RegisterMeshRoutes(mesh::ManagerPtr m, const RouteAdder& add) {
  const RouteAdder& route = add;
  if (rt::Error e =
          route("GET /api/mesh/status", [m](net::Request&, net::ResponseWriter& w) -> Task {
            ojson s = co_await rt::Offload([&] { return m->Status(); });
            writeOrderedJSON(w, 200, s);
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/health", [m](net::Request&, net::ResponseWriter& w) -> Task {
            ojson s = co_await rt::Offload([&] { return m->Health(); });
            writeOrderedJSON(w, 200, s);
          })) {
    return e;
  }
  if (rt::Error e =
          route("POST /api/mesh/register", [m](net::Request&, net::ResponseWriter& w) -> Task {
            auto r = co_await rt::Offload([&] { return m->Register(); });
            if (!r) {
              writeMeshError(w, r.error());
            } else {
              writeOrderedJSON(w, 200, mesh::ToJSON(*r));
            }
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/agents", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            // The filters are read and copied here, so the lambda that runs on another thread
            // touches locals and not the request. Missing filters are passed as empty.
            std::vector<std::string> caps =
                splitQueryList(req.QueryValue("capabilities").value_or(""));
            std::vector<std::string> skills =
                splitQueryList(req.QueryValue("skillIds").value_or(""));
            std::string avail = rt::Trimmed(req.QueryValue("availability").value_or(""));
            rt::ContextPtr ctx = req.Context();
            std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
            if (!slot) co_return;
            auto r = co_await slot->Run([&] { return m->Discover(ctx, caps, skills, avail); });
            if (!r) {
              writeMeshError(w, r.error());
              co_return;
            }
            writeCountedList(w, "agents", *r);
          })) {
    return e;
  }
  // Dispatch waits for the peer's reply and answers with it in the same request, unlike task
  // creation, which hands out an id to poll.
  if (rt::Error e =
          route("POST /api/mesh/dispatch", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            bool big = false;
            std::optional<json> body = co_await readJSON(req, big);
            if (tooLargeAnswered(w, big)) co_return;
            std::string target, skill;
            int64_t timeoutMs = 0;
            json input;
            bool ok = body && body->is_object() && textMember(*body, "target", target) &&
                      textMember(*body, "skill", skill);
            // An explicit null counts as absent and leaves 0, the manager's default. A text or a
            // fraction makes the body invalid.
            if (ok && body->contains("timeoutMs") && !(*body)["timeoutMs"].is_null()) {
              ok = (*body)["timeoutMs"].is_number_integer();
              if (ok) timeoutMs = (*body)["timeoutMs"].get<int64_t>();
            }
            if (!ok) {
              writeError(w, 400, "invalid JSON body");
              co_return;
            }
            if (body->contains("input")) input = (*body)["input"];
            if (rt::Trimmed(target).empty() || rt::Trimmed(skill).empty()) {
              writeError(w, 400, "target and skill are required");
              co_return;
            }
            if (timeoutRefused(w, "timeoutMs", timeoutMs)) co_return;
            std::optional<rt::WaitPool::Slot> slot = meshWaitSlot(w);
            if (!slot) co_return;
            mesh::DispatchResult r = co_await slot->Run([&] {
              return m->Dispatch(target, skill, input, std::chrono::milliseconds(timeoutMs));
            });
            // There are three outcomes. A reply without an error is passed on with 200; a reply
            // with an error gives 502 and carries both, so the client can read what the peer said;
            // with no reply the kind of error picks the status.
            if (!r.err && r.reply) {
              writeOrderedJSON(w, 200, ojson::parse(*mesh::marshal(*r.reply)));
            } else if (r.reply) {
              ojson out;
              out["error"] = r.err.Message();
              out["response"] = ojson::parse(*mesh::marshal(*r.reply));
              writeOrderedJSON(w, 502, out);
            } else {
              writeMeshError(w, r.err);
            }
          })) {
    return e;
  }
  // A mailbox message is queued and not answered, so it goes through rt::Offload() and takes no
  // wait slot.
  if (rt::Error e =
          route("POST /api/mesh/mailbox", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            bool big = false;
            std::optional<json> body = co_await readJSON(req, big);
            if (tooLargeAnswered(w, big)) co_return;
            std::string target, skill, taskID;
            if (!body || !body->is_object() || !textMember(*body, "target", target) ||
                !textMember(*body, "skill", skill) || !textMember(*body, "taskId", taskID)) {
              writeError(w, 400, "invalid JSON body");
              co_return;
            }
            json input = body->contains("input") ? (*body)["input"] : json();
            if (rt::Trimmed(target).empty() || rt::Trimmed(skill).empty()) {
              writeError(w, 400, "target and skill are required");
              co_return;
            }
            auto r =
                co_await rt::Offload([&] { return m->SendMailbox(target, skill, input, taskID); });
            if (!r) {
              writeMeshError(w, r.error());
              co_return;
            }
            ojson out;
            out["accepted"] = true;
            out["sequence"] = *r;
            out["target"] = target;
            out["note"] =
                "queued in the peer's durable mailbox; it is not answered, and is delivered at "
                "least once";
            writeOrderedJSON(w, 202, out);
          })) {
    return e;
  }
  if (rt::Error e = registerMeshTaskRoutes(m, route)) return e;
  if (rt::Error e =
          route("POST /api/mesh/emit", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            bool big = false;
            std::optional<json> body = co_await readJSON(req, big);
            if (tooLargeAnswered(w, big)) co_return;
            std::string type;
            if (!body || !body->is_object() || !textMember(*body, "type", type)) {
              writeError(w, 400, "invalid JSON body");
              co_return;
            }
            if (rt::Trimmed(type).empty()) {
              writeError(w, 400, "type is required");
              co_return;
            }
            json data = body->contains("data") ? (*body)["data"] : json();
            rt::Error err = co_await rt::Offload([&] { return m->Emit(type, data); });
            if (err) {
              writeMeshError(w, err);
              co_return;
            }
            writeOrderedJSON(w, 200, ojson{{"emitted", "mesh.event." + type}});
          })) {
    return e;
  }
  if (rt::Error e =
          route("POST /api/mesh/subscribe", [m](net::Request& req, net::ResponseWriter& w) -> Task {
            bool big = false;
            std::optional<json> body = co_await readJSON(req, big);
            if (tooLargeAnswered(w, big)) co_return;
            std::string subject;
            // The body is optional: when it is missing, unparsable or not an object, or subject is
            // of the wrong kind, the manager is asked with an empty subject. Just a body over the
            // limit is refused.
            if (body && body->is_object() && !textMember(*body, "subject", subject))
              subject.clear();
            // Not the request's context, so the subscription is not tied to the request that asked
            // for it.
            rt::ContextPtr ctx = rt::Background();
            auto r = co_await rt::Offload([&] { return m->Subscribe(ctx, subject); });
            if (!r) {
              writeMeshError(w, r.error());
              co_return;
            }
            writeOrderedJSON(w, 200, mesh::ToJSON(*r));
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/events", [m](net::Request&, net::ResponseWriter& w) -> Task {
            // Read on the event loop without rt::Offload(), so Events() has to stay quick. The
            // same goes for the reputation and trust calls below.
            std::vector<mesh::EventRecord> ev = m->Events();
            writeCountedList(w, "events", ev);
            co_return;
          })) {
    return e;
  }
  if (rt::Error e =
          route("GET /api/mesh/reputation", [m](net::Request&, net::ResponseWriter& w) -> Task {
            std::vector<mesh::Reputation> reps = m->Reputation();
            writeCountedList(w, "agents", reps);
            co_return;
          })) {
    return e;
  }
  if (rt::Error e = route("GET /api/mesh/approvals", meshApprovals(m))) return e;
  if (rt::Error e = route("POST /api/mesh/approvals", meshApprovals(m))) return e;
  if (rt::Error e =
          route("GET /api/mesh/trust", [m](net::Request&, net::ResponseWriter& w) -> Task {
            std::vector<mesh::PeerPin> pins = m->TrustPeers();
            writeCountedList(w, "peers", pins, emptyList::kArray);
            co_return;
          })) {
    return e;
  }
  return registerMeshApprovalDecisionRoutes(m, route);
}

}  // namespace bellwick::handler
