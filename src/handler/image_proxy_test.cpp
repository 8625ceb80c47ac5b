/*
 * Checks the image proxy at two levels: its helpers by plain calls, and the whole handler against
 * live local servers. A request from Get() runs on the fixture's strand, passes through the
 * guarded client with its resolver and connector replaced, and lands in Upstream(), which picks a
 * reply by path. The client thus judges public or blocked addresses while the sockets stay on
 * 127.0.0.1. Connection counts and kept connections carry over within one fixture object, so the
 * order of requests inside a test matters.
 */
#include "handler/image_proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>

#include "net/server.h"
#include "net/test_cert.h"
#include "net/testing.h"
#include "rt/runtime.h"

namespace bellwick::handler {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// The length 16 is given because the literal holds NUL bytes: 8 of signature, 4 of chunk length
// and 4 for IHDR. Without it the string would stop after the signature. With the filler the body
// is 80 bytes long.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p');
// Also built with a length, as its very first byte is NUL and the text would otherwise be empty.
const std::string kICO = std::string("\0\0\1\0\1\0\x10\x10", 8) + std::string(40, 'i');

// Several declared types contradict the body, and the wanted type follows the body: a PNG declared
// as text/plain is still image/png, and HTML declared as image/png is refused.
TEST(ImageProxyMime, SignaturesDecideAndTheTableNormalises) {
  struct Case {
    std::string body;
    std::string declared;
    std::string want;  // "" for refused
  } cases[] = {
      {kPNG, "text/plain", "image/png"},
      {"\xFF\xD8\xFF\xE0 jfif", "image/png", "image/jpeg"},
      {"GIF89a....", "", "image/gif"},
      {"GIF87a....", "", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "", "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "", ""},
      {"BM\x36\0\0\0"s, "", "image/bmp"},
      {kICO, "", "image/x-icon"},
      {std::string("\0\0\2\0\1\0", 6), "", "image/x-icon"},  // CUR
      {"<html><body>hi</body></html>", "image/png", ""},
      {"<?xml version=\"1.0\"?><svg "
       "xmlns=\"http://www.w3.org/2000/svg\"><script>x()</script></svg>",
       "image/svg+xml", ""},
      {"\0\0\0\x1c"
       "ftypavif"s,
       "image/avif", ""},
      {"II*\0"s, "image/tiff", ""},
      {"", "image/png", ""},
  };
  for (const Case& c : cases) {
    auto [type, ok] = resolveImageProxyMime(c.declared, c.body);
    EXPECT_EQ(ok, !c.want.empty()) << c.body;
    EXPECT_EQ(type, c.want) << c.body;
  }
  EXPECT_EQ(normalizeImageProxyMime(" Image/JPG; q=1 "),
            std::make_pair(std::string("image/jpeg"), true));
  EXPECT_EQ(normalizeImageProxyMime("image/vnd.microsoft.icon"),
            std::make_pair(std::string("image/x-icon"), true));
  EXPECT_FALSE(normalizeImageProxyMime("image/avif").second);
  EXPECT_EQ(imageProxyReferer(boost::urls::url("https://img.example:8443/a/b.png?x=1")),
            "https://img.example:8443/");
  EXPECT_EQ(imageProxyReferer(boost::urls::url("/a.png")), "");
}

// An upstream on 127.0.0.1 (plain and TLS) that the client reaches through
// its seams: names map to public-looking addresses, those onto the servers.
class ImageProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("imgproxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    rt::Result<net::TestCert> cert = net::MakeTestCert(dir_.string());
    ASSERT_TRUE(cert.ok());
    cert_ = *cert;
    plain_ = Start("");
    tls_ = Start("tls");
    outbound::ClientOptions o;
    o.extra_ca_pem = cert_.cert_pem;
    // The names cover the address cases: a public one, a private one, a loopback address followed
    // by a public one, and a failing lookup. The client's guard judges what is returned here.
    o.resolver =
        [](std::string host) -> asio::awaitable<rt::Result<std::vector<asio::ip::address>>> {
      if (host == "img.test" || host == "localhost")
        co_return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
      if (host == "inner.test")
        co_return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.5")};
      if (host == "twice.test")
        co_return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1"),
                                                 asio::ip::make_address("93.184.216.34")};
      co_return rt::NewError("lookup " + host + ": no such host");
    };
    o.connector =
        [this](asio::ip::tcp::endpoint ep) -> asio::awaitable<rt::Result<asio::ip::tcp::socket>> {
      connects_.fetch_add(1);
      last_connect_ = ep.address().to_string();
      uint16_t port = ep.port() == 443 ? tls_->Port() : plain_->Port();
      asio::ip::tcp::socket s(co_await asio::this_coro::executor);
      auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                           asio::as_tuple(asio::use_awaitable));
      if (ec) co_return rt::NewError("dial: " + ec.message());
      co_return std::move(s);
    };
    proxy_ = imageProxyWithClient(outbound::newSafeOutboundHTTPClient(std::chrono::seconds(30), o));
  }
  void TearDown() override {
    proxy_ = nullptr;  // its kept connections go before the loop that made them
    // After a failed assertion in SetUp() the servers may be null, and TearDown() still runs.
    for (auto* s : {plain_.get(), tls_.get()})
      if (s) s->Close();
    // Serve() has to end before the fixture destroys the server it runs on; the wait is bounded at
    // ten seconds per server.
    for (auto& f : served_) f.wait_for(std::chrono::seconds(10));
    std::filesystem::remove_all(dir_);
  }

  // An empty text gives a plain server, other text one with the certificate, which must exist by
  // then. Port 0 lets the system pick a free port; the connector asks for it later.
  std::unique_ptr<net::Server> Start(const std::string& tls) {
    net::ServerOptions opt;
    opt.addr = "127.0.0.1:0";
    if (!tls.empty()) {
      opt.tls_cert_file = cert_.cert_file;
      opt.tls_key_file = cert_.key_file;
    }
    opt.handler = [this](net::Request& req, net::ResponseWriter& w) -> net::Task {
      return Upstream(req, w);
    };
    auto s = std::make_unique<net::Server>(pool_.Executor(), std::move(opt));
    EXPECT_FALSE(s->Listen());
    served_.push_back(asio::co_spawn(pool_.Executor(), s->Serve(), asio::use_future));
    return s;
  }

  net::Task Upstream(net::Request& req, net::ResponseWriter& w) {
    std::string p = req.Path();
    if (p == "/png") {
      w.Header().Set("Content-Type", "text/plain");
      w.Write(kPNG);
    } else if (p == "/ico") {
      w.Write(kICO);
    } else if (p == "/html") {
      w.Header().Set("Content-Type", "image/png");
      w.Write("<!doctype html><p>not an image");
    } else if (p == "/404") {
      w.WriteHeader(404);
    } else if (p.rfind("/r/", 0) == 0) {
      // The number counts the redirects still to come: /r/2 leads to /r/1, which leads to /png. So
      // /r/9 costs nine redirects and /r/10 ten, one on either side of the limit the tests expect.
      int n = std::stoi(p.substr(3));
      // /r/N answers after N redirects.
      w.Header().Set("Location", n <= 1 ? "/png" : "/r/" + std::to_string(n - 1));
      w.WriteHeader(302);
    } else if (p == "/to-inner") {
      w.Header().Set("Location", "http://inner.test/png");
      w.WriteHeader(301);
    } else if (p == "/declared-big") {
      // Declares 26214401 bytes, one past the limit, but sends just the 80 of kPNG. The proxy has
      // to refuse from the header alone.
      w.Header().Set("Content-Length", std::to_string(kImageProxyMaxBytes + 1));
      w.Write(kPNG);
      (void)co_await w.Flush();
      // The rest never comes; the proxy must not wait for it.
      co_await rt::WithTimeout(req.Context(), std::chrono::seconds(20))->Wait();
    } else if (p == "/endless") {
      // A body that never ends, in pieces of 1 MiB, until the proxy leaves.
      const std::string piece = kPNG + std::string((1 << 20) - kPNG.size(), 'e');
      for (;;) {
        w.Write(piece);
        // Flush() reports an error once the proxy has closed the connection; this is the way out
        // of the loop.
        if (co_await w.Flush()) break;
      }
    } else if (p == "/exact" || p == "/over") {
      std::string body = kPNG;
      // Starting from kPNG keeps the signature valid, so size alone decides: 26214400 bytes for
      // /exact and 26214401 for /over.
      body.resize(kImageProxyMaxBytes + (p == "/over" ? 1 : 0), 'x');
      if (req.QueryValue("stream")) {
        w.Write(body);
        (void)co_await w.Flush();  // chunked: no declared length
      } else {
        w.Write(body);
      }
    } else {
      w.WriteHeader(500);
    }
    co_return;
  }

  // Percent-encodes the target so that its own query stays inside the url parameter: "?stream=1"
  // becomes "%3Fstream%3D1" and reaches the upstream instead of the proxy. Blocks until the answer
  // is complete, so it should not be called from a thread of pool_.
  net::testing::Recorded Get(const std::string& url) {
    std::string q;
    for (char c : url) {
      if (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~/:", c)) {
        q.push_back(c);
      } else {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
        q += buf;
      }
    }
    // On one strand of the fixture's event loop, as a server's handlers run:
    // the client keeps upstream connections alive for later requests, and
    // they belong to the executor that made them.
    return asio::co_spawn(strand_,
                          net::testing::ServeAsync(
                              proxy_, net::testing::Req("GET", "/api/image-proxy?url=" + q)),
                          asio::use_future)
        .get();
  }

  // Declared first and so destroyed last: the strand, the servers and the client's connections run
  // on its event loop.
  rt::IoPool pool_{2};
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(pool_.Executor());
  std::filesystem::path dir_;
  net::TestCert cert_;
  std::unique_ptr<net::Server> plain_, tls_;
  std::vector<std::future<rt::Error>> served_;
  std::atomic<int> connects_{0};
  std::string last_connect_;
  net::Handler proxy_;
};

void ExpectText(const net::testing::Recorded& r, int status, std::string_view body) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, std::string(body) + "\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
}

TEST_F(ImageProxyTest, ServesImagesByTheirBytesWithTheFixedHeaders) {
  // Plain HTTP, TLS and the longest redirect chain still followed have to give the same answer.
  // Upstream declares /png as text/plain, so the image/png below comes from the bytes.
  for (const char* url : {"http://img.test/png", "https://localhost/png", "http://img.test/r/9"}) {
    net::testing::Recorded r = Get(url);
    ASSERT_EQ(r.status, 200) << url << ": " << r.body;
    EXPECT_EQ(r.body, kPNG);
    EXPECT_EQ(r.header.Get("Content-Type"), "image/png");
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(kPNG.size()));
    EXPECT_EQ(r.header.Get("Cache-Control"), "private, max-age=300");
    EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header.Get("Referrer-Policy"), "no-referrer");
  }
  net::testing::Recorded ico = Get("http://img.test/ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header.Get("Content-Type"), "image/x-icon");
  // The blocked first address is skipped; the next one is used.
  net::testing::Recorded twice = Get("http://twice.test/png");
  EXPECT_EQ(twice.status, 200) << twice.body;
  EXPECT_EQ(last_connect_, "93.184.216.34");
}

// The count of connects tells reuse from a new connection: three requests in a row may raise it by
// one.
TEST_F(ImageProxyTest, UpstreamConnectionsAreKeptAlive) {
  for (const char* url : {"https://localhost/png", "http://img.test/png"}) {
    SCOPED_TRACE(url);
    const int before = connects_.load();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Get(url).status, 200);
    EXPECT_EQ(connects_.load(), before + 1);
  }
  // A chain of redirects travels over the connection kept for the host.
  const int before = connects_.load();
  EXPECT_EQ(Get("http://img.test/r/9").status, 200);
  EXPECT_EQ(connects_.load(), before);
  // An image refused for its size leaves its body unread: that connection
  // is closed, and the next request needs a new one.
  ExpectText(Get("http://img.test/declared-big"), 413, "image proxy response is too large");
  EXPECT_EQ(Get("http://img.test/png").status, 200);
  EXPECT_EQ(connects_.load(), before + 1);
}

TEST_F(ImageProxyTest, RefusalsAndUpstreamFailures) {
  ExpectText(Get("http://img.test/r/10"), 400, "image proxy URL is not allowed");
  ExpectText(Get("http://img.test/to-inner"), 400, "image proxy URL is not allowed");
  ExpectText(Get("http://img.test/html"), 502,
             "image proxy upstream response is not a supported image");
  ExpectText(Get("http://img.test/404"), 502, "image proxy upstream returned HTTP status 404");
  ExpectText(Get("http://img.test:0/png"), 400, "image proxy URL is not allowed");
  ExpectText(Get("http://img.test:70000/png"), 400, "image proxy URL is not allowed");
  net::testing::Recorded nohost = Get("http://nowhere.test/png");
  EXPECT_EQ(nohost.status, 502);
  EXPECT_EQ(nohost.body, "failed to load image through proxy: lookup nowhere.test: no such host\n");
  const int before = connects_.load();
  // A name is judged after its lookup and gets the general text, while the literal address below
  // is refused by the URL rule and carries that rule's message.
  ExpectText(Get("http://inner.test/png"), 400, "image proxy URL is not allowed");
  ExpectText(Get("http://10.0.0.1/png"), 400,
             "image URL is not allowed: URL host resolves to a blocked IP range");
  EXPECT_EQ(connects_.load(), before);  // blocked addresses are never connected to
}

// Sixteen endless bodies at once from one caller: the caller's share of
// fetches runs, the rest are refused at once, the buffers of those that run
// stay within the budget of bytes in flight (a growth past it is refused),
// and everything taken is given back.
TEST_F(ImageProxyTest, EndlessBodiesAtOnceStayWithinTheBudget) {
  ImageProxyLimits limits;
  outbound::ClientOptions o;
  o.resolver = [](std::string) -> asio::awaitable<rt::Result<std::vector<asio::ip::address>>> {
    co_return std::vector<asio::ip::address>{asio::ip::make_address("93.184.216.34")};
  };
  o.connector =
      [this](asio::ip::tcp::endpoint) -> asio::awaitable<rt::Result<asio::ip::tcp::socket>> {
    asio::ip::tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), plain_->Port()},
                                         asio::as_tuple(asio::use_awaitable));
    if (ec) co_return rt::NewError("dial: " + ec.message());
    co_return std::move(s);
  };
  // A budget that holds two whole images, for a short test.
  limits.bytes = std::make_shared<rt::ShareBudget>(2 * (kImageProxyMaxBytes + 1) + (16 << 20), 0);
  // The limits are passed by value, but the copy shares the same budget objects, which is why
  // Held() can be read from the test's own limits at the end.
  net::Handler proxy = imageProxyWithClient(
      outbound::newSafeOutboundHTTPClient(std::chrono::seconds(30), o), limits);
  std::vector<std::future<net::testing::Recorded>> fetches;
  for (int i = 0; i < 16; ++i) {
    fetches.push_back(asio::co_spawn(
        asio::make_strand(pool_.Executor()),
        net::testing::ServeAsync(
            proxy, net::testing::Req("GET", "/api/image-proxy?url=http://img.test/endless")),
        asio::use_future));
  }
  int tooLarge = 0, busy = 0;
  for (auto& f : fetches) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    net::testing::Recorded r = f.get();
    // Either answer is right for a fetch that ran: 413 when its body passed the image limit, 503
    // when the byte budget had no room for a further growth.
    if (r.status == 413) {
      ExpectText(r, 413, "image proxy response is too large");
      ++tooLarge;
    } else {
      ExpectText(r, 503, kImageProxyBusy);
      ++busy;
    }
  }
  // With 4 running at once, 16 - 4 = 12 have to be refused; the count may be higher, because a
  // running fetch can also meet a full byte budget.
  EXPECT_GE(busy, 16 - static_cast<int>(kImageProxyFetchesPerCaller));
  EXPECT_GE(tooLarge, 1);
  // Read after the last answer, so bytes or a place kept by a finished or refused fetch would show
  // as a count above zero.
  EXPECT_EQ(limits.bytes->Held(), 0u);
  EXPECT_EQ(limits.fetches->Held(), 0u);
}

// Covers the limit by declared length and, for streamed bodies, by counted bytes. Exactly 26214400
// bytes pass and one byte more gives 413 in either form.
TEST_F(ImageProxyTest, SizeLimit) {
  net::testing::Recorded big = Get("http://img.test/declared-big");
  ExpectText(big, 413, "image proxy response is too large");
  EXPECT_EQ(big.status, 413) << big.body;
  net::testing::Recorded exact = Get("http://img.test/exact");
  EXPECT_EQ(exact.status, 200);
  EXPECT_EQ(exact.body.size(), kImageProxyMaxBytes);
  ExpectText(Get("http://img.test/over"), 413, "image proxy response is too large");
  EXPECT_EQ(Get("http://img.test/exact?stream=1").status, 200);
  ExpectText(Get("http://img.test/over?stream=1"), 413, "image proxy response is too large");
}

}  // namespace
}  // namespace bellwick::handler
