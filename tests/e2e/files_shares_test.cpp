// File upload, directory import, public history shares and the image
// proxy's URL rule against the real gateway, with scripted agents on
// "/ws/v2/agent".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/raw_sockets.h"

namespace bellwick::e2e {
namespace {

using namespace std::chrono_literals;

// The multipart delimiter that Form writes and that Post and the hand-written request heads
// announce, so the two sides must stay equal. Form does not check values for it: a value holding a
// line break, two hyphens and this text would end its part early.
constexpr const char* kBoundary = "e2e-bOuNdArY";

// One multipart part. An empty filename makes it a plain field such as workdir or paths, and an
// empty type leaves the Content-Type line out, which the upload test expects to reach the agent as
// an empty mime type.
struct Part {
  std::string name;
  std::string value;
  std::string filename;  // non-empty: a file part
  std::string type;
};

// Builds the body in the order given, with names and values copied byte for byte and nothing
// escaped, so NUL bytes and text that is not UTF-8 pass through. The closing delimiter is 2 + 12 +
// 4 = 18 bytes long; two tests cut it off by length to get an unfinished form, so a change to this
// ending must be made there too.
std::string Form(const std::vector<Part>& parts) {
  std::string b;
  for (const Part& p : parts) {
    b += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
         "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n";
    if (!p.type.empty()) b += "Content-Type: " + p.type + "\r\n";
    b += "\r\n" + p.value + "\r\n";
  }
  return b + "--" + kBoundary + "--\r\n";
}

// A scripted agent: `answer` builds the reply to each envelope (none: silence);
// every envelope is kept.
class Agent {
 public:
  using Answer = std::function<std::optional<gw::AgentEnvelope>(const gw::GatewayEnvelope&)>;
  // The callback holds this object's address, so the object must stay where it was built for as
  // long as the agent runs. It replies through its parameter and not through agent_, which is not
  // assigned until SignIn returns.
  Agent(uint16_t port, std::string id, Answer answer) : answer_(std::move(answer)) {
    AgentOptions o{.id = std::move(id)};
    o.on_envelope = [this](TestAgent& a, const gw::GatewayEnvelope& env) {
      {
        // The envelope is kept before the answer is built, so a test that has its HTTP answer also
        // finds the envelope in Seen(). The lock ends here, ahead of answer_: an answer that
        // sleeps or waits must not block Seen().
        std::lock_guard<std::mutex> l(mu_);
        seen_.push_back(env);
      }
      if (std::optional<gw::AgentEnvelope> r = answer_(env)) {
        // The reply carries the request's id, which ties it to the request that waits. Answers
        // built by the tests therefore leave the id unset.
        r->set_request_id(env.request_id());
        a.SendEnvelope(*r);
      }
    };
    agent_ = TestAgent::SignIn(port, std::move(o));
  }
  bool ok() const { return agent_ != nullptr; }
  // Returns a copy taken under the lock, so a test can hold references into its own copy while
  // more envelopes arrive.
  std::vector<gw::GatewayEnvelope> Seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  TestAgent& agent() { return *agent_; }

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<gw::GatewayEnvelope> seen_;
  // Declared last so that it is destroyed first, ahead of the list, the mutex and the answer
  // function that its callback uses.
  std::unique_ptr<TestAgent> agent_;
};

// An agent's refusal. The tests below pin how its code becomes an HTTP status: for uploads 404 and
// 409 pass through, while 500 and a missing code (0) become 502; the message is passed on in the
// JSON error.
gw::AgentEnvelope ErrorAnswer(int code, std::string message) {
  gw::AgentEnvelope e;
  e.mutable_error()->set_code(code);
  e.mutable_error()->set_message(std::move(message));
  return e;
}

// Holds the gateway for one test. Post and Get dereference gw_, so a test starts the gateway
// first, by StartGateway or by assigning gw_ itself. Agents are locals of the test body and so go
// away before the gateway, which the fixture destroys later.
class FilesTest : public ::testing::Test {
 protected:
  // Stores the process in gw_ and returns nothing, because ASSERT_TRUE can be used only in a
  // function that returns void.
  void StartGateway(std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    auto gw = GatewayProcess::Start({.args = std::move(args), .env = std::move(env)});
    ASSERT_TRUE(gw.ok()) << gw.error().Message();
    gw_ = std::move(*gw);
  }
  // Sends an authorised POST. A transport failure is recorded as a test failure and gives a
  // default response, so the caller's own checks still run. The longer time-out leaves room for
  // bodies of tens of MiB.
  HttpResponse Post(const std::string& target, const std::string& body, Headers extra = {}) {
    Headers h = {gw_->Bearer()};
    bool typed = false;
    // Looks for a caller's own Content-Type first, so that the request carries one such header and
    // not two. The match is exact in case, so callers must spell the name this way.
    for (auto& x : extra) typed = typed || x.first == "Content-Type";
    if (!typed)
      h.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    for (auto& x : extra) h.push_back(x);
    ClientOptions c = gw_->Client();
    c.timeout = 60s;
    rt::Result<HttpResponse> r =
        Fetch(gw_->port(), {.method = "POST", .target = target, .headers = h, .body = body}, c);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : HttpResponse{};
  }
  // Adds no Authorization header of its own: the share and health routes are asked as an anonymous
  // client would ask them.
  HttpResponse Get(const std::string& target, Headers h = {}) {
    rt::Result<HttpResponse> r = gw_->Fetch({.target = target, .headers = std::move(h)});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : HttpResponse{};
  }
  // Parses without exceptions. A body that is not a JSON object with an error member comes back
  // whole in angle brackets, so a failed comparison shows what the gateway really sent.
  static std::string ErrorOf(const HttpResponse& r) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("error") ? j["error"].get<std::string>()
                                                : "<" + r.body + ">";
  }
  std::unique_ptr<GatewayProcess> gw_;
};

gw::AgentEnvelope UploadOK() {
  gw::AgentEnvelope e;
  auto* r = e.mutable_upload_readable_files_resp();
  auto* f = r->add_files();
  f->set_relative_path("up/a<b>&.txt");
  f->set_absolute_path("/w/up/a<b>&.txt");
  f->set_file_name("a<b>&.txt");
  f->set_kind("text");
  f->set_size_bytes(int64_t{1} << 40);
  f->set_dedupe_key("k1");
  return e;
}

TEST_F(FilesTest, UploadSendsEveryFileExactlyAndAnswersTheAgentsRecord) {
  StartGateway();
  Agent a(gw_->port(), "agent-up", [](const gw::GatewayEnvelope&) { return UploadOK(); });
  ASSERT_TRUE(a.ok());
  // The length is given because the text starts with a NUL byte, where a plain C string would end.
  // It counts 19 written bytes plus the literal's own terminating NUL. In the middle stands the
  // delimiter without its last letter, which a parser must keep as content.
  const std::string binary =
      std::string("\0\r\n--e2e-bOuNdAr\r\n\0", 20) + std::string(300000, 'z');
  // Spaces around the working folder and the content type are expected to be trimmed, while the
  // leading space of the file name must survive. The second file has no bytes and must still be
  // delivered.
  std::string body = Form({{.name = "workdir", .value = "  /work/dir  "},
                           {.name = "files",
                            .value = binary,
                            .filename = " raw name.bin",
                            .type = "  application/x-thing "},
                           {.name = "files", .value = "", .filename = "empty.txt"}});
  HttpResponse r = Post("/api/files/import?agent_id=agent-up", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as exact text, so key order, the escapes, the null for skipped and the closing line
  // break are all part of the contract.
  EXPECT_EQ(r.body,
            "{\"files\":[{\"absolutePath\":\"/w/up/"
            "a\\u003cb\\u003e\\u0026.txt\",\"dedupeKey\":\"k1\",\"fileName\":"
            "\"a\\u003cb\\u003e\\u0026.txt\",\"kind\":\"text\",\"relativePath\":\"up/"
            "a\\u003cb\\u003e\\u0026.txt\","
            "\"sizeBytes\":1099511627776}],\"skipped\":null}\n");
  std::vector<gw::GatewayEnvelope> seen = a.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const gw::GatewayEnvelope& env = seen[0];
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens. The time stamp is
  // compared in seconds, with a minute of slack.
  EXPECT_EQ(env.request_id().size(), 36u);
  EXPECT_NEAR(static_cast<double>(env.timestamp()), static_cast<double>(std::time(nullptr)), 60);
  ASSERT_TRUE(env.has_upload_readable_files());
  const auto& up = env.upload_readable_files();
  EXPECT_EQ(up.workdir(), "/work/dir");
  ASSERT_EQ(up.files_size(), 2);
  EXPECT_EQ(up.files(0).file_name(), " raw name.bin");
  EXPECT_EQ(up.files(0).mime_type(), "application/x-thing");
  EXPECT_EQ(up.files(0).content(), binary);
  EXPECT_EQ(up.files(1).file_name(), "empty.txt");
  EXPECT_EQ(up.files(1).mime_type(), "");
  EXPECT_EQ(up.files(1).content(), "");

  // The working folder may come from the query.
  r = Post("/api/files/import?agent_id=agent-up&workdir=/q",
           Form({{.name = "files", .value = "x", .filename = "x"}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(a.Seen().back().upload_readable_files().workdir(), "/q");
}

// Runs the agent's answers first and the bad forms second. The short request time-out keeps the
// silent case to about two seconds; without a time-out that case would have no end.
TEST_F(FilesTest, UploadRefusalsAndAgentAnswers) {
  StartGateway({"-request-timeout", "2s"});
  // Atomic because the agent's callback reads it outside the test body's control. Each request has
  // ended before the next mode is set, so one mode governs one request.
  std::atomic<int> mode{0};
  Agent a(gw_->port(), "agent-x",
          [&](const gw::GatewayEnvelope&) -> std::optional<gw::AgentEnvelope> {
            switch (mode.load()) {
              case 0:
                return ErrorAnswer(404, "no such workdir");
              case 1:
                return ErrorAnswer(409, "busy");
              case 2:
                return ErrorAnswer(500, "broken");
              case 3:
                return ErrorAnswer(0, "no code");
              case 4: {
                gw::AgentEnvelope e;
                // A reply with the right request id but another payload: the gateway must report
                // it as unexpected and not take it for success.
                e.mutable_pong();
                return e;
              }
              default:
                return std::nullopt;
            }
          });
  ASSERT_TRUE(a.ok());
  const std::string good =
      Form({{.name = "workdir", .value = "/w"}, {.name = "files", .value = "d", .filename = "f"}});
  struct Case {
    int mode;
    int status;
    const char* error;
  } answers[] = {{0, 404, "no such workdir"},
                 {1, 409, "busy"},
                 {2, 502, "broken"},
                 {3, 502, "no code"},
                 {4, 502, "unexpected agent response"},
                 {5, 504, "request timed out"}};
  for (const Case& c : answers) {
    mode = c.mode;
    HttpResponse r = Post("/api/files/import?agent_id=agent-x", good);
    EXPECT_EQ(r.status, c.status) << c.mode;
    EXPECT_EQ(ErrorOf(r), c.error) << c.mode;
  }

  // This local type hides the function Form for the rest of the test, hence the qualified calls in
  // the table. An empty type means Post's usual multipart header. The form without a closing
  // delimiter loses 20 bytes: the 18 of the delimiter and the line break before it.
  struct Form {
    const char* what;
    std::string target, body, type;
    int status;
    const char* error;
  } forms[] = {
      {"no agent id", "/api/files/import", good, "", 400, "agent_id is required"},
      {"agent offline", "/api/files/import?agent_id=nobody", good, "", 503, "agent offline"},
      {"not multipart", "/api/files/import?agent_id=agent-x", good, "text/plain", 400,
       "invalid multipart form"},
      {"no closing delimiter", "/api/files/import?agent_id=agent-x",
       good.substr(0, good.size() - 20), "", 400, "invalid multipart form"},
      {"no workdir", "/api/files/import?agent_id=agent-x",
       ::bellwick::e2e::Form({{.name = "files", .value = "d", .filename = "f"}}), "", 400,
       "workdir is required"},
      {"no files", "/api/files/import?agent_id=agent-x",
       ::bellwick::e2e::Form({{.name = "workdir", .value = "/w"}}), "", 400, "files is required"},
  };
  // Counted after the answer cases, whose envelopes did reach the agent, so that what follows can
  // show that nothing more was sent.
  const size_t before = a.Seen().size();
  for (const Form& f : forms) {
    HttpResponse r = f.type.empty() ? Post(f.target, f.body)
                                    : Post(f.target, f.body, {{"Content-Type", f.type}});
    EXPECT_EQ(r.status, f.status) << f.what;
    EXPECT_EQ(ErrorOf(r), f.error) << f.what;
  }
  EXPECT_EQ(a.Seen().size(), before);  // no form error reaches the agent

  // Refused before the body: no "100 Continue" is sent for an offline agent.
  auto c = gw_->Dial();
  ASSERT_TRUE(c.ok());
  // Write's result is true on failure, hence ASSERT_FALSE. Only the head goes out and none of the
  // 1000 announced bytes, so an answer can come only from a decision made on the head. An interim
  // 100 would be read in place of the 503.
  ASSERT_FALSE((*c)->Write(
      "POST /api/files/import?agent_id=nobody HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
      std::string(kTestGatewayToken) +
      "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n"));
  rt::Result<HttpResponse> off = (*c)->ReadResponse();
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(off->status, 503);
  EXPECT_EQ(ErrorOf(*off), "agent offline");

  // Over 100 MiB: 413 before the body is read.
  auto big = gw_->Dial();
  ASSERT_TRUE(big.ok());
  // Announces 104857600 + 1024 bytes but sends 100 of them. The 413 must therefore follow from the
  // announced length; a gateway that waited for the body would not answer here.
  ASSERT_FALSE((*big)->Write(
      "POST /api/files/import?agent_id=agent-x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
      std::string(kTestGatewayToken) + "\r\nContent-Type: multipart/form-data; boundary=" +
      kBoundary + "\r\nContent-Length: " + std::to_string((100 << 20) + 1024) + "\r\n\r\n" +
      good.substr(0, 100)));
  rt::Result<HttpResponse> too_large = (*big)->ReadResponse();
  ASSERT_TRUE(too_large.ok());
  EXPECT_EQ(too_large->status, 413);
  EXPECT_EQ(ErrorOf(*too_large), "uploaded files are too large");
  EXPECT_EQ(a.Seen().size(), before);
}

TEST_F(FilesTest, UploadMendsZeroTimeoutAndTheAgentsMessageLimit) {
  // Sets the agent's message limit to 2 << 20 = 2097152 bytes. A file of 5 << 19 = 2621440 bytes
  // is over it and must be refused without reaching the agent; one of 3 << 19 = 1572864 bytes fits
  // and arrives whole.
  StartGateway({"-request-timeout", "0", "-max-message-bytes", std::to_string(2 << 20)});
  Agent a(gw_->port(), "agent-m", [](const gw::GatewayEnvelope&) {
    std::this_thread::sleep_for(1s);  // a late answer still counts with a time-out of 0
    return std::optional<gw::AgentEnvelope>(UploadOK());
  });
  ASSERT_TRUE(a.ok());
  auto form = [](size_t n) {
    return Form({{.name = "workdir", .value = "/w"},
                 {.name = "files", .value = std::string(n, 'm'), .filename = "m"}});
  };
  HttpResponse big = Post("/api/files/import?agent_id=agent-m", form(5 << 19));  // 2.5 MiB
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(ErrorOf(big), "uploaded files are too large");
  EXPECT_TRUE(a.Seen().empty());
  HttpResponse ok = Post("/api/files/import?agent_id=agent-m", form(3 << 19));  // 1.5 MiB
  EXPECT_EQ(ok.status, 200) << ok.body;
  ASSERT_EQ(a.Seen().size(), 1u);
  EXPECT_EQ(a.Seen()[0].upload_readable_files().files(0).content().size(), size_t{3 << 19});
}

// Import: an agent that keeps what each step carried.
// The gateway's open files that lie in `dir` (an unlinked temporary file
// still shows there, as "(deleted)").
std::vector<std::string> OpenFilesIn(pid_t pid, const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code given, a process that has ended yields an empty list and not an exception.
  // Descriptors may also close between the listing and the reading of their links; those are
  // skipped through the second error code.
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
    // The added slash keeps a sibling folder whose name merely starts the same from matching. The
    // links hold resolved paths, so callers must pass the canonical form of the folder.
    if (!lec && target.rfind(dir + "/", 0) == 0) out.push_back(target);
  }
  return out;
}

TEST_F(FilesTest, ImportSendsStartChunksAndCommit) {
  // The 33 MiB file passes the form's memory and goes to a temporary file
  // in this folder.
  TempDir tmp;
  StartGateway({}, {"TMPDIR=" + tmp.path()});
  const std::string tmp_dir = std::filesystem::canonical(tmp.path()).string();
  std::atomic<bool> spilled{false};
  Agent a(gw_->port(), "agent-i", [&](const gw::GatewayEnvelope& env) {
    // The start step is the moment to look: the form has been taken in, and the gateway is waiting
    // for this answer, so the temporary file must still be open.
    if (env.import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_START) {
      spilled = !OpenFilesIn(gw_->process().pid(), tmp_dir).empty();
    }
    gw::AgentEnvelope e;
    auto* r = e.mutable_import_directory_resp();
    if (env.import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_COMMIT) {
      r->set_root_path("/w/proj");
      r->set_file_count(3);
    }
    return std::optional<gw::AgentEnvelope>(e);
  });
  ASSERT_TRUE(a.ok());
  // 5 << 19 is 2621440 bytes, two and a half chunks of 1 MiB. The pattern rises by 7 per byte and
  // shifts by one every 4096 bytes, so a lost or misplaced block within a chunk shows. It comes
  // round again after 1 MiB, so the order of whole chunks shows in the offsets checked below.
  std::string big((5 << 19), '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  // 33 MiB of one letter with a single odd byte at 12345678. With chunks of 1 MiB that byte lies
  // in the twelfth, which starts at 11534336, so putting that chunk elsewhere changes the rebuilt
  // file.
  std::string large(33 << 20, 'L');
  large[12345678] = 'X';
  // Files and paths are paired by their order in the form: the first path belongs to the first
  // file, and so on. The spaces around the name and the first path must be gone when the agent
  // sees them.
  std::string body = Form({{.name = "name", .value = "  proj  "},
                           {.name = "target", .value = "workspace"},
                           {.name = "files", .value = big, .filename = "a"},
                           {.name = "paths", .value = " src/a.bin "},
                           {.name = "files", .value = "", .filename = "e"},
                           {.name = "paths", .value = "empty"},
                           {.name = "files", .value = large, .filename = "l"},
                           {.name = "paths", .value = "large.bin"}});
  HttpResponse r = Post("/api/files/import-directory?agent_id=agent-i", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"fileCount\":3,\"rootPath\":\"/w/proj\",\"skipped\":null}\n");
  std::vector<gw::GatewayEnvelope> seen = a.Seen();
  // At least a start, one chunk and a commit. The front() and back() calls and the loop bounds
  // below, which leave out the first and last envelope, rest on this.
  ASSERT_GE(seen.size(), 3u);
  const auto& start = seen.front().import_directory();
  EXPECT_EQ(start.operation(), gw::IMPORT_DIRECTORY_OPERATION_START);
  EXPECT_EQ(start.name(), "proj");
  EXPECT_EQ(start.target(), "workspace");
  EXPECT_EQ(start.total_files(), 3u);
  EXPECT_EQ(start.total_bytes(), big.size() + large.size());
  EXPECT_EQ(start.transfer_id().size(), 36u);
  std::vector<uint64_t> offsets;
  std::string rebuilt_big, rebuilt_large;
  bool empty_seen = false;
  for (size_t i = 1; i + 1 < seen.size(); ++i) {
    const auto& s = seen[i].import_directory();
    ASSERT_EQ(s.operation(), gw::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK);
    EXPECT_EQ(s.transfer_id(), start.transfer_id());
    // Each step is a request of its own with a new request id, while the transfer id stays the
    // same and ties the steps together.
    EXPECT_NE(seen[i].request_id(), seen[i - 1].request_id());
    if (s.relative_path() == "src/a.bin") {
      offsets.push_back(s.offset());
      rebuilt_big += s.chunk();
      // Checked after the chunk is added: the flag must be set on the chunk that completes the
      // file and on no earlier one. Here the chunks are 1048576, 1048576 and 524288 bytes long, so
      // the third one has it.
      EXPECT_EQ(s.file_complete(), rebuilt_big.size() == big.size());
    } else if (s.relative_path() == "empty") {
      // A file without bytes still needs one chunk, at offset 0 and marked complete, or the agent
      // would not learn of the file.
      empty_seen = true;
      EXPECT_TRUE(s.file_complete());
      EXPECT_TRUE(s.chunk().empty());
      EXPECT_EQ(s.offset(), 0u);
    } else {
      EXPECT_EQ(s.relative_path(), "large.bin");
      // Must come before the append: the offset equals the number of bytes already received, which
      // rules out gaps, overlaps and chunks out of order.
      EXPECT_EQ(s.offset(), rebuilt_large.size());
      EXPECT_LE(s.chunk().size(), size_t{1} << 20);
      rebuilt_large += s.chunk();
    }
  }
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1048576, 2097152}));
  EXPECT_EQ(rebuilt_big, big);
  EXPECT_TRUE(empty_seen);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 33 MiB.
  EXPECT_TRUE(rebuilt_large == large);
  const auto& commit = seen.back().import_directory();
  EXPECT_EQ(commit.operation(), gw::IMPORT_DIRECTORY_OPERATION_COMMIT);
  // Comparing the serialised bytes with a message that holds just these two fields shows that the
  // commit carries nothing else, such as a leftover name, path or chunk.
  gw::ImportDirectoryRequest only_id;
  only_id.set_transfer_id(start.transfer_id());
  only_id.set_operation(gw::IMPORT_DIRECTORY_OPERATION_COMMIT);
  EXPECT_EQ(commit.SerializeAsString(), only_id.SerializeAsString());
  // No abort after a commit.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(a.Seen().size(), seen.size());
  // The large file was held in a temporary file while the import ran; none
  // is left, by name or open, once it is over.
  EXPECT_TRUE(spilled);
  // Waits, because the client can have its answer before the gateway has closed the file. The
  // folder check after it covers files left by name; this one also covers files that are unlinked
  // but still open.
  EXPECT_TRUE(Eventually([&] { return OpenFilesIn(gw_->process().pid(), tmp_dir).empty(); }))
      << OpenFilesIn(gw_->process().pid(), tmp_dir).size() << " still open";
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(FilesTest, ImportFailuresAnswerThenAbort) {
  StartGateway({"-request-timeout", "2s"});
  std::atomic<int> fail_op{0};
  std::atomic<int> how{0};  // 0 error 409, 1 another payload, 2 silence
  Agent a(gw_->port(), "agent-f",
          [&](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            const auto op = env.import_directory().operation();
            // Only the chosen step fails; other steps, the abort among them, get a normal answer.
            // The table below picks the step and the way it fails before each request.
            if (op == fail_op.load()) {
              if (how == 0) return ErrorAnswer(409, "refused step");
              if (how == 1) {
                gw::AgentEnvelope e;
                e.mutable_pong();
                return e;
              }
              return std::nullopt;
            }
            gw::AgentEnvelope e;
            e.mutable_import_directory_resp();
            return e;
          });
  ASSERT_TRUE(a.ok());
  const std::string body = Form({{.name = "name", .value = "p"},
                                 {.name = "target", .value = "project-root"},
                                 {.name = "files", .value = "data", .filename = "f"},
                                 {.name = "paths", .value = "f"}});
  struct Case {
    int op, how, status;
    const char* error;
  } cases[] = {{gw::IMPORT_DIRECTORY_OPERATION_START, 0, 409, "refused step"},
               {gw::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK, 0, 409, "refused step"},
               {gw::IMPORT_DIRECTORY_OPERATION_COMMIT, 1, 502, "unexpected agent response"},
               {gw::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK, 2, 504, "request timed out"}};
  for (const Case& c : cases) {
    fail_op = c.op;
    how = c.how;
    // Also the index of this case's start envelope, from which the transfer id is read below. That
    // holds because the previous round waited for its abort, so no late envelope of it can slip in
    // here.
    const size_t before = a.Seen().size();
    HttpResponse r = Post("/api/files/import-directory?agent_id=agent-f", body);
    EXPECT_EQ(r.status, c.status) << c.op;
    EXPECT_EQ(ErrorOf(r), c.error) << c.op;
    // The abort follows the HTTP answer, so it has to be waited for. The size check keeps the
    // previous case's abort, still the last envelope at first, from passing for this one.
    ASSERT_TRUE(Eventually([&] {
      auto s = a.Seen();
      return s.size() > before &&
             s.back().import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_ABORT;
    }));
    auto s = a.Seen();
    gw::ImportDirectoryRequest only_id;
    only_id.set_transfer_id(s[before].import_directory().transfer_id());
    only_id.set_operation(gw::IMPORT_DIRECTORY_OPERATION_ABORT);
    EXPECT_EQ(s.back().import_directory().SerializeAsString(), only_id.SerializeAsString());
  }

  // Forms refused before any step is sent. The target is matched by case, so a capital W is
  // refused. Three files with two paths do not align, and a path of blanks counts as no path.
  struct Refusal {
    std::string body;
    int status;
    const char* error;
  } refusals[] = {
      {Form({{.name = "target", .value = "workspace"},
             {.name = "files", .value = "d", .filename = "f"},
             {.name = "paths", .value = "f"}}),
       400, "name is required"},
      {Form({{.name = "name", .value = "p"},
             {.name = "target", .value = "Workspace"},
             {.name = "files", .value = "d", .filename = "f"},
             {.name = "paths", .value = "f"}}),
       400, "target must be workspace or project-root"},
      {Form({{.name = "name", .value = "p"}, {.name = "target", .value = "workspace"}}), 400,
       "files is required"},
      {Form({{.name = "name", .value = "p"},
             {.name = "target", .value = "workspace"},
             {.name = "files", .value = "1", .filename = "a"},
             {.name = "files", .value = "2", .filename = "b"},
             {.name = "files", .value = "3", .filename = "c"},
             {.name = "paths", .value = "a"},
             {.name = "paths", .value = "b"}}),
       400, "paths must align with files"},
      {Form({{.name = "name", .value = "p"},
             {.name = "target", .value = "workspace"},
             {.name = "files", .value = "1", .filename = "a"},
             {.name = "paths", .value = "  "}}),
       400, "paths must align with files"},
  };
  const size_t before = a.Seen().size();
  for (const Refusal& f : refusals) {
    HttpResponse r = Post("/api/files/import-directory?agent_id=agent-f", f.body);
    EXPECT_EQ(r.status, f.status) << f.error;
    EXPECT_EQ(ErrorOf(r), f.error);
  }
  std::vector<Part> many = {{.name = "name", .value = "p"},
                            {.name = "target", .value = "workspace"}};
  // 2001 files with their paths make 2 + 2 x 2001 = 4004 parts. That is well under the form's
  // 10,000 parts, so the refusal comes from the rule on the number of files.
  for (int i = 0; i < 2001; ++i) {
    many.push_back({.name = "files", .value = "x", .filename = "f"});
    many.push_back({.name = "paths", .value = "p" + std::to_string(i)});
  }
  HttpResponse r = Post("/api/files/import-directory?agent_id=agent-f", Form(many));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(ErrorOf(r), "uploaded directory has too many files");
  EXPECT_EQ(a.Seen().size(), before);
}

// A raw client connection to the gateway, for bodies sent in steps.
class RawConn {
 public:
  explicit RawConn(uint16_t port) {
    // Close-on-exec keeps the socket from leaking into a program started later, which would hold
    // the connection open after Close. If connecting fails, the descriptor is closed and ok()
    // turns false.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && !ConnectToGateway(fd_, port)) Close();
  }
  ~RawConn() { Close(); }
  bool ok() const { return fd_ >= 0; }
  // Loops because send may take only a part of the bytes. It blocks while the gateway does not
  // read, so tests with large bodies call it from their own threads. MSG_NOSIGNAL turns a write to
  // a closed connection into a false result, where a signal would end the test program.
  bool Send(std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // True when the gateway has answered or closed (something to read).
  bool Answered() const {
    // Polls with no wait and reads nothing, so the answer is still there for ReadToEnd, and a
    // reader can be kept slow while it is watched.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What the gateway sends until it closes the connection, within `limit`.
  std::string ReadToEnd(Millis limit) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The time left is worked out anew for each poll, so a peer that sends in small pieces
      // cannot stretch the limit. End of stream, an error and the limit all return what has
      // arrived so far; the caller has to judge from the text whether the answer is whole.
      const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so that a second call, for instance from the destructor, does
    // not close a number that the system may have given to something else.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// What the process has open, one target per line.
std::string DescribeDescriptors(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    // Used for the failure message. A descriptor that closes during the walk shows with an empty
    // target.
    out += fd.path().filename().string() + " -> " +
           std::filesystem::read_symlink(fd.path(), lec).string() + "\n";
  }
  return out;
}

// What the process has open but the event loops' own descriptors (an
// epoll, eventfd and timerfd each, for loops the runtime starts as work
// first reaches them: how many depends on the machine's cores).
size_t FilesAndSockets(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code lec;
    // Compares only the start of the link text. A link that can no longer be read counts as well,
    // so the result leans high and not low.
    if (std::filesystem::read_symlink(fd.path(), lec).string().rfind("anon_inode:", 0) != 0) ++n;
  }
  return n;
}

// Two uploads whose bodies stall after 32 MiB in memory and nearly 10,000
// file parts more: each holds one temporary file, and a gateway limited to
// 256 descriptors goes on answering.
TEST_F(FilesTest, StalledUploadsWithManyPartsHoldOneTemporaryFileEach) {
  TempDir tmp;
  StartGateway({}, {"TMPDIR=" + tmp.path()});
  const pid_t pid = gw_->process().pid();
  // Lowers the limit of the gateway while it runs. One descriptor for each of the 9990 small parts
  // would pass 256 many times over, and the gateway could then accept no further connection.
  const rlimit lim{256, 256};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &lim, nullptr), 0) << std::strerror(errno);
  const std::string tmp_dir = std::filesystem::canonical(tmp.path()).string();
  // Two agents: two uploads of 100 MiB pass one agent's budget of upload bytes.
  Agent a(gw_->port(), "agent-fd", [](const gw::GatewayEnvelope&) { return UploadOK(); });
  Agent b(gw_->port(), "agent-fd-2", [](const gw::GatewayEnvelope&) { return UploadOK(); });
  ASSERT_TRUE(a.ok() && b.ok());
  // Taken after both agents have signed in, so that their sockets belong to the base and not to
  // the growth measured later.
  const size_t base = FilesAndSockets(pid);

  constexpr size_t kSmallParts = 9990;  // under the form's 10,000 parts
  std::string body =
      Form({{.name = "files", .value = std::string(32 << 20, 'm'), .filename = "big"}});
  // Removes the 18 bytes of the closing delimiter. The line break that ends the first part stays,
  // so more parts can be appended directly.
  body.resize(body.size() -
              (std::string("--") + kBoundary + "--\r\n").size());  // no closing delimiter
  const std::string small(4096, 's');
  // The first part's 33554432 bytes, 9990 x 4096 = 40919040 bytes of small parts and their headers
  // come to about 75 million. That stays below the 104857600 bytes the head announces, so the
  // gateway goes on waiting for the rest.
  for (size_t i = 0; i < kSmallParts; ++i) {
    body += std::string("--") + kBoundary +
            "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"f" + std::to_string(i) +
            "\"\r\n\r\n" + small + "\r\n";
  }
  auto head = [&](const std::string& agent) {
    return "POST /api/files/import?agent_id=" + agent +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + gw_->Bearer().second +
           "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
           "\r\nContent-Length: 104857600\r\n\r\n";
  };
  std::vector<std::unique_ptr<RawConn>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<RawConn>(gw_->port()));
    ASSERT_TRUE(uploads.back()->ok());
  }
  std::atomic<size_t> peak{0};
  std::vector<std::thread> senders;
  std::atomic<int> sent{0};
  for (size_t i = 0; i < uploads.size(); ++i) {
    // The connection and the agent id are copied into the thread, since the loop moves on. One
    // thread per upload lets both bodies travel at once, as a send blocks until the gateway reads.
    senders.emplace_back([&, c = uploads[i].get(), agent = i == 0 ? "agent-fd" : "agent-fd-2"] {
      if (c->Send(head(agent)) && c->Send(body)) sent.fetch_add(1);
    });
  }
  // The gateway has taken in the stalled bodies when what it spilled comes
  // near their file bytes past memory (less the last read batch), unless it
  // answered first.
  const uint64_t spilled_each = kSmallParts * small.size() - (2 << 20);
  auto spilled = [&] {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::error_code lec;
      const std::string target = std::filesystem::read_symlink(fd.path(), lec).string();
      struct stat st {};
      // Calling stat on the descriptor's link in /proc reaches the open file itself, so the size
      // is right even when the file has no name any more.
      if (!lec && target.rfind(tmp_dir + "/", 0) == 0 && ::stat(fd.path().c_str(), &st) == 0) {
        total += static_cast<uint64_t>(st.st_size);
      }
    }
    return total;
  };
  // Samples the descriptor count on every look, so the peak is caught while the bodies come in. An
  // early answer also ends the wait; the check for a refusal further down then fails the test at
  // once, where the wait alone would take two minutes.
  const bool taken = Eventually(
      [&] {
        peak = std::max<size_t>(peak, FilesAndSockets(pid));
        return spilled() >= 2 * spilled_each || uploads[0]->Answered() || uploads[1]->Answered();
      },
      120s);
  for (std::thread& t : senders) t.join();
  EXPECT_EQ(sent.load(), 2);
  EXPECT_TRUE(taken);
  EXPECT_FALSE(uploads[0]->Answered() || uploads[1]->Answered()) << "an upload was refused";
  // Two connections and two temporary files, and a few the gateway opens
  // on first use (far from one per part).
  EXPECT_LE(peak.load(), base + 8) << DescribeDescriptors(pid);
  EXPECT_EQ(OpenFilesIn(pid, tmp_dir).size(), 2u);
  EXPECT_EQ(Get("/healthz").status, 200);

  // Closing the connections ends both uploads half-way; the gateway has to notice this and give up
  // their temporary files.
  uploads.clear();
  EXPECT_TRUE(Eventually([&] { return OpenFilesIn(pid, tmp_dir).empty(); }, 10s));
  EXPECT_EQ(Get("/healthz").status, 200);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Shares: agents asked in byte order, the first resolving answer wins.
// Sixteen uploads of 40 MiB to an agent that never answers: the gateway
// takes as many as its budget of upload bytes per agent holds (three of
// 40 MiB in 128 MiB), refuses the others before reading their bodies, and
// its memory grows by less than its whole budget of upload bytes.
TEST_F(FilesTest, UploadsWaitingOnASilentAgentStayWithinTheirBudget) {
  constexpr uint64_t kPerAgent = 128u << 20, kTotal = 256u << 20;  // handler/files.h
  constexpr size_t kFile = 40u << 20;
  constexpr int kUploads = 16;
  // 134217728 / (41943040 + 4096) gives 3: three uploads take 125841408 bytes of the agent's
  // budget and a fourth would pass it. The 4096 bytes allow for what the form adds to the file.
  constexpr int kTaken = static_cast<int>(kPerAgent / (kFile + 4096));
  auto started =
      GatewayProcess::Start({.args = {"-request-timeout", "20s"}, .env = {WithoutQuarantine()}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  gw_ = std::move(*started);
  Agent a(gw_->port(), "agent-silent", [](const gw::GatewayEnvelope&) { return std::nullopt; });
  ASSERT_TRUE(a.ok());
  const std::string body =
      Form({{.name = "workdir", .value = "/w"},
            {.name = "files", .value = std::string(kFile, 'u'), .filename = "u"}});
  const auto [auth, bearer] = gw_->Bearer();
  const std::string head =
      "POST /api/files/import?agent_id=agent-silent HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + ": " +
      bearer + "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Measured once the agent is connected and before the first upload, so the growth below is that
  // of the uploads.
  const int64_t before = RssKiB(gw_->process().pid());

  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kUploads; ++i) {
    conns.push_back(std::make_unique<RawConn>(gw_->port()));
    ASSERT_TRUE(conns.back()->ok());
    ASSERT_TRUE(conns.back()->Send(head));
  }
  // The refusals come at once, before any body byte is sent.
  std::vector<bool> refused(kUploads, false);
  std::vector<std::string> answers;
  // An upload that has answered is marked and read once, so repeated looks do not count it twice.
  // The requests ask for the connection to be closed, which lets ReadToEnd end with the answer and
  // not at its limit. 16 - 3 = 13 refusals are awaited.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kUploads; ++i) {
      if (!refused[i] && conns[i]->Answered()) {
        refused[i] = true;
        answers.push_back(conns[i]->ReadToEnd(5s));
      }
    }
    return static_cast<int>(answers.size()) >= kUploads - kTaken;
  })) << answers.size()
      << " refused";
  for (const std::string& r : answers) {
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "{\"error\":\"too many uploads\"}\n");
  }
  // The ones taken send their bodies and wait on the agent.
  std::vector<std::thread> senders;
  // Only connections that were not refused send their 40 MiB, each from its own thread. Joined
  // threads stay in the vector, so its size still tells how many uploads were taken.
  for (int i = 0; i < kUploads; ++i) {
    if (!refused[i]) senders.emplace_back([&, i] { EXPECT_TRUE(conns[i]->Send(body)); });
  }
  for (auto& t : senders) t.join();
  ASSERT_EQ(senders.size(), static_cast<size_t>(kTaken));
  // Once the agent has seen all three envelopes, the gateway has read each body to its end and is
  // holding the requests, so this is the moment to measure its memory.
  ASSERT_TRUE(Eventually([&] { return a.Seen().size() >= static_cast<size_t>(kTaken); }, 30s));
  const int64_t growth = RssKiB(gw_->process().pid()) - before;
  EXPECT_LT(growth * 1024, static_cast<int64_t>(kTotal)) << "grew by " << growth / 1024 << " MiB";
  std::cout << "[ upload budget ] " << kTaken << " uploads waiting, RSS +" << growth / 1024
            << " MiB\n";
  // Each of them ends at the request time-out.
  for (int i = 0; i < kUploads; ++i) {
    if (refused[i]) continue;
    const std::string r = conns[i]->ReadToEnd(40s);
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 504 Gateway Timeout") << r;
  }
}

TEST_F(FilesTest, HistorySharesAcrossAgents) {
  StartGateway({"-request-timeout", "6s"});
  // With no agent online there is nobody to ask, which is a 503 and not a 404.
  EXPECT_EQ(Get("/api/public/history-shares/tok").status, 503);
  auto resolve = [](const gw::GatewayEnvelope& env) {
    gw::AgentEnvelope e;
    auto* r = e.mutable_history_share_resolve_resp();
    r->set_conversation_id("conv-" + env.history_share_resolve().token());
    r->set_messages_json("[{\"id\":\"m1\"}]");
    r->set_total_message_count(2);
    auto* c = r->mutable_conversation();
    c->set_id("conv");
    // This number has no exact double: sent through one it would become 9007199254740992. The
    // expected body holds it to the last digit.
    c->set_created_at(9007199254740993);  // 2^53 + 1
    c->set_message_count(2);
    return std::optional<gw::AgentEnvelope>(e);
  };
  // The first agent does not know the share, the second resolves it, and the third could but must
  // not be asked. So one agent's 404 does not end the search, and a success does.
  Agent b(gw_->port(), "agent-b", [](const gw::GatewayEnvelope&) {
    return std::optional<gw::AgentEnvelope>(ErrorAnswer(404, " share not found "));
  });
  Agent c(gw_->port(), "agent-c", resolve);
  Agent d(gw_->port(), "agent-d", resolve);
  ASSERT_TRUE(b.ok() && c.ok() && d.ok());
  // The token is blank once decoded and trimmed. The agents are not asked for it: after the next
  // request the first agent has still seen only one envelope.
  EXPECT_EQ(ErrorOf(Get("/api/public/history-shares/%20%20")), "share not found");
  HttpResponse r = Get("/api/public/history-shares/%20tok%20");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(
      r.body,
      "{\"conversation\":{\"created_at\":9007199254740993,\"cwd\":\"\",\"id\":\"conv\",\"is_"
      "pinned\":false,"
      "\"is_shared\":false,\"message_count\":2,\"model\":\"\",\"pinned_at\":0,\"provider_id\":\"\","
      "\"selected_model_json\":\"\",\"session_id\":\"\",\"title\":\"\",\"updated_at\":0},"
      "\"conversation_id\":"
      "\"conv-tok\",\"messages_json\":\"[{\\\"id\\\":\\\"m1\\\"}]\",\"redact_tool_content\":false,"
      "\"total_message_count\":2}\n");
  ASSERT_EQ(b.Seen().size(), 1u);
  ASSERT_EQ(c.Seen().size(), 1u);
  EXPECT_TRUE(d.Seen().empty());
  // An id is 21 characters of prefix, 36 of UUID and 8 of agent suffix, 65 in all. Cutting the
  // last 8 from both ids leaves the part that the agents of one request share.
  const std::string rb = b.Seen()[0].request_id(), rc = c.Seen()[0].request_id();
  EXPECT_EQ(b.Seen()[0].history_share_resolve().token(), "tok");
  ASSERT_EQ(rb.size(),
            std::string("public-history-share-").size() + 36 + std::string("-agent-b").size());
  EXPECT_EQ(rb.substr(0, 21), "public-history-share-");
  EXPECT_EQ(rb.substr(rb.size() - 8), "-agent-b");
  EXPECT_EQ(rc.substr(0, rc.size() - 8), rb.substr(0, rb.size() - 8));  // one UUID per request
}

// One agent refuses and the other stays silent, so a request lasts until the silent one times out.
// The refusal must outlive that time-out and not become a 504. The second request shows that a 410
// from an agent is not passed on but turned into a 502.
TEST_F(FilesTest, HistoryShareErrorsLastAgentWinsAndErrorsBeatTimeouts) {
  StartGateway({"-request-timeout", "3s"});
  std::atomic<int> code_b{404};
  Agent b(gw_->port(), "agent-b", [&](const gw::GatewayEnvelope&) {
    return std::optional<gw::AgentEnvelope>(ErrorAnswer(code_b, "first"));
  });
  Agent c(
      gw_->port(), "agent-c",
      [](const gw::GatewayEnvelope&) -> std::optional<gw::AgentEnvelope> { return std::nullopt; });
  ASSERT_TRUE(b.ok() && c.ok());
  HttpResponse r = Get("/api/public/history-shares/t");
  EXPECT_EQ(r.status, 404);  // agent-c timed out; agent-b's answer stands
  EXPECT_EQ(ErrorOf(r), "first");
  code_b = 410;
  EXPECT_EQ(Get("/api/public/history-shares/t").status, 502);
}

// Asks for the connection to be closed, so that the end of the stream marks the end of the answer
// for ReadToEnd. The token goes into the path unescaped, so callers pass tokens that need no
// escaping.
std::string ShareRequest(const std::string& token) {
  return "GET /api/public/history-shares/" + token +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Share look-ups that no agent answers, 300 at once from one address (its
// whole share of the connection cap: a quarter of 1200), hold no more than
// their bound of it: the rest are turned away at once, and a browser that
// comes next from that address signs in and has its relayed request
// answered at once.
TEST_F(FilesTest, ShareLookupsAreBoundedAndLeaveRoomForBrowsers) {
  StartGateway({"-max-http-connections", "1200"});
  std::atomic<int> lookups{0};
  Agent a(gw_->port(), "agent-s",
          [&](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            if (env.has_history_share_resolve()) {
              lookups.fetch_add(1);
              return std::nullopt;  // an agent that drops the look-up
            }
            return ErrorAnswer(418, "relayed");
          });
  ASSERT_TRUE(a.ok());
  constexpr int kLookups = 300;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kLookups; ++i) {
    conns.push_back(std::make_unique<RawConn>(gw_->port()));
    ASSERT_TRUE(conns.back()->ok());
    // A different token for each request, because requests for the same token would join one
    // look-up and the agent would not be asked for each of them.
    ASSERT_TRUE(conns.back()->Send(ShareRequest("tok-" + std::to_string(i))));
  }
  // Every look-up reached the agent or was turned away.
  std::vector<std::string> busy;
  std::vector<bool> answered(kLookups, false);
  // A request ends up in one of two places, at the agent or turned away, and the wait is over when
  // the two counts reach 300. The checks below then split them exactly: 8 at the agent and 292
  // refused.
  ASSERT_TRUE(Eventually([&] {
    for (int i = 0; i < kLookups; ++i) {
      if (!answered[i] && conns[i]->Answered()) {
        answered[i] = true;
        busy.push_back(conns[i]->ReadToEnd(5s));
      }
    }
    return static_cast<int>(busy.size()) + lookups.load() >= kLookups;
  })) << busy.size()
      << " answered, " << lookups.load() << " at the agent";
  EXPECT_EQ(lookups.load(), 8);
  ASSERT_EQ(busy.size(), size_t{kLookups - 8});
  for (const std::string& r : busy) {
    EXPECT_EQ(r.substr(0, r.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(r.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << r;
    EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "share lookups are busy\n");
  }

  auto b = TestBrowser::SignIn(gw_->port());
  ASSERT_TRUE(b) << "the browser could not sign in";
  // The look-ups at the agent never end; the browser's request does not wait
  // behind them.
  std::string rid = b->Request(
      "agent-s", [](gw::WebClientFrame& f) { f.mutable_agent_request()->mutable_settings_get(); });
  EXPECT_TRUE(b->Answer(rid, 5s));
}

// 24 readers from one address that do not read, asking for one share of
// 24 MiB: the look-up runs once and its answer is encoded once; past the
// address's share of look-ups, and then of answer bytes being written, they
// are turned away, so the gateway grows by less than one answer (with its
// envelope) plus the bound of answer bytes.
TEST_F(FilesTest, SlowReadersOfALargeShareHoldOneAnswerAndTheirBound) {
  constexpr size_t kMessages = 24u << 20;
  constexpr int64_t kPerSource = 64 << 20;  // server/history_share.h
  constexpr int kReaders = 24, kLookupsPerAddress = 8;
  auto started = GatewayProcess::Start({.env = {WithoutQuarantine()}});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  gw_ = std::move(*started);
  // Holds back the agent's answer until the test has seen the refusals. If the answer came sooner,
  // later requests could miss the running look-up and start another.
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> lookups{0};
  Agent a(gw_->port(), "agent-big",
          [&](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            if (!env.has_history_share_resolve()) return std::nullopt;
            lookups.fetch_add(1);
            released.wait();
            gw::AgentEnvelope e;
            auto* r = e.mutable_history_share_resolve_resp();
            r->set_conversation_id("c-big");
            r->set_messages_json(std::string(kMessages, 'm'));
            r->set_total_message_count(1);
            return e;
          });
  ASSERT_TRUE(a.ok());
  const int64_t before = RssKiB(gw_->process().pid());
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kReaders; ++i) {
    conns.push_back(std::make_unique<RawConn>(gw_->port()));
    ASSERT_TRUE(conns.back()->ok());
    // All readers ask for the same token, so those that are let in join the one look-up.
    ASSERT_TRUE(conns.back()->Send(ShareRequest("big-token")));
  }
  // Counts the connections with something to read and takes nothing from them, so the readers stay
  // slow until the memory has been measured. Before the agent answers, 24 - 8 = 16 of them must
  // have been turned away.
  auto answered = [&] {
    int n = 0;
    for (auto& c : conns) n += c->Answered() ? 1 : 0;
    return n;
  };
  // Past the address's look-ups: turned away before the agent answers.
  ASSERT_TRUE(Eventually(
      [&] { return answered() >= kReaders - kLookupsPerAddress && lookups.load() == 1; }));
  go.set_value();
  ASSERT_TRUE(Eventually([&] { return answered() == kReaders; }, 30s));
  // Taken when every connection has an answer waiting but none has been read, so the unsent answer
  // bytes are still in the gateway. The bound is 2 x 24 MiB + 64 MiB = 112 MiB; an own copy for
  // each of the eight waiting readers would need 192 MiB.
  const int64_t growth = (RssKiB(gw_->process().pid()) - before) * 1024;
  EXPECT_LT(growth, static_cast<int64_t>(2 * kMessages) + kPerSource)
      << "grew by " << growth / (1 << 20) << " MiB";
  std::cout << "[ share answers ] RSS +" << growth / (1 << 20) << " MiB with " << kReaders
            << " readers\n";
  int whole = 0, busy = 0;
  for (auto& c : conns) {
    const std::string r = c->ReadToEnd(30s);
    const std::string status = r.substr(0, r.find("\r\n"));
    if (status == "HTTP/1.1 200 OK") {
      ++whole;
    } else {
      EXPECT_EQ(status, "HTTP/1.1 503 Service Unavailable");
      EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "share lookups are busy\n");
      ++busy;
    }
  }
  // 67108864 / (25165824 + 1024) gives 2: two answers fit in the bound of bytes being written and
  // a third does not. So 2 of the 24 readers get the share and 22 are turned away, 16 of them
  // before the answer was there and 6 after it.
  EXPECT_EQ(whole, static_cast<int>(kPerSource / static_cast<int64_t>(kMessages + 1024)));
  EXPECT_EQ(busy, kReaders - whole);
  EXPECT_EQ(lookups.load(), 1);
}

// Requests for a token whose look-up runs wait for that look-up: the agent
// is asked once, and each of them has its answer.
TEST_F(FilesTest, ShareLookupsForOneTokenShareOneLookup) {
  StartGateway();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> lookups{0};
  Agent a(gw_->port(), "agent-one",
          [&](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            lookups.fetch_add(1);
            std::unique_lock<std::mutex> l(mu);
            // The predicate makes it harmless if the release comes before the wait. The limit of
            // 20 seconds lets the callback end by itself when the test stops early and nobody
            // releases it.
            cv.wait_for(l, 20s, [&] { return release; });
            gw::AgentEnvelope e;
            e.mutable_history_share_resolve_resp()->set_conversation_id(
                "conv-" + env.history_share_resolve().token());
            return e;
          });
  ASSERT_TRUE(a.ok());
  std::vector<std::unique_ptr<RawConn>> same;
  for (int i = 0; i < 8; ++i) {
    same.push_back(std::make_unique<RawConn>(gw_->port()));
    ASSERT_TRUE(same.back()->ok() && same.back()->Send(ShareRequest("shared")));
  }
  // Once one more from this address is turned away, the bound's worth of
  // them are waiting (one that found a place waits as well).
  ASSERT_TRUE(Eventually([&] {
    // Sends one probe at a time. A 503 means that the bound is full and the wait is over. No bytes
    // within 300 ms means that the probe found a place and is waiting, so it is kept with the
    // others and read at the end. Any other text is a failure.
    auto extra = std::make_unique<RawConn>(gw_->port());
    if (!extra->Send(ShareRequest("shared"))) return false;
    std::string r = extra->ReadToEnd(300ms);
    if (r.find(" 503 ") != std::string::npos) return true;
    EXPECT_TRUE(r.empty()) << r;
    same.push_back(std::move(extra));
    return false;
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    release = true;
  }
  cv.notify_all();
  // The bound's worth have the look-up's answer; one that came late to a
  // full bound was turned away.
  size_t answered = 0;
  // The list may hold more than eight connections, since a probe can take a place before one of
  // the first eight is handled, and that one is then refused. Either way exactly eight have the
  // answer.
  for (auto& c : same) {
    std::string r = c->ReadToEnd(10s);
    const std::string status = r.substr(0, r.find("\r\n"));
    if (status == "HTTP/1.1 503 Service Unavailable") continue;
    EXPECT_EQ(status, "HTTP/1.1 200 OK");
    EXPECT_NE(r.find("\"conversation_id\":\"conv-shared\""), std::string::npos) << r;
    ++answered;
  }
  EXPECT_EQ(answered, 8u);
  EXPECT_EQ(lookups.load(), 1);
}

// Text that is not UTF-8 never goes into the agent's envelope: a share
// token is refused, a file name is mended; either way the answer is there
// at once, not after the agent's silence.
TEST_F(FilesTest, TextThatIsNotUTF8IsRefusedOrMendedAtOnce) {
  StartGateway({"-request-timeout", "3s"});
  Agent a(gw_->port(), "agent-u",
          [](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            // Answers both kinds of request properly, so a refusal seen by the test comes from the
            // gateway and not from this agent.
            if (env.has_upload_readable_files()) return UploadOK();
            gw::AgentEnvelope e;
            e.mutable_history_share_resolve_resp()->set_conversation_id("c");
            return e;
          });
  ASSERT_TRUE(a.ok());
  HttpResponse share = Get("/api/public/history-shares/%FF");
  EXPECT_EQ(share.status, 400);
  EXPECT_EQ(ErrorOf(share), "invalid share token");
  EXPECT_TRUE(a.Seen().empty()) << "the token went to the agent";

  // The two bytes e9 are é in Latin-1 and not valid UTF-8 here. Each is replaced by U+FFFD, which
  // is EF BF BD in UTF-8, and the rest of the name stays.
  HttpResponse up = Post("/api/files/import?agent_id=agent-u",
                         Form({{.name = "workdir", .value = "/w"},
                               {.name = "files", .value = "cv", .filename = "r\xe9sum\xe9.txt"}}));
  EXPECT_EQ(up.status, 200) << up.body;
  ASSERT_EQ(a.Seen().size(), 1u);
  EXPECT_EQ(a.Seen()[0].upload_readable_files().files(0).file_name(),
            "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt");

  // Unlike a file name, these fields are refused and not mended. The bad bytes differ in kind: ff
  // and fe, which occur nowhere in UTF-8, the overlong form C0 AF of a slash, a lone continuation
  // byte 80, and ed a0 80, which encodes a surrogate.
  struct Refused {
    std::string target, body;
  } refused[] = {
      {"/api/files/import?agent_id=agent-u",
       Form({{.name = "workdir", .value = "/w\xff"},
             {.name = "files", .value = "x", .filename = "x"}})},
      {"/api/files/import?agent_id=agent-u&workdir=%C0%AF",
       Form({{.name = "files", .value = "x", .filename = "x"}})},
      {"/api/files/import?agent_id=agent-u",
       Form({{.name = "workdir", .value = "/w"},
             {.name = "files", .value = "x", .filename = "x", .type = "text/\x80"}})},
      {"/api/files/import-directory?agent_id=agent-u",
       Form({{.name = "name", .value = "p\xed\xa0\x80"},
             {.name = "target", .value = "workspace"},
             {.name = "files", .value = "d", .filename = "f"},
             {.name = "paths", .value = "f"}})},
      {"/api/files/import-directory?agent_id=agent-u",
       Form({{.name = "name", .value = "p"},
             {.name = "target", .value = "workspace"},
             {.name = "files", .value = "d", .filename = "f"},
             {.name = "paths", .value = "src/\xfe"}})},
  };
  for (const Refused& r : refused) {
    HttpResponse got = Post(r.target, r.body);
    EXPECT_EQ(got.status, 400) << r.target;
    EXPECT_EQ(ErrorOf(got), "invalid multipart form") << r.target;
  }
  EXPECT_EQ(a.Seen().size(), 1u) << "nothing more reached the agent";
}

// The import's error answer is complete before the abort waits for the
// agent (which here never answers it).
TEST_F(FilesTest, ImportErrorAnswerIsCompleteBeforeTheAbortsWait) {
  StartGateway({"-request-timeout", "10s"});
  Agent a(gw_->port(), "agent-x",
          [](const gw::GatewayEnvelope& env) -> std::optional<gw::AgentEnvelope> {
            // Refusing the start makes the gateway answer the client and then send an abort. The
            // abort gets no reply, so any wait for one would show in the time measured below.
            if (env.import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_START) {
              return ErrorAnswer(409, "refused step");
            }
            return std::nullopt;  // the abort goes unanswered
          });
  ASSERT_TRUE(a.ok());
  const auto start = std::chrono::steady_clock::now();
  HttpResponse r = Post("/api/files/import-directory?agent_id=agent-x",
                        Form({{.name = "name", .value = "p"},
                              {.name = "target", .value = "workspace"},
                              {.name = "files", .value = "d", .filename = "f"},
                              {.name = "paths", .value = "f"}}));
  // Post returns once it has read the whole response, so this time covers the complete answer and
  // not just its first bytes.
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(ErrorOf(r), "refused step");
  EXPECT_LT(took, 2s) << "the answer waited for the abort's 5 s";
  ASSERT_TRUE(Eventually([&] {
    auto s = a.Seen();
    return !s.empty() &&
           s.back().import_directory().operation() == gw::IMPORT_DIRECTORY_OPERATION_ABORT;
  }));
}

// The proxies named in the environment point at the local machine. The rule must refuse these URLs
// by itself, with its own texts, and not hand them to a proxy first.
TEST(ImageProxyProcess, URLRuleTextsAndLocalhostWithAProxyInTheEnvironment) {
  auto gw = GatewayProcess::Start(
      {.env = {"HTTP_PROXY=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9"}});
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  // Literal addresses in blocked ranges name the reason, also when an IPv6 form wraps an IPv4
  // address. The last three hosts get the shorter text: they are names or unusual spellings of
  // loopback, such as 2130706433, which is 127 x 2^24 + 1. The query is decoded once, so %2525
  // reaches the URL parser as %25.
  struct Case {
    const char* query;
    int status;
    const char* body;
  } cases[] = {
      {"", 400, "image URL is not allowed: url is required"},
      {"?url=ftp://x/a.png", 400,
       "image URL is not allowed: only http and https URLs are supported, got ftp"},
      {"?url=/a.png", 400,
       "image URL is not allowed: only http and https URLs are supported, got "},
      {"?url=http:///a.png", 400, "image URL is not allowed: URL must include a valid host"},
      {"?url=http://u:p@x/a.png", 400,
       "image URL is not allowed: URL cannot include embedded credentials"},
      {"?url=http://a%20b/", 400, "image URL is not allowed: URL must be absolute: leftover"},
      {"?url=http://127.0.0.1/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://0.0.0.0/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://[::1]/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://[::ffff:127.0.0.1]/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://10.0.0.1/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://[fe80::1%2525eth0]/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://[64:ff9b::a00:1]/", 400,
       "image URL is not allowed: URL host resolves to a blocked IP range"},
      {"?url=http://localhost:1/a.png", 400, "image proxy URL is not allowed"},
      {"?url=http://127.1/a.png", 400, "image proxy URL is not allowed"},
      {"?url=http://2130706433/a.png", 400, "image proxy URL is not allowed"},
  };
  for (const Case& c : cases) {
    rt::Result<HttpResponse> r = (*gw)->Fetch(
        {.target = std::string("/api/image-proxy") + c.query, .headers = {(*gw)->Bearer()}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, c.status) << c.query;
    // The refusal is plain text that ends in a line break. With the nosniff header checked below,
    // a browser will not take a text that repeats part of the URL for another type.
    EXPECT_EQ(r->body, std::string(c.body) + "\n") << c.query;
    EXPECT_EQ(r->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->Header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
}  // namespace bellwick::e2e
