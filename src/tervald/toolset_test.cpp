/*
 * Runs the toolset's tools by name with JSON arguments and compares the text that comes back,
 * refusals included. The tests go from the tool list through files and commands to URL fetches,
 * working on temporary trees, real child processes and a scripted local HTTP server. Fixtures
 * build a fresh tree and Toolset for each test, while the file mask, the environment and the
 * command time-out belong to the whole process. Tests that change the time-out therefore rely on
 * their fixture to put it back.
 */
#include "tervald/toolset.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "tervald/testing.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::Call;
using testing::FakeProvider;
using testing::Reply;
using testing::TempTree;

// The notice is added after the cut, so a capped result is longer than its limit by the size of
// this text.
std::string Notice() { return std::string(kOutputTruncatedNotice); }

TEST(ToolsetList, NamesOrderAndSchemasFollowTheSettings) {
  TempTree t;
  struct Case {
    bool shell, fetch, skills, lumbrex;
    std::string names;
  };
  // The names are compared as one joined string, so a change of order fails as well as a missing
  // tool. Lumbrex tools come before the skill tools.
  const Case cases[] = {
      {false, false, false, false, "read_file,write_file,list_dir"},
      {true, false, false, false, "read_file,write_file,list_dir,run_command"},
      {false, true, true, false,
       "read_file,write_file,list_dir,fetch_url,read_skill,read_skill_file"},
      {true, true, true, true,
       "read_file,write_file,list_dir,run_command,fetch_url,lumbrex_instances,lumbrex_query,read_"
       "skill,"
       "read_skill_file"},
  };
  for (const Case& c : cases) {
    ToolsetOptions o{.root = t.Root(), .shell = c.shell, .fetch = c.fetch};
    // A single skill is enough to bring in both skill tools.
    if (c.skills) o.skills = {Skill{"s", "d", t.Root()}};
    if (c.lumbrex) o.lumbrex = LumbrexConfig{t.Root(), "", "", ""};
    EXPECT_EQ(toolNames(Toolset(o)), c.names);
  }

  // With shell and fetch left at their default of true, every group is on: 3 file tools, 1
  // command, 1 fetch, 2 Lumbrex and 2 skill tools make 9.
  Toolset all({.root = t.Root(),
               .skills = {Skill{"s", "d", t.Root()}},
               .lumbrex = LumbrexConfig{t.Root()}});
  std::vector<Tool> tools = all.Tools();
  ASSERT_EQ(tools.size(), 9u);
  EXPECT_EQ(tools[1].Description,
            "Write a text file inside the work directory, creating parent directories.");
  // Comparing the dumped text also fixes the key order, which ordered_json keeps as inserted.
  EXPECT_EQ(
      tools[1].Parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"Path relative to the work )"
      R"(directory."},"content":{"type":"string","description":"The full file content to write."}},)"
      R"("required":["path","content"]})");
  // There is no "required" list here, because an omitted path stands for the work directory.
  EXPECT_EQ(
      tools[2].Parameters.dump(),
      R"({"type":"object","properties":{"path":{"type":"string","description":"Directory path relative )"
      R"(to the work directory; empty means the work directory itself."}}})");
  EXPECT_EQ(tools[5].Parameters.dump(), R"({"type":"object","properties":{}})");
  EXPECT_EQ(tools[6].Parameters["required"].dump(), R"(["instance","question"])");
  EXPECT_EQ(tools[3].Description,
            "Run a shell command with the work directory as cwd. Returns stdout and stderr. Each "
            "command is "
            "bounded by the configured timeout.");
}

// ---- Files ----

class ToolsetFiles : public ::testing::Test {
 protected:
  // The mode checks in the write test expect 0755 and 0644, which a stricter inherited mask could
  // change, so the mask is set before anything is created.
  ToolsetFiles() {
    ::umask(022);
    t_.Write("work/a.txt", "A");
    t_.Write("work/sub/b.txt", "B");
    t_.Link("work/in_rel", "sub/b.txt");
    // An absolute target is acceptable as long as it ends up inside the work directory; what
    // counts is where a link leads, not how it is written.
    t_.Link("work/in_abs", t_.Path("work/sub/b.txt"));
    t_.Link("work/in_dir", "sub");
    t_.Write("outside/secret", "S");
    t_.Link("work/out", t_.Path("outside/secret"));
    t_.Link("work/out_dir", t_.Path("outside"));
    t_.Link("work/dangling", t_.Path("work/nowhere"));
    t_.Fifo("work/fifo");
  }
  TempTree t_;
  // Must stay declared after t_, since members are initialised in order and the root is taken from
  // the tree.
  Toolset tools_{{.root = t_.Path("work"), .shell = false, .fetch = false}};
};

TEST_F(ToolsetFiles, ReadFileStaysInsideTheWorkDirectory) {
  struct Case {
    std::string path, want;
  };
  // Surrounding blanks are dropped and ".." is allowed while it stays inside. In "a/../../x" the
  // first ".." cancels "a" and the second climbs above the root. The dangling link is refused as
  // an escape although its target would lie inside. The last path needs its explicit length of 7,
  // or the string would end at the NUL.
  const Case cases[] = {
      {"a.txt", "A"},
      {" sub/../a.txt ", "A"},
      {"in_rel", "B"},
      {"in_abs", "B"},
      {"in_dir/b.txt", "B"},
      {"../outside/secret", R"(error: path "../outside/secret" escapes the work directory)"},
      {"a/../../x", R"(error: path "a/../../x" escapes the work directory)"},
      {t_.Path("work/a.txt"),
       "error: path \"" + t_.Path("work/a.txt") + "\" must be relative to the work directory"},
      {"out", R"(error: path "out" escapes the work directory)"},
      {"out_dir/secret", R"(error: path "out_dir/secret" escapes the work directory)"},
      {"dangling", R"(error: path "dangling" escapes the work directory)"},
      {".", R"(error: read ".": Is a directory)"},
      {"", R"(error: read "": Is a directory)"},
      {"missing", R"(error: read "missing": No such file or directory)"},
      {"fifo", R"(error: read "fifo": not a regular file)"},
      {std::string("a.txt\0x", 7), R"(error: read "a.txt\x00x": invalid argument)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(tools_, "read_file", {{"path", c.path}}), c.want) << c.path;
  // A path that is not a string is treated as empty, so the answer is the same as for "".
  EXPECT_EQ(Call(tools_, "read_file", {{"path", 7}}), R"(error: read "": Is a directory)");

  // A missing work directory: only "." gets past the check.
  Toolset gone({.root = t_.Path("gone"), .shell = false, .fetch = false});
  EXPECT_EQ(Call(gone, "read_file", {{"path", "a.txt"}}),
            R"(error: path "a.txt" escapes the work directory)");
  // The empty path stands for the root itself, so the failure comes from the listing and not from
  // the path check.
  EXPECT_EQ(Call(gone, "list_dir", {}), R"(error: list "": No such file or directory)");
}

TEST_F(ToolsetFiles, ResultsAreCappedWithoutSplittingACharacter) {
  // The two-byte "é" fills bytes 65,536 and 65,537, across the limit. Cutting at 65,536 would
  // leave half of it, so the result stops at 65,535.
  std::string big = std::string(65535, 'a') + "é" + std::string(70000 - 65537, 'b');
  ASSERT_EQ(big.size(), 70000u);
  t_.Write("work/big.txt", big);
  EXPECT_EQ(Call(tools_, "read_file", {{"path", "big.txt"}}), std::string(65535, 'a') + Notice());
  EXPECT_EQ(Notice().size(), 54u);
  // A file of exactly the limit is returned whole and without the notice.
  t_.Write("work/exact.txt", std::string(65536, 'x'));
  EXPECT_EQ(Call(tools_, "read_file", {{"path", "exact.txt"}}), std::string(65536, 'x'));
}

TEST_F(ToolsetFiles, WriteFileMakesParentsAndNeverWritesThroughALinkOut) {
  // The answer names the path without its surrounding blanks, and the count is the bytes of the
  // content.
  EXPECT_EQ(Call(tools_, "write_file", {{"path", " d1/d2/f.txt "}, {"content", "abc"}}),
            "wrote 3 bytes to d1/d2/f.txt");
  EXPECT_EQ(t_.Read("work/d1/d2/f.txt"), "abc");
  struct stat st {};
  ASSERT_EQ(::stat(t_.Path("work/d1/d2").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so a stray one would fail
  // the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(t_.Path("work/d1/d2/f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Empty content is still a string: it empties the file, unlike missing content, which is refused
  // below.
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "a.txt"}, {"content", ""}}),
            "wrote 0 bytes to a.txt");
  EXPECT_EQ(t_.Read("work/a.txt"), "");
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "in_rel"}, {"content", "via link"}}),
            "wrote 8 bytes to in_rel");
  EXPECT_EQ(t_.Read("work/sub/b.txt"), "via link");

  // A number is refused, not converted to text.
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "n.txt"}, {"content", 12}}),
            R"(error: write "n.txt": content must be a string)");
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "n.txt"}}),
            R"(error: write "n.txt": content must be a string)");
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "out"}, {"content", "x"}}),
            R"(error: path "out" escapes the work directory)");
  // The check has to come before parents are made; otherwise "new" would appear in the outside
  // directory, which the last line of this test rules out.
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "out_dir/new/f"}, {"content", "x"}}),
            R"(error: path "out_dir/new/f" escapes the work directory)");
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "a.txt/x"}, {"content", "x"}}),
            R"(error: write "a.txt/x": Not a directory)");
  EXPECT_EQ(t_.Read("outside/secret"), "S");
  EXPECT_FALSE(t_.Exists("outside/new"));
}

// write_file never waits on a FIFO and writes only regular files; nothing
// is truncated before the check.
TEST_F(ToolsetFiles, WriteFileRefusesEveryKindButARegularFile) {
  // A FIFO with a reader (a blocking open would succeed and write into it),
  // and a socket.
  t_.Fifo("work/fifo_read");
  // Without O_NONBLOCK this open would wait for a writer that never comes.
  const int reader = ::open(t_.Path("work/fifo_read").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = t_.Path("work/sock");
  // The comparison is strict because strcpy also writes the closing NUL into the fixed array.
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sockPath.c_str());
  // Binding is what creates the socket's entry in the work directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"fifo_read", R"(error: write "fifo_read": not a regular file)"},
      {"sock", R"(error: write "sock": not a regular file)"},
      {"fifo", R"(error: write "fifo": not a regular file)"},  // no reader: would block for ever
      {"sub", R"(error: write "sub": Is a directory)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(tools_, "write_file", {{"path", c.path}, {"content", "x"}}), c.want) << c.path;
  }
  char buf[8];
  // Zero means end of file: the FIFO is empty and no writer holds it open. A writer left open
  // would give -1 here instead.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0) << "nothing went into the FIFO";
  ::close(reader);
  ::close(sock);
  // A device, in a work directory that holds one.
  Toolset dev({.root = "/dev", .shell = false, .fetch = false});
  EXPECT_EQ(Call(dev, "write_file", {{"path", "null"}, {"content", "x"}}),
            R"(error: write "null": not a regular file)");
  // A regular file is still truncated and written.
  t_.Write("work/long.txt", "0123456789");
  // Without truncation the old tail would remain and the file would read "ab23456789".
  EXPECT_EQ(Call(tools_, "write_file", {{"path", "long.txt"}, {"content", "ab"}}),
            "wrote 2 bytes to long.txt");
  EXPECT_EQ(t_.Read("work/long.txt"), "ab");
}

TEST_F(ToolsetFiles, ListDirSortsAndMarksDirectories) {
  t_.Write("work/l/b", "");
  t_.Mkdir("work/l/A");
  t_.Write("work/l/a", "");
  t_.Mkdir("work/empty");
  // Names sort by byte value, so "A" (65) precedes "a" (97); directories are not grouped first by
  // rule.
  EXPECT_EQ(Call(tools_, "list_dir", {{"path", "l"}}), "dir\tA\nfile\ta\nfile\tb");
  EXPECT_EQ(Call(tools_, "list_dir", {{"path", "empty"}}), "(empty directory)");
  // A link given as the path is followed, while a link found as an entry is listed as a file.
  EXPECT_EQ(Call(tools_, "list_dir", {{"path", "in_dir"}}), "file\tb.txt");
  EXPECT_EQ(Call(tools_, "list_dir", {{"path", "out_dir"}}),
            R"(error: path "out_dir" escapes the work directory)");
  EXPECT_EQ(Call(tools_, "list_dir", {{"path", "fifo"}}), R"(error: list "fifo": Not a directory)");
  // The 17 bytes end at the first letter of "dangling", the second entry in byte order.
  EXPECT_EQ(Call(tools_, "list_dir", {}).substr(0, 17), "file\ta.txt\nfile\td");  // links are files
}

// ---- Commands ----

class ToolsetCommands : public ::testing::Test {
 protected:
  // Runs even when an assertion ends a test early, so a shortened time-out cannot leak into later
  // tests.
  ~ToolsetCommands() override { setCommandTimeout(std::chrono::minutes(3)); }
  TempTree t_;
  Toolset tools_{{.root = t_.Root(), .shell = true, .fetch = false}};
};

TEST_F(ToolsetCommands, OutputStatusAndWorkingDirectory) {
  struct Case {
    std::string command, want;
  };
  // A failing command answers with its status line first and its output after it. A blank command
  // is refused as an error, whereas one with a NUL byte, which cannot be passed as a program
  // argument, comes back as a failed command's text.
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", "command failed: exit status 3\nout\nerr\n"},
      {"pwd", t_.Root() + "\n"},
      {"cat; echo done", "done\n"},  // standard input is empty
      {"kill -9 $$", "command failed: signal: killed\n"},
      {"exit 0", ""},
      {"  ", "error: run_command: command must be a non-empty string"},
      {std::string("echo a\0b", 8), "command failed: invalid argument\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Call(tools_, "run_command", {{"command", c.command}}), c.want) << c.command;
  EXPECT_EQ(Call(tools_, "run_command", {}),
            "error: run_command: command must be a non-empty string");
  EXPECT_EQ(Call(tools_, "run_command", {{"command", "head -c 70000 /dev/zero | tr '\\0' x"}}),
            std::string(65536, 'x') + Notice());
}

TEST_F(ToolsetCommands, ChildrenGetNoSecretsAndNoDescriptorsOfTheRuntime) {
  ::setenv("BELLWICK_TERVALD_TOKEN", "secret-token", 1);
  ::setenv("TERVALD_TEST_KEEP", "kept", 1);
  // A plain fork and exec would hand this descriptor to the child, so it shows up in the listing
  // below unless the runner keeps it out.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);  // not close-on-exec
  ASSERT_GE(sock, 0);
  std::string env = Call(tools_, "run_command", {{"command", "env"}});
  EXPECT_EQ(env.find("BELLWICK_TERVALD_"), std::string::npos) << env;
  // Only names that start with the prefix are withheld; this one merely contains part of it and
  // passes through.
  EXPECT_NE(env.find("TERVALD_TEST_KEEP=kept\n"), std::string::npos);
  // The shell's own table is listed by a separate ls process, so the descriptor ls opens for the
  // directory is not counted.
  std::string fds = Call(tools_, "run_command", {{"command", "cd /proc/$$/fd && ls"}});
  EXPECT_EQ(fds, "0\n1\n2\n");
  ::close(sock);
  ::unsetenv("BELLWICK_TERVALD_TOKEN");
}

// A process counts as gone when its stat file cannot be read or its state is Z, a zombie that is
// dead but not yet reaped. The state follows the last ")", as in "12 (sleep) S", because the
// command name may itself contain brackets.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t paren = text.rfind(')');
  return text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0);
}

TEST_F(ToolsetCommands, TheTimeOutAndTheRunsCancelKillTheWholeGroup) {
  setCommandTimeout(1s);
  auto start = std::chrono::steady_clock::now();
  // The shell prints the background job's process id, which then follows the status line in the
  // output. Both sleeps outlast the 1 s time-out by far.
  std::string out = Call(tools_, "run_command", {{"command", "sleep 30 & echo $!; sleep 30"}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(out.rfind("command failed: signal: killed\n", 0), 0u) << out;
  const pid_t background = std::stoi(out.substr(out.find('\n') + 1));
  // The orphan may take a moment to vanish. The wait is at most 500 × 10 ms, about 5 s, so a
  // surviving 30 s sleep cannot pass by ending on its own.
  for (int i = 0; i < 500 && !Gone(background); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Gone(background)) << "the background sleep survived";

  // A time-out gives the same text as a cancel, so it is moved out of the way to make the cancel
  // the only cause.
  setCommandTimeout(std::chrono::minutes(3));
  rt::ContextPtr run = rt::WithCancel(nullptr);
  std::thread canceller([run] {
    std::this_thread::sleep_for(200ms);
    run->Cancel();
  });
  EXPECT_EQ(Call(tools_, "run_command", {{"command", "sleep 30"}}, run),
            "command failed: signal: killed\n");
  // A thread still joinable when destroyed would terminate the process.
  canceller.join();
}

// Returns the peak resident size in KiB, or -1 if the line is absent. The 6 skips "VmHWM:", and
// stol passes over the blanks and stops before the unit.
long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(ToolsetCommands, HugeOutputIsCappedInBoundedMemory) {
  // The temporary stream is flushed and closed at the end of this statement, so the reset takes
  // effect before the first reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long before = PeakRssKiB();
  std::string out = Call(tools_, "run_command", {{"command", "head -c 100000000 /dev/zero"}});
  EXPECT_EQ(out, std::string(65536, '\0') + Notice());
  // Holding the whole output would take about 97,600 KiB, well past the 40,960 KiB allowed.
  EXPECT_LT(PeakRssKiB() - before, 40 * 1024);
}

// ---- Fetch ----

TEST(ToolsetFetch, StatusBodiesRedirectsAndRefusedURLs) {
  TempTree t;
  Toolset tools({.root = t.Root(), .shell = false, .fetch = true});
  FakeProvider server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

  // A listener that the redirect to ftp:// must never reach.
  const int ftp = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is zero, so the kernel picks a free one, which getsockname reads back below.
  ASSERT_EQ(::bind(ftp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(ftp, 4), 0);
  ASSERT_EQ(::getsockname(ftp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string ftpURL = "ftp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";

  // Replies are used up in the order pushed. The fetch of /c takes two, its redirect and the body,
  // so four calls make five requests and the fourth is "/next".
  server.Push(Reply::Status(404, "gone", "text/plain"));
  server.Push(Reply::Status(500, "", "text/plain"));
  // The three-byte "€" covers bytes 262,144 to 262,146, so the cut at 262,144 falls back to
  // 262,143.
  std::string body = std::string(262143, 'a') + "€" + std::string(300000 - 262146, 'b');
  server.Push(Reply::Status(302, "").Header("Location", base + "/next"));
  server.Push(Reply::Status(200, body, "application/octet-stream"));
  server.Push(Reply::Status(302, "").Header("Location", ftpURL));

  EXPECT_EQ(Call(tools, "fetch_url", {{"url", base + "/a"}}),
            "error: fetch \"" + base + "/a\": status 404 Not Found");
  EXPECT_EQ(Call(tools, "fetch_url", {{"url", base + "/b"}}),
            "error: fetch \"" + base + "/b\": status 500 Internal Server Error");
  EXPECT_EQ(Call(tools, "fetch_url", {{"url", " " + base + "/c "}}),
            std::string(262143, 'a') + Notice());
  const std::string toFtp = Call(tools, "fetch_url", {{"url", base + "/d"}});
  EXPECT_EQ(toFtp.rfind("error: fetch \"" + base + "/d\": ", 0), 0u) << toFtp;
  // The listener is non-blocking, so accept fails at once when no connection is queued.
  EXPECT_LT(::accept(ftp, nullptr, nullptr), 0) << "the redirect to ftp:// connected";
  ::close(ftp);

  std::vector<testing::RecordedRequest> reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[3].target, "/next");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("User-Agent"), "ostrivo-tervald/0.3.0");
  }

  const std::string onlyHttp = "error: fetch_url: only http and https URLs are supported";
  for (const char* url : {"ftp://127.0.0.1/x", "HTTP://127.0.0.1/x", "file:///etc/passwd"}) {
    EXPECT_EQ(Call(tools, "fetch_url", {{"url", url}}), onlyHttp) << url;
  }
  EXPECT_EQ(Call(tools, "fetch_url", {{"url", "  "}}), "error: fetch_url: url is required");
  EXPECT_EQ(Call(tools, "fetch_url", {}), "error: fetch_url: url is required");
  EXPECT_EQ(server.Requests().size(), 5u);
}

// A server that trickles a byte every 300 ms never trips the idle limit and
// runs into the deadline; one that accepts and never answers trips the idle
// limit. Either way the tool fails within its bound and says which.
TEST(ToolsetFetch, ADeadlineAndAnIdleLimitBoundEveryFetch) {
  TempTree t;
  Toolset tools(
      {.root = t.Root(), .shell = false, .fetch = true, .fetchDeadline = 1500ms, .fetchIdle = 1s});
  FakeProvider server;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
  Reply trickle = Reply::Stream();
  // The stream would last 40 × 300 ms = 12 s, far beyond the 1.5 s deadline, while each gap stays
  // under the 1 s idle limit.
  for (int i = 0; i < 40; ++i) trickle.Raw("a").Pause(300ms);
  server.Push(std::move(trickle));
  server.Push(Reply::Silent());

  struct Case {
    std::string path, want;
    std::chrono::milliseconds bound;
  };
  const Case cases[] = {
      {"/trickle", "error: fetch \"" + base + "/trickle\": exceeded the fetch deadline of 1.5s",
       1500ms},
      {"/silent",
       "error: fetch \"" + base +
           "/silent\": stalled: no data from the server for 1s (idle timeout)",
       1000ms},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    // The run's own context ends long after either bound.
    EXPECT_EQ(
        Call(tools, "fetch_url", {{"url", base + c.path}}, rt::WithTimeout(rt::Background(), 20s)),
        c.want);
    // One second of slack is allowed for a slow machine: 2.5 s for the trickle and 2 s for the
    // silent server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.bound + 1s) << c.path;
  }
  // Giving up must also close the connection, or the server would keep both exchanges open.
  EXPECT_TRUE(server.WaitForDisconnects(2, 10s)) << "both exchanges were closed";
}

}  // namespace
}  // namespace bellwick::tervald
