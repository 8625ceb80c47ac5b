/*
 * Creates, stores and checks Ed25519 identities, and uses them to sign and verify envelopes.
 * LoadIdentity reads the identity file and passes its text to ParseIdentity, which accepts it once
 * the two keys and the fingerprint agree; if the file does not exist, a new identity is generated
 * and saved before it is returned. Signing fills in the public key and fingerprint first, then
 * signs the payload. Verification runs the other way: parse the enclosed key, check the signature,
 * then recompute the fingerprint from the sender and key. Threads share a mutex-guarded cache of
 * parsed public keys, while the verification context is kept per thread.
 */
#include "mesh/identity.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mesh/agent_id.h"
#include "rt/json_text.h"
#include "rt/text.h"

namespace bellwick::mesh {
namespace {

constexpr size_t kEd25519KeySize = 32;
constexpr size_t kEd25519SigSize = 64;
constexpr size_t kKeyCacheLimit = 4096;

// One answer for a wrong signature length, a failed OpenSSL setup and a real mismatch, because
// verifyRaw reports them all as false.
const rt::Error kInvalidSignature = rt::NewError("envelope signature is invalid");

// Reports the oldest error in this thread's OpenSSL queue and then empties the queue, so leftovers
// are not blamed for a later failure. The fallback is used when nothing was queued.
std::string opensslError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The error number is an argument rather than read from errno here, so a caller can save it before
// cleanup calls change errno.
std::string sysError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(op) + " " + path + ": " + text;
}

// Takes over the caller's reference. Copies of a ParsedKey share one EVP_PKEY, which is freed when
// the last of them goes.
std::shared_ptr<EVP_PKEY> own(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

// The DER bytes of the first PEM block; nothing when there is none.
std::optional<std::string> firstPEMBlock(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  // A marker counts at the very start of the text or right after a line feed; one in the middle of
  // a line is passed over.
  size_t b = pem.find(kBegin);
  while (b != std::string_view::npos && b != 0 && pem[b - 1] != '\n') b = pem.find(kBegin, b + 1);
  if (b == std::string_view::npos) return std::nullopt;
  size_t labelStart = b + kBegin.size();
  size_t labelEnd = pem.find("-----", labelStart);
  if (labelEnd == std::string_view::npos) return std::nullopt;
  std::string_view label = pem.substr(labelStart, labelEnd - labelStart);
  if (label.find('\n') != std::string_view::npos) return std::nullopt;
  size_t bodyStart = pem.find('\n', labelEnd);
  if (bodyStart == std::string_view::npos) return std::nullopt;
  // The closing line must carry the same label as the opening one, so a block cannot end at the
  // marker of a differently labelled one.
  std::string end = "-----END " + std::string(label) + "-----";
  size_t bodyEnd = pem.find(end, bodyStart);
  if (bodyEnd == std::string_view::npos) return std::nullopt;
  std::string b64;
  for (char c : pem.substr(bodyStart, bodyEnd - bodyStart)) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == ':') return std::nullopt;  // headers are not part of these keys
    b64.push_back(c);
  }
  // Base64 decodes in groups of four characters, so a cut-off body is refused here. The empty
  // check also protects the reads of the last two characters below.
  if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
  std::string der(b64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, which have to be trimmed or the DER would be too
  // long. A 44-byte Ed25519 public key is 60 characters ending in one '=': 60 / 4 * 3 = 45, less 1
  // gives 44.
  size_t pad = 0;
  if (b64.back() == '=') pad = b64[b64.size() - 2] == '=' ? 2 : 1;
  der.resize(static_cast<size_t>(n) - pad);
  return der;
}

// Works on a private key too, as OpenSSL holds the public half with it. A failure gives an empty
// string, so code that reads a fixed 32 bytes has to check the length first, as ParseIdentity
// does.
std::string rawPublic(EVP_PKEY* k) {
  std::string raw(kEd25519KeySize, '\0');
  size_t len = raw.size();
  if (EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(raw.data()), &len) != 1)
    return {};
  raw.resize(len);
  return raw;
}

// The null cipher and passphrase give unencrypted PKCS #8, which parsePrivateKey can read back
// without a password. Empty output means failure, with the cause left in the OpenSSL queue for
// opensslError.
std::string pemOf(EVP_PKEY* k, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  int ok = priv ? PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr)
                : PEM_write_bio_PUBKEY(bio, k);
  std::string out;
  if (ok == 1) {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied before BIO_free.
    long len = BIO_get_mem_data(bio, &data);
    out.assign(data, static_cast<size_t>(len));
  }
  BIO_free(bio);
  return out;
}

bool verifyRaw(EVP_PKEY* key, std::string_view msg, std::string_view sig) {
  if (sig.size() != kEd25519SigSize) return false;
  // One context per thread saves an allocation per envelope and needs no lock.
  thread_local std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(),
                                                                           EVP_MD_CTX_free);
  if (!ctx) return false;
  EVP_MD_CTX_reset(ctx.get());  // a context reused with another key keeps the old one otherwise
  // The digest argument stays null because Ed25519 does its own hashing and takes the whole
  // message in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) {
    ERR_clear_error();
    return false;
  }
  int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  if (ok != 1) ERR_clear_error();
  return ok == 1;
}

// mkdir -p with 0700 for every folder it makes.
rt::Error makeDirs(const std::string& dir) {
  std::string cur;
  size_t i = 0;
  // Walks the path by growing prefixes: "/var/lib/x" gives an empty prefix, which is skipped, then
  // "/var", "/var/lib" and "/var/lib/x". With no slash left, the end of the string stands in for
  // one, and i then passes the size and ends the loop.
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    cur = dir.substr(0, slash);
    i = slash + 1;
    if (cur.empty() || cur == "." || cur == "..") continue;
    // EEXIST is not yet success, since the name may belong to a plain file; the stat below settles
    // that and follows links to folders. Folders that already exist keep their mode.
    if (mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return rt::NewError(sysError("mkdir", cur, errno));
    struct stat st {};
    if (stat(cur.c_str(), &st) != 0) return rt::NewError(sysError("stat", cur, errno));
    if (!S_ISDIR(st.st_mode)) return rt::NewError(sysError("mkdir", cur, ENOTDIR));
  }
  return {};
}

// The temporary file sits in the target's folder because rename cannot cross file systems. The
// order is write, fsync, close, rename, then fsync of the folder, so a reader of the path finds
// the former file or the complete new one.
rt::Error writeAtomically(const std::string& path, const std::string& dir, std::string_view data) {
  std::string base = dir.empty() || dir == "." ? "" : dir + "/";
  std::string name = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::string tmp;
  int fd = -1;
  // O_EXCL refuses a name that already exists, so a collision draws another random name, up to 16
  // times. Any other error ends the attempt at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = base + "." + name + ".tmp-" + RandomAlnum(10);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return rt::NewError(sysError("open", tmp, errno));
  }
  if (fd < 0) return rt::NewError(sysError("open", tmp, EEXIST));
  // The error number arrives by value, taken before close and unlink can overwrite errno.
  auto fail = [&](std::string_view op, const std::string& which, int err) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return rt::NewError(sysError(op, which, err));
  };
  size_t done = 0;
  // A write may accept fewer bytes than asked, so the loop resumes at the first unwritten byte; an
  // interrupted call is repeated.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", tmp, errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (fsync(fd) != 0) return fail("fsync", tmp, errno);
  int closed = close(fd);
  // Marks the descriptor as gone even when close failed, so that fail does not close a number
  // another thread may have been given.
  fd = -1;
  if (closed != 0) return fail("close", tmp, errno);
  if (rename(tmp.c_str(), path.c_str()) != 0) return fail("rename", tmp, errno);
  // Syncing the folder makes the rename itself survive a crash. The new file is already in place
  // by now, so a failure here is not reported.
  int dfd = open(base.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return {};
}

// The mutex guards the map. The key is the exact PEM text, so the same key with different line
// breaks takes a second entry.
struct keyCache {
  std::mutex mu;
  std::unordered_map<std::string, ParsedKey> keys;
};

}  // namespace

std::string hexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Plain char may be signed, and a negative value would index outside the digit table.
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 0xF];
  }
  return out;
}

rt::Result<std::string> hexDecode(std::string_view hex) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? hex[i] : hex[i + 1];
      return rt::NewError("invalid hex byte " + rt::Quote(std::string_view(&bad, 1)));
    }
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  // Pairs are checked first, so a bad digit is reported ahead of an odd length: "abc" is an odd
  // length error, but "abz" names the 'z'. Empty input decodes to an empty string.
  if (hex.size() % 2 != 0) {
    if (val(hex.back()) < 0)
      return rt::NewError("invalid hex byte " + rt::Quote(hex.substr(hex.size() - 1)));
    return rt::NewError("odd length hex string");
  }
  return out;
}

// Stores the parts without checking that they agree. GenerateIdentity derives them from one key,
// and ParseIdentity compares them before calling this.
Identity::Identity(std::string agentID, std::string privatePEM, std::string publicPEM,
                   std::string fingerprint, ParsedKey key)
    : AgentID(std::move(agentID)),
      PrivateKeyPEM(std::move(privatePEM)),
      PublicKeyPEM(std::move(publicPEM)),
      Fingerprint(std::move(fingerprint)),
      key_(std::move(key)) {}

rt::Error Identity::Sign(Envelope& env) const {
  if (!key_.pkey) return ErrIdentityNotLoaded;
  // Both fields are set before the payload is computed, because VerifyEnvelope computes it from an
  // envelope that already carries them. From is left alone and must equal AgentID, or the
  // fingerprint check at the receiver fails.
  env.PublicKey = PublicKeyPEM;
  env.Fingerprint = Fingerprint;
  std::string sig = SignBytes(SigningPayload(env));
  if (sig.empty()) return rt::NewError("sign envelope: " + opensslError("signing failed"));
  env.Signature = std::move(sig);
  return {};
}

// Leaves OpenSSL's error queue untouched on failure, so Sign can still read the cause from it. The
// 64 signature bytes become 128 hex digits.
std::string Identity::SignBytes(std::string_view data) const {
  if (!key_.pkey) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[kEd25519SigSize];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return {};
  }
  return hexEncode(std::string_view(reinterpret_cast<const char*>(sig), len));
}

rt::Error Sign(const Identity* identity, Envelope& env) {
  if (!identity) return ErrIdentityNotLoaded;
  return identity->Sign(env);
}

std::string SignBytes(const Identity* identity, std::string_view data) {
  return identity ? identity->SignBytes(data) : std::string();
}

// The id is hashed exactly as given, so a stray space changes the result; GenerateIdentity trims
// it beforehand. For "acme/site-1/edge" the input is 16 + 1 + 32 = 49 bytes, and the first 8
// digest bytes become the 16 hex digits.
std::string FingerprintFor(std::string_view agentID, std::string_view rawPublicKey) {
  std::string in;
  in.reserve(agentID.size() + 1 + rawPublicKey.size());
  in.append(agentID);
  in.push_back('\n');
  in.append(rawPublicKey);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return "sha256:" + hexEncode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

rt::Result<ParsedKey> parsePrivateKey(std::string_view pem) {
  std::optional<std::string> der = firstPEMBlock(pem);
  if (!der) return rt::NewError("identity private key is not valid PEM");
  // The decoder advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (!info) return rt::NewError("parse private key: " + opensslError("invalid PKCS #8 data"));
  EVP_PKEY* k = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!k) return rt::NewError("parse private key: " + opensslError("unsupported private key"));
  // Ownership is taken before the type check, so a well-formed key of another kind, such as RSA,
  // is freed when it is refused.
  auto key = own(k);
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519)
    return rt::NewError("identity private key is not Ed25519");
  return ParsedKey{key, rawPublic(k)};
}

rt::Result<ParsedKey> parsePublicKey(std::string_view pem) {
  std::optional<std::string> der = firstPEMBlock(pem);
  if (!der) return rt::NewError("identity public key is not valid PEM");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size()));
  if (!k) return rt::NewError("parse public key: " + opensslError("invalid PKIX data"));
  auto key = own(k);
  if (EVP_PKEY_get_id(k) != EVP_PKEY_ED25519)
    return rt::NewError("identity public key is not Ed25519");
  return ParsedKey{key, rawPublic(k)};
}

rt::Result<ParsedKey> cachedPublicKey(const std::string& pem) {
  // Never deleted, so threads still running while the process exits do not meet a destroyed cache.
  static keyCache& cache = *new keyCache();
  {
    std::lock_guard lock(cache.mu);
    auto it = cache.keys.find(pem);
    if (it != cache.keys.end()) return it->second;
  }
  // Parsing happens outside the lock, so a slow parse does not hold up other threads. Two threads
  // may parse the same new key; emplace keeps the first entry, and both results are usable. Failed
  // parses are not cached.
  rt::Result<ParsedKey> parsed = parsePublicKey(pem);
  if (!parsed) return parsed;
  std::lock_guard lock(cache.mu);
  // A full cache is emptied rather than trimmed: at 4096 entries the next new key leaves just
  // itself. Copies already handed out hold their own reference to the key and stay valid.
  if (cache.keys.size() >= kKeyCacheLimit) cache.keys.clear();
  cache.keys.emplace(pem, *parsed);
  return parsed;
}

rt::Error VerifyEnvelope(const Envelope& env) {
  if (env.Signature.empty() || env.PublicKey.empty()) return rt::NewError("envelope is not signed");
  // The key comes from the envelope itself, so success shows that its holder signed this envelope,
  // not that the caller knows the key.
  rt::Result<ParsedKey> key = cachedPublicKey(env.PublicKey);
  if (!key) return key.error();
  rt::Result<std::string> sig = hexDecode(env.Signature);
  if (!sig) return rt::Wrap("decode signature", sig.error());
  if (!verifyRaw(key->pkey.get(), SigningPayload(env), *sig)) return kInvalidSignature;
  // Ties the key to the sender: the same key under another From gives a different fingerprint. An
  // envelope without a fingerprint skips this step, and EnvelopeFingerprint can compute the value
  // for it.
  if (!env.Fingerprint.empty()) {
    std::string proved = FingerprintFor(env.From, key->raw_public);
    if (proved != env.Fingerprint) {
      return rt::WithCause(ErrIdentityMismatch.Message() + ": envelope claims " + env.Fingerprint +
                               " but the key proves " + proved,
                           ErrIdentityMismatch);
    }
  }
  return {};
}

// Computes the value from From and the key, without reading the claimed fingerprint or checking
// the signature. Run VerifyEnvelope first where the result must be backed by a signature.
rt::Result<std::string> EnvelopeFingerprint(const Envelope& env) {
  if (env.PublicKey.empty()) return rt::NewError("envelope carries no public key");
  rt::Result<ParsedKey> key = cachedPublicKey(env.PublicKey);
  if (!key) return key.error();
  return FingerprintFor(env.From, key->raw_public);
}

rt::Result<IdentityPtr> GenerateIdentity(std::string_view agentID) {
  // The trimmed id is both hashed and stored, so ParseIdentity gets the same fingerprint from the
  // saved file.
  std::string id(rt::TrimSpace(agentID));
  if (id.empty()) return rt::NewError("agent id is required");
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!k) return rt::NewError("generate ed25519 key: " + opensslError("key generation failed"));
  auto key = own(k);
  std::string priv = pemOf(k, true);
  if (priv.empty())
    return rt::NewError("marshal private key: " + opensslError("PKCS #8 encoding failed"));
  std::string pub = pemOf(k, false);
  if (pub.empty())
    return rt::NewError("marshal public key: " + opensslError("PKIX encoding failed"));
  std::string raw = rawPublic(k);
  std::string fp = FingerprintFor(id, raw);
  return IdentityPtr(std::make_shared<Identity>(id, std::move(priv), std::move(pub), std::move(fp),
                                                ParsedKey{key, std::move(raw)}));
}

rt::Result<IdentityPtr> ParseIdentity(std::string_view bytes) {
  rt::Result<std::vector<rt::Member>> members = rt::ScanObject(bytes);
  if (!members) return rt::Wrap("parse identity", members.error());
  std::string id, priv, pub, fp;
  for (const rt::Member& m : *members) {
    std::string* target = m.key == "identity"        ? &id
                          : m.key == "privateKeyPem" ? &priv
                          : m.key == "publicKeyPem"  ? &pub
                          : m.key == "fingerprint"   ? &fp
                                                     : nullptr;
    if (!target) continue;
    // A null or absent member leaves an empty string, which a later check refuses: the id as
    // missing, a key as invalid PEM, the fingerprint as a mismatch. Members with other names are
    // skipped.
    if (m.raw == "null") {
      target->clear();
    } else if (!rt::DecodeString(m.raw, *target)) {
      return rt::NewError("parse identity: member " + rt::JSONString(m.key) + " is not a string");
    }
  }
  if (rt::TrimSpace(id).empty()) return rt::NewError("identity is missing its agent id");
  rt::Result<ParsedKey> privKey = parsePrivateKey(priv);
  if (!privKey) return privKey.error();
  rt::Result<ParsedKey> pubKey = parsePublicKey(pub);
  if (!pubKey) return pubKey.error();
  // The lengths come first because the comparison reads 32 bytes from both sides, and rawPublic
  // returns an empty string on failure.
  if (privKey->raw_public.size() != kEd25519KeySize ||
      pubKey->raw_public.size() != kEd25519KeySize ||
      CRYPTO_memcmp(privKey->raw_public.data(), pubKey->raw_public.data(), kEd25519KeySize) != 0) {
    return rt::NewError("identity private key does not match its public key");
  }
  // Hashes the id as stored in the file, so an edit to the id, the key pair or the fingerprint
  // alone is caught here.
  if (FingerprintFor(id, pubKey->raw_public) != fp) return ErrFingerprintMismatch;
  return IdentityPtr(
      std::make_shared<Identity>(id, std::move(priv), std::move(pub), std::move(fp), *privKey));
}

// The member names must stay in step with those ParseIdentity looks for. The PEM texts contain
// line feeds, which a JSON string cannot hold unescaped, hence JSONString.
std::string identityFileText(const Identity& identity) {
  using rt::JSONString;
  return "{\n  \"identity\": " + JSONString(identity.AgentID) +
         ",\n  \"privateKeyPem\": " + JSONString(identity.PrivateKeyPEM) +
         ",\n  \"publicKeyPem\": " + JSONString(identity.PublicKeyPEM) +
         ",\n  \"fingerprint\": " + JSONString(identity.Fingerprint) + "\n}\n";
}

rt::Error saveIdentity(const std::string& path, const Identity& identity) {
  size_t slash = path.rfind('/');
  // "id.json" gives an empty folder, "/id.json" gives "/", and "/a/b/id.json" gives "/a/b". An
  // empty folder means the current one, and nothing is created for it.
  std::string dir = slash == std::string::npos ? "" : (slash == 0 ? "/" : path.substr(0, slash));
  if (!dir.empty() && dir != ".") {
    if (rt::Error err = makeDirs(dir)) return rt::Wrap("create identity directory", err);
  }
  if (rt::Error err = writeAtomically(path, dir, identityFileText(identity)))
    return rt::Wrap("write identity", err);
  return {};
}

rt::Result<LoadedIdentity> LoadIdentity(const std::string& path, std::string_view agentID) {
  std::string data;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A new identity is minted just when the file does not exist. Any other failure, such as
    // denied access, is returned, since minting then could replace an existing identity.
    if (errno != ENOENT)
      return rt::Wrap("read identity", rt::NewError(sysError("open", path, errno)));
    rt::Result<IdentityPtr> minted = GenerateIdentity(agentID);
    if (!minted) return minted.error();
    // Saved before it is returned, so a caller does not start using an identity that would be gone
    // after a restart.
    if (rt::Error err = saveIdentity(path, **minted)) return err;
    return LoadedIdentity{*minted, true};
  }
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      close(fd);
      return rt::Wrap("read identity", rt::NewError(sysError("read", path, err)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  rt::Result<IdentityPtr> parsed = ParseIdentity(data);
  if (!parsed) return parsed.error();
  std::string want(rt::TrimSpace(agentID));
  // An empty agent id accepts whichever identity the file holds, though with no file the same
  // empty id makes GenerateIdentity fail.
  if (!want.empty() && want != (*parsed)->AgentID) {
    return rt::NewError("identity at " + path + " belongs to " + rt::Quote((*parsed)->AgentID) +
                        ", not " + rt::Quote(want) +
                        ": the agent id is part of the fingerprint and cannot be reassigned");
  }
  return LoadedIdentity{*parsed, false};
}

}  // namespace bellwick::mesh
