/*
 * Makes a fresh key and a certificate signed with that same key, then returns both as PEM text and
 * as files in the given directory. MakeTestCert fills in the fields and extensions, signs, renders
 * through memory BIOs and writes the files last. OpenSSL objects sit in owning pointers, so the
 * early error returns release them. The directory must already exist, and earlier files of the
 * same names are overwritten.
 */
#include "net/test_cert.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace bellwick::net {

namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* b) {
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied out before the BIO is
  // freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

rt::Error WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) return rt::NewError("write " + path + ": cannot open");
  size_t off = 0;
  // One write may take fewer bytes than asked; the loop goes on from the offset reached.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      return rt::NewError("write " + path + ": short write");
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace

rt::Result<TestCert> MakeTestCert(const std::string& dir, TestKey kind) {
  PKey key(kind == TestKey::kRSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256"));
  if (!key) return rt::NewError("test cert: key generation failed");
  Cert cert(X509_new());
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The start lies an hour back, so a clock slightly behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equal to subject lets a client given this certificate as its CA end the chain here.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  const char* exts[][2] = {{"subjectAltName", "DNS:localhost,IP:127.0.0.1"},
                           {"basicConstraints", "critical,CA:TRUE"},
                           {"keyUsage", "critical,digitalSignature,keyCertSign"},
                           {"extendedKeyUsage", "serverAuth"}};
  for (auto& e : exts) {
    X509_EXTENSION* ext = X509V3_EXT_conf(nullptr, &v3, e[0], e[1]);
    if (!ext) return rt::NewError("test cert: extension failed");
    // X509_add_ext stores a copy, so the extension is still ours to free.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all fields are set, because the signature covers them and a later change
  // would break it.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return rt::NewError("test cert: sign failed");

  TestCert out;
  Bio cb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  out.cert_pem = BioText(cb.get());
  Bio kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(kb.get());
  out.cert_file = dir + "/cert.pem";
  out.key_file = dir + "/key.pem";
  if (rt::Error err = WriteFile(out.cert_file, out.cert_pem, 0644)) return err;
  if (rt::Error err = WriteFile(out.key_file, out.key_pem, 0600)) return err;
  return out;
}

}  // namespace bellwick::net
