// Fuzz target of the origin rule. Input: Origin, X-Forwarded-Proto and Host
// separated by NUL bytes, then one byte whose low bit says TLS. Promises:
// the rule answers the same twice; an allowed Origin (other than none) is a
// scheme and a host[:port] with nothing after them, and its whole host is the
// request's host, or both are loopback hosts.
#include "fuzz/fuzz_target.h"
#include "protocol/shared/origin.h"
#include "rt/text.h"

namespace shared = bellwick::shared;
namespace fuzz = bellwick::fuzz;
namespace rt = bellwick::rt;

using bellwick::fuzz::EqualFold;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  shared::OriginRequest req;
  req.origin = in.Field();
  req.forwarded_proto = in.Field();
  req.host = in.Field();
  req.tls = (in.Byte() & 1) != 0;

  const bool allowed = shared::OriginAllowed(req);
  fuzz::Require(allowed == shared::OriginAllowed(req), "the rule is pure");
  const std::string_view origin = rt::TrimSpace(req.origin);
  if (!allowed || origin.empty()) return 0;

  const size_t sep = origin.find("://");
  fuzz::Require(sep != std::string_view::npos && sep > 0,
                "an allowed origin has a scheme and an authority");
  const std::string_view authority = origin.substr(sep + 3);
  fuzz::Require(authority.find_first_of("/?#@") == std::string_view::npos,
                "an allowed origin ends with its host and port");
  const auto oh = shared::origin_internal::SplitHostPort(authority);
  const auto sh = shared::origin_internal::SplitHostPort(rt::TrimSpace(req.host));
  fuzz::Require(EqualFold(oh.host, sh.host) || (shared::origin_internal::IsLoopbackHost(oh.host) &&
                                                shared::origin_internal::IsLoopbackHost(sh.host)),
                "an allowed origin names the request's host or a loopback host");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  struct Case {
    std::string_view origin, proto, host;
    char tls;
  };
  const Case cases[] = {
      {"", "", "gw.example.com", 0},
      {"null", "", "gw.example.com", 0},
      {"http://gw.example.com", "", "gw.example.com", 0},
      {"HTTP://GW.example.com:80", "", "gw.example.com", 0},
      {"https://gw.example.com", "https, http", "gw.example.com", 0},
      {"https://gw.example.com:8443", "", "gw.example.com:8443", 1},
      {"http://localhost:1", "", "127.0.0.1:8080", 0},
      {"http://[::1]:5", "", "localhost:8080", 0},
      {"http://127.0.0.1.evil.test", "", "127.0.0.1:8080", 0},
      {"http://[::1].evil", "", "[::1]:8080", 0},
      {"http://10.0.0.1", "", "localhost", 0},
      {"ws://gw", "wss", "gw", 0},
  };
  std::vector<std::string> out;
  for (const Case& c : cases)
    out.push_back(Fields({c.origin, c.proto, c.host, std::string_view(&c.tls, 1)}));
  return out;
}
