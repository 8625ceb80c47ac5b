// The gateway's Ed25519 mesh identity: its key pair, agent id and
// fingerprint, the identity file it lives in, and signing and verification
// of envelopes.
//
//   rt::Result<mesh::LoadedIdentity> l = mesh::LoadIdentity(path, "acme/site-1/edge");
//   if (!l) return l.error();                 // nothing is written on failure
//   if (l->minted) log("minted mesh identity");
//   mesh::IdentityPtr id = l->identity;
//   id->Sign(env);                            // sets "pub", "fp" and "sig"
//   rt::Error bad = mesh::VerifyEnvelope(env);
//   std::string sig = id->SignBytes(body);    // 128 lower-case hex digits
//
// Fingerprint: "sha256:" and the first 16 hex digits of SHA-256(agent id,
// "\n", raw 32-byte public key). The identity file is JSON with "identity",
// "privateKeyPem" (PKCS #8), "publicKeyPem" (PKIX) and "fingerprint", two-space
// indented with a final line feed, 0600 in a 0700 folder; it is written to a
// temporary file beside it and renamed into place, so a failed save leaves
// no partial file. An Identity never changes after loading and never hands
// out its private key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "mesh/envelope.h"
#include "rt/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace bellwick::mesh {

inline const rt::Error ErrIdentityMismatch =
    rt::NewError("mesh identity does not match the claimed sender");
inline const rt::Error ErrFingerprintMismatch =
    rt::NewError("mesh identity fingerprint does not match: the agent id or key was modified");
inline const rt::Error ErrIdentityNotLoaded = rt::NewError("mesh identity is not loaded");

// A parsed Ed25519 key and its raw 32-byte public key.
struct ParsedKey {
  std::shared_ptr<EVP_PKEY> pkey;
  std::string raw_public;
};

class Identity {
 public:
  Identity(std::string agentID, std::string privatePEM, std::string publicPEM,
           std::string fingerprint, ParsedKey key);

  const std::string AgentID;
  const std::string PrivateKeyPEM;
  const std::string PublicKeyPEM;
  const std::string Fingerprint;
  // The raw 32-byte public key.
  const std::string& PublicKey() const { return key_.raw_public; }

  // Sets "pub", "fp" and then "sig" over the envelope's signed bytes.
  rt::Error Sign(Envelope& env) const;
  // The Ed25519 signature of `data` in lower-case hex; empty when it fails.
  std::string SignBytes(std::string_view data) const;

 private:
  ParsedKey key_;
};

using IdentityPtr = std::shared_ptr<const Identity>;

// Sign through a possibly absent identity: ErrIdentityNotLoaded without one.
rt::Error Sign(const Identity* identity, Envelope& env);
// SignBytes through a possibly absent identity: empty without one.
std::string SignBytes(const Identity* identity, std::string_view data);

rt::Error VerifyEnvelope(const Envelope& env);
std::string FingerprintFor(std::string_view agentID, std::string_view rawPublicKey);
rt::Result<std::string> EnvelopeFingerprint(const Envelope& env);

struct LoadedIdentity {
  IdentityPtr identity;
  bool minted = false;
};

rt::Result<LoadedIdentity> LoadIdentity(const std::string& path, std::string_view agentID);
rt::Result<IdentityPtr> GenerateIdentity(std::string_view agentID);
rt::Result<IdentityPtr> ParseIdentity(std::string_view bytes);
rt::Error saveIdentity(const std::string& path, const Identity& identity);
// The identity file's text.
std::string identityFileText(const Identity& identity);

// The first PEM block of `pem`, whatever its label, as an Ed25519 key.
rt::Result<ParsedKey> parsePrivateKey(std::string_view pem);
rt::Result<ParsedKey> parsePublicKey(std::string_view pem);

// parsePublicKey through a bounded cache keyed by the PEM text: peers send
// the same key with every envelope.
rt::Result<ParsedKey> cachedPublicKey(const std::string& pem);

// Lower-case hex, and its reader (either case).
std::string hexEncode(std::string_view bytes);
rt::Result<std::string> hexDecode(std::string_view hex);

}  // namespace bellwick::mesh
