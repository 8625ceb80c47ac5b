/*
 * Runs the Lumbrex tools end to end against fake programs in a temporary tree: a shell script
 * takes the place of the engine and a small Python bridge supplies the probes. A query goes from
 * the Toolset to the engine script, which prints a prepared answer, and from there to the bridge
 * function that the answer names. The script leaves its arguments, input and environment in files,
 * and the tests read those to learn what ran and with what. The tests change the process's PATH,
 * environment and working directory, so the fixture must put them back.
 */
#include "tervald/lumbrex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tervald/testing.h"
#include "tervald/text.h"
#include "tervald/toolset.h"

namespace bellwick::tervald {
namespace {

using json = nlohmann::json;
using testing::TempTree;

// A stand-in Sondrel engine: records its arguments, standard input and
// environment beside itself, answers with answer.json, writes stderr.txt to
// its standard error and exits with the status in "status".
constexpr std::string_view kEngine = R"sh(#!/bin/sh
d=$(dirname "$0")
printf '%s\n' "$@" > "$d/args.txt"
cat > "$d/stdin.txt"
env > "$d/env.txt"
cat "$d/answer.json"
[ -f "$d/stderr.txt" ] && cat "$d/stderr.txt" >&2
exit $(cat "$d/status" 2>/dev/null || echo 0)
)sh";

// A bridge whose probes show what reached them.
constexpr std::string_view kBridge = R"py(import os
def digest(**kw):
    return {"env": {k: os.environ.get(k) for k in ("SONDREL_TELEMETRY", "DO_NOT_TRACK", "PYTHONIOENCODING")},
            "secret": os.environ.get("BELLWICK_TERVALD_TOKEN"), "args": kw, "text": "größe ✓"}
def q2():
    return 2
def noisy(**kw):
    import sys
    sys.stderr.write("e" * 1000)
    raise SystemExit(4)
)py";

// The fixture owns a tree with two programs folders (bin, which must be used, and run, which must
// not) and the instances under lx. Because environment and working directory belong to the whole
// process, tests using it cannot run side by side in threads.
class LumbrexTools : public ::testing::Test {
 protected:
  // The old PATH and directory are saved before anything changes, and the chdir comes before PATH
  // is set, because the relative entry "trap" and the empty entry take their meaning from the
  // current directory.
  LumbrexTools() {
    old_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    old_cwd_ = std::filesystem::current_path().string();
    t_.Write("bin/sondrel", kEngine, 0755);
    t_.Write("bin/sondrel3.cact", "weights");
    // Both decoys leave the same mark: this one touches run/trap/../trapped, the next touches
    // "trapped" in the current directory, which is run. One check of run/trapped therefore covers
    // the relative and the empty PATH entry.
    t_.Write("run/trap/sondrel", "#!/bin/sh\ntouch \"$(dirname \"$0\")/../trapped\"\n", 0755);
    t_.Write("run/sondrel", "#!/bin/sh\ntouch trapped\n", 0755);
    EXPECT_EQ(::chdir(t_.Path("run").c_str()), 0);
    // Relative and empty entries come first: they must never be run.
    ::setenv("PATH", ("trap::" + t_.Path("bin") + ":" + old_path_).c_str(), 1);
    ::setenv("BELLWICK_TERVALD_TOKEN", "secret-token", 1);
    ::setenv("DO_NOT_TRACK", "0", 1);
    // The instances differ in their menu: sales has an array of three, so 3 probes; ops has an
    // object, which counts as 0; the folder "empty" has no menu and file.json is no folder, so
    // neither is listed.
    t_.Write("lx/sales/sondrel_menu.json", R"([{"name":"a"},{"name":"b"},{"name":"c"}])");
    t_.Write("lx/sales/bridge.py", kBridge);
    t_.Write("lx/ops/sondrel_menu.json", R"({"not": "an array"})");
    t_.Mkdir("lx/empty");
    t_.Write("lx/file.json", "[]");
  }
  // This body runs before t_ is destroyed, so the process has already left the temporary tree by
  // then.
  ~LumbrexTools() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv("BELLWICK_TERVALD_TOKEN");
    ::unsetenv("DO_NOT_TRACK");
    (void)::chdir(old_cwd_.c_str());
  }
  // Folds success and failure into one string, with "error: " before a failure, so that a test can
  // compare either with a single EXPECT_EQ. InstancesDir in `extra` is overwritten; its other
  // settings are kept.
  std::string Query(const json& args, const LumbrexConfig& extra = {}) {
    LumbrexConfig c = extra;
    c.InstancesDir = t_.Path("lx");
    Toolset tools({.root = t_.Root(), .shell = false, .fetch = false, .lumbrex = c});
    rt::Result<std::string> r = tools.Find("lumbrex_query")->Run(rt::Background(), args);
    return r ? *r : "error: " + r.error().Message();
  }
  // The answer stays in place for later queries of the same test until it is written again.
  void Answer(const std::string& selection) { t_.Write("bin/answer.json", selection); }

  TempTree t_;
  std::string old_path_, old_cwd_;
};

TEST_F(LumbrexTools, InstancesAreListedWithTheirProbeCounts) {
  Toolset tools(
      {.root = t_.Root(), .shell = false, .fetch = false, .lumbrex = LumbrexConfig{t_.Path("lx")}});
  // The output is sorted by name, although sales was created before ops.
  EXPECT_EQ(*tools.Find("lumbrex_instances")->Run(rt::Background(), {}),
            "ops\t0 probes\nsales\t3 probes");
  t_.Mkdir("none");
  Toolset empty({.root = t_.Root(),
                 .shell = false,
                 .fetch = false,
                 .lumbrex = LumbrexConfig{t_.Path("none")}});
  EXPECT_EQ(*empty.Find("lumbrex_instances")->Run(rt::Background(), {}),
            "(no Lumbrex instances installed)");
  Toolset missing({.root = t_.Root(),
                   .shell = false,
                   .fetch = false,
                   .lumbrex = LumbrexConfig{t_.Path("gone")}});
  // A missing directory is an error, while the existing but empty one above gives an ordinary
  // message.
  rt::Result<std::string> r = missing.Find("lumbrex_instances")->Run(rt::Background(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lumbrex_instances: No such file or directory");
}

TEST_F(LumbrexTools, NamesAreCheckedBeforeAnyProcessStarts) {
  // A usable answer is ready, so a name that slipped past the check would get as far as the engine
  // and leave args.txt behind.
  Answer(R"({"function_calls":[{"name":"q2","arguments":{}}]})");
  struct Case {
    std::string instance, want;
  };
  const Case cases[] = {
      {"../x", R"(error: lumbrex_query: invalid instance name "../x")"},
      {"a/b", R"(error: lumbrex_query: invalid instance name "a/b")"},
      {"a\\b", R"(error: lumbrex_query: invalid instance name "a\\b")"},
      {"a..b", R"(error: lumbrex_query: invalid instance name "a..b")"},
      {"empty",
       R"(error: lumbrex_query: instance "empty" not found (run lumbrex_instances first))"},
      {"", "error: lumbrex_query: instance and question are required"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Query({{"instance", c.instance}, {"question", "q?"}}), c.want) << c.instance;
  // A question of blanks alone counts as missing.
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", " "}}),
            "error: lumbrex_query: instance and question are required");
  EXPECT_FALSE(t_.Exists("bin/args.txt")) << "the engine ran";
}

TEST_F(LumbrexTools, TheEngineSelectsAndTheBridgeRunsTheProbe) {
  Answer(
      R"({"function_calls":[{"name":"digest","arguments":{"limit":5,"who":"Zoë"}}],"confidence":0.9})");
  // The blanks around both values must be trimmed: the engine's recorded prompt below is "which
  // rows?" without them.
  std::string out = Query({{"instance", " sales "}, {"question", " which rows? "}});
  // Parsing without exceptions gives a discarded value on bad input, so the assertion below can
  // print the raw output.
  json digest = json::parse(out, nullptr, false);
  ASSERT_TRUE(digest.is_object()) << out;
  EXPECT_EQ(out.back(), '\n');
  EXPECT_EQ(digest["probe"], "digest");
  // The fixture sets DO_NOT_TRACK to "0", so the "1" here proves that the tool overrides an
  // inherited value.
  EXPECT_EQ(
      digest["result"]["env"],
      json::parse(R"({"SONDREL_TELEMETRY":"0","DO_NOT_TRACK":"1","PYTHONIOENCODING":"utf-8"})"));
  EXPECT_TRUE(digest["result"]["secret"].is_null());
  EXPECT_EQ(digest["result"]["args"], json::parse(R"({"limit":5,"who":"Zoë"})"));
  // This looks at the raw text because parsing would turn an escaped form into the same characters
  // and hide the difference.
  EXPECT_NE(out.find("größe ✓"), std::string::npos) << "non-ASCII kept as it is";

  // The engine: found in the absolute PATH entry, six arguments, the weights
  // beside it, empty standard input, no runtime secret.
  EXPECT_EQ(t_.Read("bin/args.txt"), "--model\n" + t_.Path("bin/sondrel3.cact") + "\n--tools\n" +
                                         t_.Path("lx/sales/sondrel_menu.json") +
                                         "\n--prompt\nwhich rows?\n");
  EXPECT_EQ(t_.Read("bin/stdin.txt"), "");
  EXPECT_EQ(t_.Read("bin/env.txt").find("BELLWICK_TERVALD_"), std::string::npos);
  EXPECT_FALSE(t_.Exists("run/trapped")) << "a relative PATH entry was run";

  // Settings win over the search.
  t_.Write("w.cact", "");
  // The reply is ignored; the query is made for the arguments that the engine records.
  Query({{"instance", "sales"}, {"question", "q"}},
        {.Engine = t_.Path("bin/sondrel"), .Cact = t_.Path("w.cact")});
  // The 8 is the length of "--model" plus its newline, so the comparison ends exactly after the
  // weights path.
  EXPECT_EQ(t_.Read("bin/args.txt").substr(0, 8 + t_.Path("w.cact").size()),
            "--model\n" + t_.Path("w.cact"));
}

TEST_F(LumbrexTools, SelectionsProbeNamesAndFailures) {
  Answer(R"({"function_calls":[],"confidence":0.4312})");
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "no probe selected (confidence 0.43) — rephrase closer to the instance's canonical "
            "questions");

  struct Case {
    std::string name;
    bool ok;
  };
  // The refused names cover excess length, a leading digit, a double underscore, a capital, a
  // hyphen and the empty name.
  const Case names[] = {{std::string(65, 'a'), false},
                        {"1x", false},
                        {"__x", false},
                        {"Get", false},
                        {"get-rows", false},
                        {"", false},
                        {"x", true},
                        {"_x", true},
                        {"get_rows", true},
                        {"q2", true}};
  for (const Case& c : names) {
    Answer(json{{"function_calls", {{{"name", c.name}, {"arguments", json::object()}}}}}.dump());
    std::string out = Query({{"instance", "sales"}, {"question", "q"}});
    const std::string refused =
        "error: lumbrex_query: engine selected invalid probe name \"" + c.name + "\"";
    // An accepted name such as "x" has no function in the bridge, so the query may still fail
    // later; what is ruled out is the refusal of the name.
    if (c.ok) {
      EXPECT_NE(out, refused) << c.name;
      EXPECT_EQ(out.find("invalid probe name"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(out, refused);
    }
  }
  Answer(R"({"function_calls":[{"name":"q2","arguments":{}}]})");
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "{\"probe\": \"q2\", \"result\": 2}\n");

  Answer("not json");
  // rfind with position 0 can match at the start alone, which makes it a prefix test; the parser's
  // own detail after it is left open.
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}})
                .rfind("error: lumbrex_query: engine output unparseable: ", 0),
            0u);

  // Arguments that are a JSON text, not an object: the bridge fails.
  Answer(R"({"function_calls":[{"name":"digest","arguments":"{\"limit\":5}"}]})");
  std::string bad = Query({{"instance", "sales"}, {"question", "q"}});
  EXPECT_EQ(
      bad.rfind(
          "error: lumbrex_query: bridge execution failed for digest: exit status 1: Traceback", 0),
      0u)
      << bad;

  Answer(R"({"function_calls":[{"name":"noisy","arguments":{}}]})");
  // The probe writes 1000 bytes to standard error, of which the message keeps 400 and then the
  // notice.
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "error: lumbrex_query: bridge execution failed for noisy: exit status 4: " +
                std::string(400, 'e') + std::string(kOutputTruncatedNotice));

  // The answer still selects a probe, but a nonzero engine status must win over it. Of the 500
  // bytes of standard error, 400 are shown.
  t_.Write("bin/stderr.txt", std::string(500, 'x'));
  t_.Write("bin/status", "7");
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "error: lumbrex_query: engine selection failed: exit status 7: " +
                std::string(400, 'x') + std::string(kOutputTruncatedNotice));
  // Nothing follows the last colon, since an engine that never started has written no standard
  // error.
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}, {.Engine = "no-such-engine"}),
            "error: lumbrex_query: engine selection failed: exec: \"no-such-engine\": executable "
            "file not found in "
            "$PATH: ");
}

// An engine answer or a menu nested 100,000 deep is refused before any
// walk of it; the next query is served as usual.
TEST_F(LumbrexTools, DeepJSONFromTheEngineOrAMenuIsRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Answer(R"({"function_calls":[{"name":"digest","arguments":)" + deep + "}]}");
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "error: lumbrex_query: engine output unparseable: nested deeper than 512 levels");
  // The too deep menu counts as 0 probes, like the object it replaces, and must not spoil the
  // listing of sales.
  t_.Write("lx/ops/sondrel_menu.json", deep);
  Toolset tools(
      {.root = t_.Root(), .shell = false, .fetch = false, .lumbrex = LumbrexConfig{t_.Path("lx")}});
  EXPECT_EQ(*tools.Find("lumbrex_instances")->Run(rt::Background(), {}),
            "ops\t0 probes\nsales\t3 probes");

  Answer(R"({"function_calls":[{"name":"q2","arguments":{}}]})");
  EXPECT_EQ(Query({{"instance", "sales"}, {"question", "q"}}),
            "{\"probe\": \"q2\", \"result\": 2}\n");
}

}  // namespace
}  // namespace bellwick::tervald
