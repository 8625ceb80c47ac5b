// Checkpoint projections of the reliable chat ingress: the run's transcript as
// one JSON array, Zstandard-compressed, with its uncompressed size and the
// SHA-256 of the uncompressed bytes. Decoding checks every one of those and
// returns the JSON text untouched, or a coded record error.
//
//   const v2::ChatIngressCheckpoint& cp = record.checkpoint();
//   session::ProjectionOf<v2::ChatIngressCheckpoint> view(&cp);
//   session::ProjectionResult r = session::decodeChatIngressProjection(&view);
//   if (r.err) return *r.err;              // code "projection_hash_mismatch", ...
//   use(r.text);                           // the JSON array, byte for byte
//
// Decoding is pure (it changes no state) and may take a while for large
// projections (up to 64 MiB of output): callers run it on the blocking pool,
// never on an event-loop thread and never under the conversation store's lock.
// Memory stays bounded: the declared and compressed sizes are checked before
// anything is decompressed, the decoder's window is limited to 64 MiB and the
// output is read to at most 64 MiB + 1 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bellwick::session {

// The limit on declared size, compressed size, decoder memory and output.
inline constexpr uint64_t kMaxProjectionBytes = 64ull * 1024 * 1024;

// A refused record of the reliable ingress: the acknowledgement's error code
// and message.
struct chatIngressRecordError {
  std::string code;
  std::string message;

  const std::string& Error() const { return message; }
  friend bool operator==(const chatIngressRecordError&, const chatIngressRecordError&) = default;
};

// What checkpoint and terminal records have in common.
class chatIngressProjection {
 public:
  virtual ~chatIngressProjection() = default;
  virtual const std::string& GetCompressedProjection() const = 0;
  virtual bool GetContentComplete() const = 0;
  virtual uint64_t GetCoversThroughSeq() const = 0;
  virtual bool GetHistoryRequired() const = 0;
  virtual uint64_t GetRevision() const = 0;
  virtual const std::string& GetSha256() const = 0;
  virtual uint64_t GetUncompressedBytes() const = 0;
};

// The projection of a ChatIngressCheckpoint or ChatIngressTerminal; a null
// message reads as zero values, like the generated getters of a missing one.
template <class Msg>
class ProjectionOf final : public chatIngressProjection {
 public:
  explicit ProjectionOf(const Msg* msg) : msg_(msg ? msg : &Msg::default_instance()) {}
  const std::string& GetCompressedProjection() const override {
    return msg_->compressed_projection();
  }
  bool GetContentComplete() const override { return msg_->content_complete(); }
  uint64_t GetCoversThroughSeq() const override { return msg_->covers_through_seq(); }
  bool GetHistoryRequired() const override { return msg_->history_required(); }
  uint64_t GetRevision() const override { return msg_->revision(); }
  const std::string& GetSha256() const override { return msg_->sha256(); }
  uint64_t GetUncompressedBytes() const override { return msg_->uncompressed_bytes(); }

 private:
  const Msg* msg_;
};

// The decoded text, or the reason it was refused.
struct ProjectionResult {
  std::string text;
  std::optional<chatIngressRecordError> err;
};

// Decodes and verifies a projection (null: none). Never changes any state.
ProjectionResult decodeChatIngressProjection(const chatIngressProjection* projection);

// The projection's hash trimmed and lower-cased; empty for none.
std::string normalizedProjectionHash(const chatIngressProjection* projection);
// The same rule for a bare hash text.
std::string normalizeIngressHash(std::string_view sha256);

// Lower-case hexadecimal SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

// True when every byte of `s` is a hexadecimal digit (either case).
bool IsHexText(std::string_view s);

}  // namespace bellwick::session
