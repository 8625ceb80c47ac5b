// A self-signed certificate for tests of the TLS paths.
//
//   rt::Result<net::TestCert> cert = net::MakeTestCert(temp_dir);
//   opt.tls_cert_file = cert->cert_file;  opt.tls_key_file = cert->key_file;
//   dial.ca_pem = cert->cert_pem;          // the client trusts exactly this one
//
// The certificate (EC P-256 by default, or RSA 2048; valid for one day) names
// "localhost" and the address 127.0.0.1; the key file is written with mode 0600.
#pragma once

#include <string>

#include "rt/error.h"

namespace bellwick::net {

struct TestCert {
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;
};

enum class TestKey { kEC, kRSA };

rt::Result<TestCert> MakeTestCert(const std::string& dir, TestKey kind = TestKey::kEC);

}  // namespace bellwick::net
