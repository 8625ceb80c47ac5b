/*
 * Turns a run's transcript and live events into numbered gateway records and passes them to a send
 * callback. Transcript entries become JSON, which is size-checked, compressed and hashed into a
 * Projection that checkpoint and terminal records carry; deltas and heartbeats carry no
 * projection. Every record takes its number in emitLocked while mu_ is held, so numbering and
 * sending form one step across threads. The coalescer sits in front of delta and joins small
 * pieces of token text into fewer records.
 */
#include "tervald/ingress.h"

#include <openssl/evp.h>
#include <zstd.h>

#include <array>
#include <memory>

#include "rt/utf8.h"
#include "tervald/text.h"

namespace bellwick::tervald {
namespace {

using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 in a string is written as U+FFFD; with the library's default handler, dump would
// throw on it.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// One compression context per thread, reused: ZSTD_compress2 on a context
// of one's own is safe while other threads compress with theirs.
struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

rt::Result<std::string> Compress(std::string_view text) {
  thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  if (!cctx) return rt::NewError("zstd: cannot create a compression context");
  // The context outlives the call, so session state and parameters are reset first and nothing
  // carries over from the previous compression on this thread.
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  // ZSTD_compressBound gives the worst-case size for one-shot compression, so the output fits even
  // when the text does not shrink; resize then cuts it to the bytes written.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  size_t n = ZSTD_compress2(cctx.get(), out.data(), out.size(), text.data(), text.size());
  if (ZSTD_isError(n)) return rt::NewError(std::string("zstd: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

template <class Msg>
void FillProjection(Msg* m, const Projection& p, uint64_t seq, uint64_t revision) {
  // The value is the number before the record's own: record 8 states 7. The byte count and hash
  // below describe the JSON before compression, so a receiver must decompress before comparing
  // them.
  m->set_covers_through_seq(seq - 1);
  m->set_revision(revision);
  m->set_compressed_projection(p.compressed);
  m->set_uncompressed_bytes(p.json.size());
  m->set_sha256(p.sha256);
}

// The projection, or ErrRecordTooLarge when no record could carry it: its
// JSON over the gateway's limit (checked before anything is compressed), or
// its compressed form over the message limit.
rt::Result<Projection> BoundedProjection(const std::vector<Entry>& entries) {
  rt::Result<Projection> p = newProjection(entries, kMaxProjectionJSONBytes);
  if (p && p->compressed.size() > kMaxProjectionBytes) {
    return rt::WithCause("transcript of " + std::to_string(p->compressed.size()) +
                             " bytes compressed is over the gateway's message limit",
                         ErrRecordTooLarge);
  }
  return p;
}

}  // namespace

Entry UserEntry(std::string prompt) {
  // The attachment list is present but empty, so ProjectionJSON writes "attachments":[] for this
  // entry; an entry without a list gets no such key.
  return Entry{"u1", "user", std::move(prompt), std::vector<ordered_json>{}};
}

std::string ProjectionJSON(const std::vector<Entry>& entries) {
  // ordered_json keeps insertion order (id, kind, text, attachments), where plain json would sort
  // the keys. Changing the order of the assignments changes the bytes and with them the SHA-256.
  ordered_json arr = ordered_json::array();
  for (const Entry& e : entries) {
    ordered_json o;
    o["id"] = e.ID;
    o["kind"] = e.Kind;
    o["text"] = e.Text;
    if (e.Attachments) {
      ordered_json list = ordered_json::array();
      for (const auto& a : *e.Attachments) list.push_back(a);
      o["attachments"] = std::move(list);
    }
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, kReplace);
}

std::string Sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first: byte 0xAF gives 'a', then 'f'. The 32 bytes of a SHA-256 become 64
    // characters.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

rt::Result<Projection> newProjection(const std::vector<Entry>& entries, uint64_t maxJSON) {
  Projection p;
  try {
    p.json = ProjectionJSON(entries);
  } catch (const std::exception& e) {
    return rt::NewError(std::string("encode projection: ") + e.what());
  }
  if (p.json.size() > maxJSON) {
    return rt::WithCause("transcript of " + std::to_string(p.json.size()) +
                             " bytes is over the gateway's projection limit of 64 MiB",
                         ErrRecordTooLarge);
  }
  rt::Result<std::string> z = Compress(p.json);
  if (!z) return z.error();
  p.compressed = std::move(*z);
  p.sha256 = Sha256Hex(p.json);
  return p;
}

ingress::ingress(std::string runID, std::string conversationID, Send send)
    : runID_(std::move(runID)),
      conversationID_(std::move(conversationID)),
      send_(std::move(send)) {}

// The mutex stays held while build and send_ run, so records reach send_ in number order. Neither
// callback may call back into a method that takes mu_, or it would deadlock.
rt::Error ingress::emit(const Build& build) {
  std::lock_guard<std::mutex> lock(mu_);
  return emitLocked(build);
}

rt::Error ingress::emitLocked(const Build& build) {
  // With nextSeq_ at 5 and revision_ at 4, the record gets 5 and 5, leaving 6 and 5; a too-large
  // refusal restores 5 and 4. Any other error leaves both advanced. Deltas and heartbeats use up a
  // revision too, although they do not carry it, so the revisions seen in checkpoints can skip
  // values.
  const uint64_t seq = nextSeq_++;
  const uint64_t revision = ++revision_;
  rt::Error err = send_(seq, build(seq, revision));
  if (rt::Is(err, ErrRecordTooLarge)) {
    // Refused before anything was written: the number goes to the next record.
    --nextSeq_;
    --revision_;
  }
  return err;
}

rt::Error ingress::checkpoint(const std::vector<Entry>& entries) {
  // Encoding and compression finish before emit takes the mutex, and a transcript over a limit
  // returns here without using a number.
  rt::Result<Projection> p = BoundedProjection(entries);
  if (!p) return p.error();
  return emit([&](uint64_t seq, uint64_t revision) {
    gw::ChatIngressRecord r;
    auto* c = r.mutable_checkpoint();
    FillProjection(c, *p, seq, revision);
    c->set_content_complete(false);
    c->set_history_required(false);
    return r;
  });
}

rt::Error ingress::terminal(const std::vector<Entry>& entries, std::string_view state,
                            std::string_view errorCode, std::string_view errorMessage) {
  rt::Result<Projection> p = BoundedProjection(entries);
  if (!p) return p.error();
  // Capturing by reference works because emit calls the builder before it returns, while p and the
  // views are still alive.
  return emit([&](uint64_t seq, uint64_t revision) {
    gw::ChatIngressRecord r;
    auto* t = r.mutable_terminal();
    FillProjection(t, *p, seq, revision);
    t->set_content_complete(true);
    t->set_history_required(false);
    t->set_state(std::string(state));
    t->set_error_code(std::string(errorCode));
    t->set_error_message(std::string(errorMessage));
    return r;
  });
}

rt::Error ingress::delta(const nlohmann::json& event, std::string_view workerID) {
  std::string text;
  try {
    text = event.dump(-1, ' ', false, kReplace);
  } catch (const std::exception& e) {
    return rt::NewError(std::string("encode delta: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(mu_);
  // After one failed delta, later ones report success without being sent or numbered. Checkpoints,
  // terminal records and heartbeats do not look at this flag and still go out.
  if (deltasDead_) return {};
  // mu_ is already held here, so this must be emitLocked; emit would lock it a second time. The
  // builder may move text out because emitLocked calls it once.
  rt::Error err = emitLocked([&](uint64_t, uint64_t) {
    gw::ChatIngressRecord r;
    r.mutable_delta()->set_event_json(std::move(text));
    r.mutable_delta()->set_worker_id(std::string(workerID));
    return r;
  });
  if (err) deltasDead_ = true;
  return err;
}

rt::Error ingress::heartbeat() {
  return emit([](uint64_t, uint64_t) {
    gw::ChatIngressRecord r;
    r.mutable_heartbeat();
    return r;
  });
}

nlohmann::json TokenEvent(int64_t round, std::string_view text) {
  return nlohmann::json{{"round", round}, {"text", std::string(text)}, {"type", "token"}};
}

// The ingress is held by reference and must outlive the coalescer. The buffer and counters have no
// lock, so add and flush need one thread at a time.
deltaCoalescer::deltaCoalescer(ingress& in, std::string workerID, int64_t round,
                               std::function<Clock::time_point()> now)
    : in_(in), workerID_(std::move(workerID)), round_(round), now_(std::move(now)) {
  if (!now_) now_ = [] { return Clock::now(); };
}

void deltaCoalescer::add(std::string_view piece) {
  if (piece.empty()) return;
  buf_.append(piece);
  chars_ += rt::RuneCount(piece);
  // While lastFlush_ is still min(), the piece goes out at once; that test comes before the
  // subtraction, which would overflow on min(). No timer is set, so text that meets none of the
  // conditions waits in buf_ for a later add or flush.
  if (chars_ >= kFlushChars || lastFlush_ == Clock::time_point::min() ||
      now_() - lastFlush_ >= kFlushEvery) {
    flush();
  }
}

void deltaCoalescer::flush() {
  if (buf_.empty()) return;
  std::string text = std::move(buf_);
  // A moved-from string has unspecified contents, so it is cleared explicitly before reuse.
  buf_.clear();
  chars_ = 0;
  // Buffer, count and time are updated before the send and its result is dropped, so text from a
  // failed delta is not sent again.
  lastFlush_ = now_();
  (void)in_.delta(TokenEvent(round_, text), workerID_);
}

}  // namespace bellwick::tervald
