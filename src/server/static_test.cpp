/*
 * Runs small handlers in memory through Serve and compares the recorded status, body and headers
 * with tables of expected answers. For the ServeContent tests, Content builds the handler and Get
 * sends it one request, so a table row needs only the request headers and the expected answer. The
 * later tests call the extension, asset path, embedded tree and web client functions directly. The
 * tests share only constants and the built-in tree, so they can run in any order.
 */
#include "server/static.h"

#include <gtest/gtest.h>

#include "net/testing.h"
#include "server/embedded.h"
#include "server/webui.h"

namespace bellwick::server {
namespace {

using net::testing::Recorded;
using net::testing::Serve;
using net::testing::TestRequest;

// Each digit equals its own offset, so a body shows which bytes were served: "789" can only be
// bytes 7-9. A string literal lives for the whole program, so the view outlasts every response.
constexpr std::string_view kContent = "0123456789";  // 10 bytes
// The quotes are part of the entity tag, so they appear in the request headers below as well.
constexpr std::string_view kTag = "\"abc\"";

// The tag is set before ServeContent runs, because that call reads it from the response to judge
// the conditional headers. The flag is captured by value since the handler outlives this call. The
// coroutine reads it from the closure, so the handler must stay alive until Serve returns.
net::Handler Content(bool with_etag = true) {
  return [with_etag](net::Request& req, net::ResponseWriter& w) -> net::Task {
    if (with_etag) w.Header().Set("ETag", kTag);
    ServeContent(req, w, "file.txt", kContent);
    co_return;
  };
}

Recorded Get(const net::Handler& h, std::vector<std::pair<std::string, std::string>> headers,
             std::string method = "GET") {
  TestRequest r;
  r.method = std::move(method);
  r.target = "/file.txt";
  r.headers = std::move(headers);
  return Serve(h, r);
}

TEST(ServeContentTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  const Case cases[] = {
      {"", 200, "0123456789", ""},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes= 2-2 ", 206, "2", "bytes 2-2/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=3-1", 416, "invalid range\n", ""},
      {"bytes=x-1", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the content: all of it
      {"bytes=", 200, "0123456789", ""},
  };
  net::Handler h = Content();
  for (const Case& tc : cases) {
    // An empty range string sends no Range header, which is a different case from the "bytes="
    // row.
    Recorded r =
        Get(h, tc.range.empty()
                   ? std::vector<std::pair<std::string, std::string>>{}
                   : std::vector<std::pair<std::string, std::string>>{{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status) << tc.range;
    EXPECT_EQ(r.body, tc.body) << tc.range;
    EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range) << tc.range;
    // A 416 carries an error text instead of the content, so these headers are checked only for
    // 200 and 206.
    if (tc.status != 416) {
      EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes") << tc.range;
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(tc.body.size())) << tc.range;
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8") << tc.range;
    }
  }
}

TEST(ServeContentTest, SeveralRangesMakeAMultipartBody) {
  Recorded r = Get(Content(), {{"Range", "bytes=0-1,5-6"}});
  EXPECT_EQ(r.status, 206);
  // The boundary is not known beforehand, so it is taken from the answer and used to build the
  // expected body.
  std::string ct(r.header.Get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.substr(0, prefix.size()), prefix);
  std::string b = ct.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // The line break before each later delimiter belongs to the delimiter, not to the part's data.
  // Comparing the whole body catches a stray or absent one.
  EXPECT_EQ(
      r.body,
      "--" + b +
          "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
          "\r\n--" + b +
          "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
          "\r\n--" + b + "--\r\n");
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
}

TEST(ServeContentTest, ConditionalRequestsUseTheEntityTag) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  // A failed If-Range is no error: the Range is dropped and the whole content comes with 200. A
  // failed If-Match ends the request with 412.
  const Case cases[] = {
      {"GET", {{"If-None-Match", "\"abc\""}}, 304, ""},
      {"GET", {{"If-None-Match", "W/\"abc\""}}, 304, ""},  // weak comparison
      {"GET", {{"If-None-Match", "\"x\", \"abc\""}}, 304, ""},
      {"GET", {{"If-None-Match", "*"}}, 304, ""},
      {"GET", {{"If-None-Match", "\"other\""}}, 200, "0123456789"},
      {"POST", {{"If-None-Match", "\"abc\""}}, 412, ""},
      {"GET", {{"If-Match", "\"abc\""}}, 200, "0123456789"},
      {"GET", {{"If-Match", "W/\"abc\""}}, 412, ""},  // strong comparison
      {"GET", {{"If-Match", "\"zzz\""}}, 412, ""},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 206, "01"},
      {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}, 200, "0123456789"},
      // Without a modification time a date never matches.
      {"GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
       200,
       "0123456789"},
      {"GET", {{"If-Modified-Since", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 200, "0123456789"},
  };
  net::Handler h = Content();
  for (const Case& tc : cases) {
    Recorded r = Get(h, tc.headers, tc.method);
    // The label uses the first header, so every row needs at least one.
    std::string what = tc.method + " " + tc.headers[0].first + ": " + tc.headers[0].second;
    EXPECT_EQ(r.status, tc.status) << what;
    EXPECT_EQ(r.body, tc.body) << what;
    // A 304 describes no body, so it has no Content-Type, but it still repeats the tag.
    if (tc.status == 304) {
      EXPECT_FALSE(r.header.Has("Content-Type")) << what;
      EXPECT_EQ(r.header.Get("ETag"), kTag) << what;
    }
    EXPECT_FALSE(r.header.Has("Last-Modified")) << what;
  }
  // No entity tag on the answer: If-None-Match cannot match a tag.
  EXPECT_EQ(Get(Content(false), {{"If-None-Match", "\"abc\""}}).status, 200);
}

TEST(ServeContentTest, HeadHasHeadersButNoBody) {
  Recorded r = Get(Content(), {}, "HEAD");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  // The length is that of the body a GET would carry, though none is sent.
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
}

TEST(ContentTypeTest, ByExtension) {
  struct Case {
    std::string name, type;
  };
  // Case is ignored, and only a dot in the last path segment counts: in "dir.d/file" it belongs to
  // the folder.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"a/b.JS", "text/javascript; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},
      {"x.json", "application/json"},
      {"w.wasm", "application/wasm"},
      {"noext", ""},
      {"dir.d/file", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(ContentTypeByExtension(tc.name), tc.type) << tc.name;
  // Unknown types fall back to a sniff: text or bytes.
  net::Handler h = [](net::Request& req, net::ResponseWriter& w) -> net::Task {
    // Neither name has an extension, so the content decides. The binary view gives its length
    // because its first byte is NUL, where a plain C string would end and leave the content empty.
    ServeContent(req, w, req.Path() == "/text" ? "README" : "blob",
                 req.Path() == "/text" ? "hello\n" : std::string_view("\x00\x01", 2));
    co_return;
  };
  EXPECT_EQ(Serve(h, net::testing::Req("GET", "/text")).header.Get("Content-Type"),
            "text/plain; charset=utf-8");
  EXPECT_EQ(Serve(h, net::testing::Req("GET", "/bin")).header.Get("Content-Type"),
            "application/octet-stream");
}

TEST(StaticAssetPathTest, Rules) {
  struct Case {
    std::string path;
    bool asset;
  };
  // Anything below "assets/" counts, even without an extension; elsewhere the last segment needs a
  // dot. "index.html" is excluded, also with blanks around it.
  const Case cases[] = {
      {"", false},
      {".", false},
      {"index.html", false},
      {" index.html ", false},
      {"assets/x", true},
      {"assets/app-1.js", true},
      {"favicon.svg", true},
      {"missing.png", true},
      {"settings/profile", false},
      {"a.b/c", false},
      {"assets", false},
      {"deep/path/file.txt", true},
  };
  for (const Case& tc : cases) EXPECT_EQ(isWebUIStaticAssetPath(tc.path), tc.asset) << tc.path;
}

TEST(EmbeddedTreeTest, FindsFilesAndFolders) {
  // Only files are listed; the folders follow from their names.
  EmbeddedTree t("web/dist", {{"index.html", "<html>", "\"1\""},
                              {"assets/a.js", "js", "\"2\""},
                              {"assets/sub/b.css", "css", "\"3\""}});
  ASSERT_NE(t.Find("assets/a.js"), nullptr);
  EXPECT_EQ(t.Find("assets/a.js")->data, "js");
  EXPECT_EQ(t.Find("assets"), nullptr);
  EXPECT_EQ(t.Find("nope"), nullptr);
  EXPECT_TRUE(t.IsDir("assets"));
  EXPECT_TRUE(t.IsDir("assets/sub"));
  EXPECT_TRUE(t.IsDir("."));
  // A folder must match whole segments: "asset" is merely the beginning of "assets".
  EXPECT_FALSE(t.IsDir("asset"));
  EXPECT_FALSE(t.IsDir("index.html"));
}

TEST(WebClientTest, NeedsATreeWithAnIndex) {
  EmbeddedTree empty("web/dist", {});
  rt::Result<net::Handler> a = NewWebClientHandler(empty);
  // Stops the test here if a handler came back, since the next line reads the error.
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Message(), "open embedded web/dist: file does not exist");
  EmbeddedTree no_index("web/dist", {{"favicon.svg", "<svg/>", "\"1\""}});
  rt::Result<net::Handler> b = NewWebClientHandler(no_index);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "read embedded web/dist/index.html: file does not exist");
}

TEST(WebClientTest, TheBuiltInTreeHoldsTheClientFiles) {
  const EmbeddedTree& t = Embedded_webdist();
  ASSERT_NE(t.Find("index.html"), nullptr);
  EXPECT_NE(t.Find("index.html")->data.find("gateway"), std::string_view::npos);
  EXPECT_NE(t.Find("favicon.svg"), nullptr);
  // Counted so that the test fails if the tree has no assets, instead of passing with the checks
  // in the loop never run.
  int hashed = 0;
  for (const EmbeddedFile& f : t.Files()) {
    if (f.name.substr(0, 7) == "assets/") {
      ++hashed;
      // The index refers to each hashed asset it loads.
      EXPECT_NE(t.Find("index.html")->data.find(f.name), std::string_view::npos) << f.name;
      EXPECT_FALSE(f.data.empty());
    }
    EXPECT_EQ(f.etag.size(), 18u) << f.name;  // quotes and 16 hex digits
  }
  EXPECT_GE(hashed, 1);
}

}  // namespace
}  // namespace bellwick::server
