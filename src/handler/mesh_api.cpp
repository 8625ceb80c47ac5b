#include "handler/mesh_api.h"

#include "flags/parse.h"
#include "handler/http.h"
#include "mesh/governance.h"
#include "rt/runtime.h"

namespace bellwick::handler {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using Task = net::Task;

namespace {

std::string trim(std::string_view s) { return std::string(flags::TrimSpace(s)); }

// The body as JSON: none when it is not valid; `tooLarge` beyond the limit.
boost::asio::awaitable<std::optional<json>> readJSON(net::Request& req, bool& tooLarge) {
  rt::Result<std::string> body = co_await req.ReadBody(kMeshBodyLimit);
  if (!body) {
    tooLarge = rt::Is(body.error(), net::ErrBodyTooLarge);
    co_return std::nullopt;
  }
  try {
    co_return json::parse(*body);
  } catch (...) {
    co_return std::nullopt;
  }
}

bool tooLargeAnswered(net::ResponseWriter& w, bool tooLarge) {
  if (tooLarge) writeError(w, 413, "request body too large");
  return tooLarge;
}

// A text member: absent and null give "", another kind fails.
bool textMember(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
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

// {"count": n, <key>: [items]}, the form of every listing route.
template <class T>
void writeCountedList(net::ResponseWriter& w, const char* key, const std::vector<T>& items) {
  ojson out;
  out["count"] = items.size();
  out[key] = listOf(items);
  writeOrderedJSON(w, 200, out);
}

}  // namespace

std::vector<std::string> splitQueryList(std::string_view text) {
  std::vector<std::string> out;
  std::string t = trim(text);
  if (t.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = t.find(',', start);
    std::string item = trim(std::string_view(t).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

void writeMeshError(net::ResponseWriter& w, const rt::Error& err) {
  int status = 502;
  if (rt::Is(err, mesh::ErrNotConnected)) {
    status = 503;
  } else if (rt::Is(err, mesh::ErrGovernanceDenied) || rt::Is(err, mesh::ErrApprovalTimedOut)) {
    status = 403;
  }
  writeError(w, status, err.Message());
}

rt::Error RegisterMeshRoutes(mesh::ManagerPtr m, const RouteAdder& add) {
  auto route = [&](std::string_view pattern, net::Handler h) { return add(pattern, std::move(h)); };
  if (rt::Error e = route("GET /api/mesh/status", [m](net::Request&, net::ResponseWriter& w) -> Task {
        ojson s = co_await rt::Offload([&] { return m->Status(); });
        writeOrderedJSON(w, 200, s);
      })) {
    return e;
  }
  if (rt::Error e = route("GET /api/mesh/health", [m](net::Request&, net::ResponseWriter& w) -> Task {
        ojson s = co_await rt::Offload([&] { return m->Health(); });
        writeOrderedJSON(w, 200, s);
      })) {
    return e;
  }
  if (rt::Error e = route("POST /api/mesh/register", [m](net::Request&, net::ResponseWriter& w) -> Task {
        auto r = co_await rt::Offload([&] { return m->Register(); });
        if (!r) {
          writeMeshError(w, r.error());
        } else {
          writeOrderedJSON(w, 200, mesh::ToJSON(*r));
        }
      })) {
    return e;
  }
  if (rt::Error e = route("GET /api/mesh/agents", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        std::vector<std::string> caps = splitQueryList(req.QueryValue("capabilities").value_or(""));
        std::vector<std::string> skills = splitQueryList(req.QueryValue("skillIds").value_or(""));
        std::string avail = trim(req.QueryValue("availability").value_or(""));
        rt::ContextPtr ctx = req.Context();
        auto r = co_await rt::Offload([&] { return m->Discover(ctx, caps, skills, avail); });
        if (!r) {
          writeMeshError(w, r.error());
          co_return;
        }
        writeCountedList(w, "agents", *r);
      })) {
    return e;
  }
  if (rt::Error e = route("POST /api/mesh/dispatch", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        bool big = false;
        std::optional<json> body = co_await readJSON(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        std::string target, skill;
        int64_t timeoutMs = 0;
        json input;
        bool ok = body && body->is_object() && textMember(*body, "target", target) && textMember(*body, "skill", skill);
        if (ok && body->contains("timeoutMs") && !(*body)["timeoutMs"].is_null()) {
          ok = (*body)["timeoutMs"].is_number_integer();
          if (ok) timeoutMs = (*body)["timeoutMs"].get<int64_t>();
        }
        if (!ok) {
          writeError(w, 400, "invalid JSON body");
          co_return;
        }
        if (body->contains("input")) input = (*body)["input"];
        if (trim(target).empty() || trim(skill).empty()) {
          writeError(w, 400, "target and skill are required");
          co_return;
        }
        mesh::DispatchResult r = co_await rt::Offload(
            [&] { return m->Dispatch(target, skill, input, std::chrono::milliseconds(timeoutMs)); });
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
  if (rt::Error e = route("POST /api/mesh/mailbox", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        bool big = false;
        std::optional<json> body = co_await readJSON(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        std::string target, skill, taskID;
        if (!body || !body->is_object() || !textMember(*body, "target", target) || !textMember(*body, "skill", skill) ||
            !textMember(*body, "taskId", taskID)) {
          writeError(w, 400, "invalid JSON body");
          co_return;
        }
        json input = body->contains("input") ? (*body)["input"] : json();
        if (trim(target).empty() || trim(skill).empty()) {
          writeError(w, 400, "target and skill are required");
          co_return;
        }
        auto r = co_await rt::Offload([&] { return m->SendMailbox(target, skill, input, taskID); });
        if (!r) {
          writeMeshError(w, r.error());
          co_return;
        }
        ojson out;
        out["accepted"] = true;
        out["sequence"] = *r;
        out["target"] = target;
        out["note"] = "queued in the peer's durable mailbox; it is not answered, and is delivered at least once";
        writeOrderedJSON(w, 202, out);
      })) {
    return e;
  }
  if (rt::Error e = route("POST /api/mesh/emit", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        bool big = false;
        std::optional<json> body = co_await readJSON(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        std::string type;
        if (!body || !body->is_object() || !textMember(*body, "type", type)) {
          writeError(w, 400, "invalid JSON body");
          co_return;
        }
        if (trim(type).empty()) {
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
  if (rt::Error e = route("POST /api/mesh/subscribe", [m](net::Request& req, net::ResponseWriter& w) -> Task {
        bool big = false;
        std::optional<json> body = co_await readJSON(req, big);
        if (tooLargeAnswered(w, big)) co_return;
        std::string subject;
        if (body && body->is_object() && !textMember(*body, "subject", subject)) subject.clear();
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
  if (rt::Error e = route("GET /api/mesh/events", [m](net::Request&, net::ResponseWriter& w) -> Task {
        std::vector<mesh::EventRecord> ev = m->Events();
        writeCountedList(w, "events", ev);
        co_return;
      })) {
    return e;
  }
  if (rt::Error e = route("GET /api/mesh/reputation", [m](net::Request&, net::ResponseWriter& w) -> Task {
        std::vector<mesh::Reputation> reps = m->Reputation();
        writeCountedList(w, "agents", reps);
        co_return;
      })) {
    return e;
  }
  return route("GET /api/mesh/trust", [m](net::Request&, net::ResponseWriter& w) -> Task {
    std::vector<mesh::PeerPin> pins = m->TrustPeers();
    writeCountedList(w, "peers", pins);
    co_return;
  });
}

}  // namespace bellwick::handler
