/*
 * Runs HttpClient against scripted FakeProvider servers on the loopback address and checks two
 * sides: what the caller gets back (status, headers, body, errors) and what becomes of the
 * connections. Get aims a request at a fake, and Fetch carries it through to the end of its body.
 * The connection tests set the client's idle count beside the connections the fake has seen opened
 * or closed. Waits with kWait cover the delay before a fake notices that the client has closed a
 * connection.
 */
#include "tervald/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tervald/internal/stream.h"
#include "tervald/testing.h"

namespace bellwick::tervald {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::Reply;

using testing::kWait;

HttpRequest Get(const FakeProvider& fake, std::string path = "/x") {
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(fake.Port()) + path;
  return req;
}

// Sends the request and reads the whole body.
std::string Fetch(HttpClient& client, const HttpRequest& req) {
  // The response is local to Fetch, so it is closed before Fetch returns and the idle count is
  // settled when a test looks at it. A failure comes back as text beginning with "error: ", which
  // makes the caller's comparison fail with the message in view.
  auto res = client.Do(rt::Background(), req);
  if (!res) return "error: " + res.error().Message();
  rt::Result<std::string> body = internal::readAtMost(**res, 1 << 20);
  return body ? *body : "error: " + body.error().Message();
}

TEST(HttpClientTest, StatusLineHeadersAndBody) {
  FakeProvider fake;
  fake.Push(Reply::Status(418, "short and stout", "text/plain")
                .Reason("Custom Phrase")
                .Header("X-Test", "yes"));
  HttpClient client;
  HttpRequest req = Get(fake);
  req.method = "PUT";
  // X-Empty exercises the "Name;" form in Do: libcurl takes a bare "X-Empty:" as an order to leave
  // the header out.
  req.headers = {{"X-Empty", ""}, {"X-One", "1"}};
  req.body = "payload";
  auto res = client.Do(rt::Background(), req);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ((*res)->Status(), 418);
  EXPECT_EQ((*res)->StatusLine(), "418 Custom Phrase");
  EXPECT_EQ((*res)->Header("x-test"), "yes");
  EXPECT_EQ((*res)->Header("Content-Type"), "text/plain");
  EXPECT_EQ(*internal::readAtMost(**res, 1 << 20), "short and stout");

  testing::RecordedRequest got = fake.Requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, "payload");
  EXPECT_TRUE(got.HasHeader("X-Empty"));
  EXPECT_EQ(got.Header("X-Empty"), "");
  EXPECT_EQ(got.Header("X-One"), "1");
  EXPECT_FALSE(got.HasHeader("Expect"));
}

TEST(HttpClientTest, UnusableURLs) {
  HttpClient client;
  HttpRequest req;
  // Both refusals in PoolKey are covered: a scheme other than http or https, and text that
  // curl_url_set cannot parse, such as the unclosed bracket.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "http://[::1/x", ""}) {
    req.url = url;
    auto res = client.Do(rt::Background(), req);
    ASSERT_FALSE(res) << url;
    EXPECT_TRUE(rt::Is(res.error(), ErrUnusableURL)) << url;
  }
  req.url = "http://user:secret@[::1/x";
  EXPECT_THAT(client.Do(rt::Background(), req).error().Message(),
              ::testing::AllOf(::testing::StartsWith("invalid URL: "),
                               ::testing::Not(::testing::HasSubstr("secret"))));
  req.url = "gopher://127.0.0.1/x";
  EXPECT_EQ(client.Do(rt::Background(), req).error().Message(),
            "unsupported URL scheme \"gopher\"");
}

TEST(HttpClientTest, ABodyReadToItsEndKeepsTheConnection) {
  FakeProvider fake;
  fake.SetFallback(Reply::Stream().Content("a").Done());
  HttpClient client;
  ASSERT_EQ(Fetch(client, Get(fake)).substr(0, 5), "data:");
  EXPECT_EQ(client.IdleConnections(), 1u);
  ASSERT_EQ(Fetch(client, Get(fake)).substr(0, 5), "data:");
  EXPECT_EQ(fake.Connections(), 1u);

  // A response closed before its end takes its connection with it.
  fake.SetFallback(Reply::Stream().Content("a").Stall());
  {
    auto res = client.Do(rt::Background(), Get(fake));
    ASSERT_TRUE(res) << res.error().Message();
  }
  // Acquire took the pooled pair for this request and Close did not give it back, so the count
  // drops from 1 to 0.
  EXPECT_EQ(client.IdleConnections(), 0u);
  EXPECT_TRUE(fake.WaitForClosedConnections(1, kWait));
}

TEST(HttpClientTest, PoolLimits) {
  FakeProvider a;
  FakeProvider b;
  a.SetFallback(Reply::JSON("{}"));
  b.SetFallback(Reply::JSON("{}"));

  // Per host: two connections in use at once, one kept afterwards.
  HttpClient::Options perHost;
  perHost.max_idle_per_host = 1;
  HttpClient one(perHost);
  {
    // Both responses are open before either body is read, so the second Acquire finds no idle pair
    // and a second connection is dialled. The first Release fills the single slot; the next finds
    // 1 >= 1 and closes its pair.
    auto r1 = one.Do(rt::Background(), Get(a));
    auto r2 = one.Do(rt::Background(), Get(a));
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(*internal::readAtMost(**r1, 100), "{}");
    EXPECT_EQ(*internal::readAtMost(**r2, 100), "{}");
  }
  EXPECT_EQ(one.IdleConnections(), 1u);
  EXPECT_TRUE(a.WaitForClosedConnections(1, kWait));

  // In all: the oldest idle connection makes room for the newest.
  HttpClient::Options total;
  total.max_idle = 1;
  HttpClient two(total);
  ASSERT_EQ(Fetch(two, Get(b)), "{}");
  // Releasing a's pair finds total_ at 1, so TakeOldestLocked evicts b's pair although the hosts
  // differ.
  ASSERT_EQ(Fetch(two, Get(a)), "{}");
  EXPECT_EQ(two.IdleConnections(), 1u);
  EXPECT_TRUE(b.WaitForClosedConnections(1, kWait));
}

TEST(HttpClientTest, IdleConnectionsCloseAfterTheIdleTimeout) {
  FakeProvider fake;
  fake.SetFallback(Reply::JSON("{}"));
  HttpClient::Options opt;
  opt.idle_timeout = 200ms;
  HttpClient client(opt);
  ASSERT_EQ(Fetch(client, Get(fake)), "{}");
  EXPECT_TRUE(fake.WaitForClosedConnections(1, kWait));
  // The reaper lowers total_ before it closes the pair, so the count is already 0 once the fake
  // has seen the close.
  EXPECT_EQ(client.IdleConnections(), 0u);
  // The next request dials again.
  ASSERT_EQ(Fetch(client, Get(fake)), "{}");
  EXPECT_EQ(fake.Connections(), 2u);
}

}  // namespace
}  // namespace bellwick::tervald
