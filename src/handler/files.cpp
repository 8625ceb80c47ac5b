/*
 * Serves the two multipart routes that pass a client's files on to an online agent. Both check the
 * agent first, then read the form, validate its fields and texts, and talk to the agent through
 * the session manager. An upload travels as one envelope holding all its files. An import is a
 * series of requests under one transfer id, start, chunks, then commit, where each step waits for
 * the agent's answer before the next is sent. The first failure is written as the answer and ends
 * the work; a failed import is then also aborted on the agent.
 */
#include "handler/files.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "handler/http.h"
#include "handler/multipart.h"
#include "rt/runtime.h"
#include "rt/text.h"
#include "rt/unix_time.h"
#include "rt/utf8.h"

namespace bellwick::handler {

namespace v2 = gateway::v2;

namespace {

// A form value: the multipart field, or the query parameter of that name
// when the form has no such field.
std::string FormValue(const MultipartForm& form, const net::Request& req, std::string_view name) {
  if (std::optional<std::string> v = form.Value(name)) return *v;
  return req.QueryValue(name).value_or("");
}

// An empty list becomes JSON null, not [], so readers of "skipped" must accept both null and an
// array.
nlohmann::json SkippedJSON(const google::protobuf::RepeatedPtrField<std::string>& skipped) {
  if (skipped.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& s : skipped) out.push_back(s);
  return out;
}

// The size of the frame that carries `env` to the agent (AgentServerFrame
// field 2, length-delimited).
uint64_t AgentFrameSize(const v2::GatewayEnvelope& env) {
  const size_t n = env.ByteSizeLong();
  // One byte of tag (field numbers up to 15 fit in one), the length as a varint, then the message.
  // An envelope of 300 bytes needs a 2-byte length and gives 1 + 2 + 300 = 303.
  return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(n) + n;
}

// The agent id and its session, before any of the body is read; an answer
// has been written when it returns none.
std::optional<std::string> RequireOnlineAgent(const FilesAPI& api, const net::Request& req,
                                              net::ResponseWriter& w) {
  std::string agent_id = rt::Trimmed(req.QueryValue("agent_id").value_or(""));
  if (agent_id.empty()) {
    writeError(w, 400, "agent_id is required");
    return std::nullopt;
  }
  // A null session manager counts as an offline agent. The agent can still go away after this
  // check, so the later send has its own 503.
  if (!api.sm || !api.sm->IsOnline(agent_id)) {
    writeError(w, 503, "agent offline");
    return std::nullopt;
  }
  return agent_id;
}

// Reads the form; an answer has been written when it returns null.
boost::asio::awaitable<std::unique_ptr<MultipartForm>> ReadForm(net::Request& req,
                                                                net::ResponseWriter& w,
                                                                uint64_t body_limit,
                                                                std::string_view too_large) {
  MultipartLimits limits;
  limits.max_memory = kFormMemory;
  rt::Result<std::unique_ptr<MultipartForm>> form =
      co_await ReadMultipartForm(req, body_limit, limits);
  if (!form) {
    // Only the exceeded body limit gets a 413 with the caller's wording; each other failure to
    // read the form is a 400.
    if (rt::Is(form.error(), net::ErrBodyTooLarge)) {
      writeError(w, 413, too_large);
    } else {
      writeError(w, 400, "invalid multipart form");
    }
    co_return nullptr;
  }
  co_return std::move(*form);
}

boost::asio::awaitable<void> ServeUpload(FilesAPI api, net::Request& req, net::ResponseWriter& w) {
  std::optional<std::string> agent_id = RequireOnlineAgent(api, req, w);
  if (!agent_id) co_return;
  // The files stay in memory until the agent answers: room for the whole
  // body is taken before any of it is read, and held until then.
  const uint64_t size = std::min(req.ContentLength().value_or(kUploadBodyLimit), kUploadBodyLimit);
  // A body without a declared length reserves the full kUploadBodyLimit, and a larger declared
  // length is capped to it, since ReadForm refuses more anyway. The hold is a local of this
  // coroutine, so it lasts until whichever co_return ends the request.
  std::optional<rt::ShareBudget::Hold> room;
  // Without a budget object uploads are not limited here.
  if (api.uploads) {
    room = api.uploads->TryTake(*agent_id, size);
    if (!room) co_return writeError(w, 503, "too many uploads");
  }
  std::unique_ptr<MultipartForm> form =
      co_await ReadForm(req, w, kUploadBodyLimit, "uploaded files are too large");
  if (!form) co_return;
  const std::string workdir = rt::Trimmed(FormValue(*form, req, "workdir"));
  if (workdir.empty()) co_return writeError(w, 400, "workdir is required");
  std::vector<FormFile*> files = form->Files("files");
  if (files.empty()) co_return writeError(w, 400, "files is required");
  // The envelope's texts must be UTF-8: file names are mended (U+FFFD for
  // each bad byte), any other text is refused.
  bool texts_ok = rt::IsValidUTF8(workdir);
  // The type is copied into the envelope below, so one bad type refuses the whole upload; file
  // names are left out of this check because they are mended instead.
  for (const FormFile* f : files) texts_ok = texts_ok && rt::IsValidUTF8(f->ContentType());
  if (!texts_ok) co_return writeError(w, 400, "invalid multipart form");

  auto env = std::make_shared<v2::GatewayEnvelope>();
  const std::string rid = newRequestID();
  env->set_request_id(rid);
  env->set_timestamp(rt::UnixNow());
  v2::UploadReadableFilesRequest* up = env->mutable_upload_readable_files();
  up->set_workdir(workdir);
  // Files on disk are read on the blocking pool; bytes held in memory move
  // into the envelope without a copy.
  rt::Error read_err = co_await rt::Offload([&]() -> rt::Error {
    for (FormFile* f : files) {
      rt::Result<std::string> content = f->TakeAll();
      if (!content) return rt::NewError("failed to read uploaded files");
      v2::UploadReadableFile* out = up->add_files();
      out->set_file_name(rt::ToValidUTF8(f->FileName()));
      out->set_mime_type(rt::Trimmed(f->ContentType()));
      out->set_content(std::move(*content));
    }
    return {};
  });
  if (read_err) co_return writeError(w, 400, read_err.Message());
  // The pointers in `files` point into the form and must not be used after this.
  form.reset();  // the bytes live in the envelope now
  // Measured only once the envelope is complete, because names, types and field overhead count
  // too. A limit of 0 or less turns the check off.
  if (api.max_message_bytes > 0 &&
      AgentFrameSize(*env) > static_cast<uint64_t>(api.max_message_bytes)) {
    // The agent would refuse a frame over its read limit by dropping its session.
    co_return writeError(w, 413, "uploaded files are too large");
  }

  // One deadline covers both the send and the wait for the answer. It starts after the body has
  // been read, so a slow client does not use it up.
  rt::ContextPtr ctx = rt::WithTimeout(req.Context(), effectiveRequestTimeout(api.request_timeout));
  rt::Result<session::ReplyStream> stream =
      co_await api.sm->RegisterStreamAndSendContext(ctx, *agent_id, rid, env);
  if (!stream) co_return writeError(w, 503, "agent offline");
  rt::Result<session::AgentEnvelopePtr> answer =
      co_await waitForEnvelope(ctx, stream->Replies(), stream->Done());
  // Released before the result is looked at, so the success and failure paths below share this one
  // call.
  stream->Release();
  if (!answer) co_return writeError(w, 504, errorMessage(answer.error(), "request failed"));
  // A reference into the object `answer` points to, so `answer` has to stay in place until the
  // response has been written.
  const v2::AgentEnvelope& a = **answer;
  if (a.has_error()) co_return writeError(w, GatewayErrorStatus(&a.error()), a.error().message());
  // An envelope that carries neither an error nor the expected response is a 502, as the agent did
  // reply but not to this request's kind.
  if (!a.has_upload_readable_files_resp())
    co_return writeError(w, 502, "unexpected agent response");
  const v2::UploadReadableFilesResponse& resp = a.upload_readable_files_resp();
  nlohmann::json list = nlohmann::json::array();
  for (const v2::ChatUploadedFile& f : resp.files()) {
    list.push_back(nlohmann::json{{"relativePath", f.relative_path()},
                                  {"absolutePath", f.absolute_path()},
                                  {"dedupeKey", f.dedupe_key()},
                                  {"fileName", f.file_name()},
                                  {"kind", f.kind()},
                                  {"sizeBytes", f.size_bytes()}});
  }
  writeJSON(w, 200,
            nlohmann::json{{"files", std::move(list)}, {"skipped", SkippedJSON(resp.skipped())}});
}

// The import from its start step on; `committed` tells whether the commit
// succeeded. On failure the answer's status and message are returned.
boost::asio::awaitable<ImportStepResult> RunImport(
    const FilesAPI& api, rt::ContextPtr parent, const std::string& agent_id,
    const std::string& transfer_id, const std::string& name, const std::string& target,
    const std::vector<ImportFile>& files, uint64_t total) {
  // Each step gets this timeout for itself, so an import of many chunks may run far longer in
  // total. The reference parameters must outlive the coroutine; ServeImport ensures that by
  // awaiting it while holding them as locals.
  const auto timeout = effectiveRequestTimeout(api.request_timeout);
  v2::ImportDirectoryRequest start;
  start.set_name(name);
  start.set_target(target);
  start.set_transfer_id(transfer_id);
  start.set_operation(v2::IMPORT_DIRECTORY_OPERATION_START);
  // planDirectoryImport has already capped both the number of files and the total size announced
  // here.
  start.set_total_files(static_cast<uint32_t>(files.size()));
  start.set_total_bytes(total);
  ImportStepResult r =
      co_await sendImportDirectoryRequest(parent, timeout, api.sm, agent_id, std::move(start));
  // Status 0 means the step succeeded; any other value is the HTTP status to answer with.
  if (r.status != 0) co_return r;

  // One buffer serves all files, so reading needs a single chunk of memory whatever their size. It
  // can be refilled because set_chunk copies the bytes into the step.
  std::string buf(kImportChunkBytes, '\0');
  for (const ImportFile& f : files) {
    rt::Result<FormFileReader> reader = f.file->Open();
    if (!reader) co_return ImportStepResult{{}, 400, "failed to read uploaded files"};
    const uint64_t size = static_cast<uint64_t>(f.file->Size());
    // The chunk loop does not run for an empty file, so without this step the agent would never be
    // told of it. It has no chunk and is marked complete at once.
    if (size == 0) {
      v2::ImportDirectoryRequest step;
      step.set_transfer_id(transfer_id);
      step.set_operation(v2::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK);
      step.set_relative_path(f.path);
      step.set_file_complete(true);
      r = co_await sendImportDirectoryRequest(parent, timeout, api.sm, agent_id, std::move(step));
      if (r.status != 0) co_return r;
    }
    uint64_t sent = 0;
    // With a chunk size of C, a file of 2C + 1 bytes goes out at offsets 0, C and 2C, the last
    // step holding 1 byte and marked complete. A file of exactly 2C bytes is complete with its
    // second step, since C + C equals its size, and no empty step follows.
    while (sent < size) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(size - sent, kImportChunkBytes));
      // A read may give fewer bytes than asked for, so this loops until the chunk is full. A read
      // of 0 bytes before that means the file is shorter than its recorded size and counts as a
      // failure, like a read error.
      auto fill = [&]() -> bool {
        size_t got = 0;
        while (got < want) {
          rt::Result<size_t> n = reader->Read(buf.data() + got, want - got);
          if (!n || *n == 0) return false;
          got += *n;
        }
        return true;
      };
      // Only files on disk need the blocking pool; for bytes already in memory the read is a plain
      // copy and the thread switch is spared.
      const bool ok = f.file->OnDisk() ? co_await rt::Offload(fill) : fill();
      if (!ok) {
        (void)reader->Close();
        co_return ImportStepResult{{}, 400, "failed to read uploaded files"};
      }
      v2::ImportDirectoryRequest step;
      step.set_transfer_id(transfer_id);
      step.set_operation(v2::IMPORT_DIRECTORY_OPERATION_WRITE_CHUNK);
      step.set_relative_path(f.path);
      step.set_offset(sent);
      step.set_chunk(buf.data(), want);
      step.set_file_complete(sent + want == size);
      r = co_await sendImportDirectoryRequest(parent, timeout, api.sm, agent_id, std::move(step));
      if (r.status != 0) {
        (void)reader->Close();
        co_return r;
      }
      sent += want;
    }
    // A failed close stops the import before the commit, even though the agent has taken every
    // chunk of this file.
    if (reader->Close()) co_return ImportStepResult{{}, 400, "failed to finalize uploaded files"};
  }

  // The commit's response is the one passed back: root path, file count and skipped entries of the
  // final answer come from it.
  v2::ImportDirectoryRequest commit;
  commit.set_transfer_id(transfer_id);
  commit.set_operation(v2::IMPORT_DIRECTORY_OPERATION_COMMIT);
  co_return co_await sendImportDirectoryRequest(parent, timeout, api.sm, agent_id,
                                                std::move(commit));
}

boost::asio::awaitable<void> ServeImport(FilesAPI api, net::Request& req, net::ResponseWriter& w) {
  std::optional<std::string> agent_id = RequireOnlineAgent(api, req, w);
  if (!agent_id) co_return;
  std::unique_ptr<MultipartForm> form =
      co_await ReadForm(req, w, kImportBodyLimit, "uploaded directory is too large");
  if (!form) co_return;
  const std::string name = rt::Trimmed(FormValue(*form, req, "name"));
  if (name.empty()) co_return writeError(w, 400, "name is required");
  const std::string target = rt::Trimmed(FormValue(*form, req, "target"));
  // The comparison is exact, so a different letter case is refused.
  if (target != "workspace" && target != "project-root") {
    co_return writeError(w, 400, "target must be workspace or project-root");
  }
  // The plan's entries point to files owned by `form`, which therefore has to live until RunImport
  // has finished.
  ImportPlan plan = planDirectoryImport(*form);
  if (plan.status != 0) co_return writeError(w, plan.status, plan.message);
  // The steps' texts must be UTF-8.
  bool texts_ok = rt::IsValidUTF8(name);
  for (const ImportFile& f : plan.files) texts_ok = texts_ok && rt::IsValidUTF8(f.path);
  if (!texts_ok) co_return writeError(w, 400, "invalid multipart form");

  // Shared by all steps of this import and by the abort, while each step also gets a request id of
  // its own.
  const std::string transfer_id = newRequestID();
  ImportStepResult r = co_await RunImport(api, req.Context(), *agent_id, transfer_id, name, target,
                                          plan.files, plan.total);
  if (r.status == 0) {
    writeJSON(w, 200,
              nlohmann::json{{"rootPath", r.response.root_path()},
                             {"fileCount", r.response.file_count()},
                             {"skipped", SkippedJSON(r.response.skipped())}});
    co_return;
  }
  writeError(w, r.status, r.message);
  // The client has its whole answer before the abort is tried: with its
  // length declared it is complete once flushed.
  w.Header().Set("Content-Length", std::to_string(w.BytesWritten()));
  (void)co_await w.Flush();
  // The shorter of the configured timeout and kImportAbortTimeout. When none is configured the
  // abort limit applies alone, not the 120 seconds used for the other steps.
  auto abort_timeout =
      api.request_timeout > std::chrono::nanoseconds::zero()
          ? std::min<std::chrono::nanoseconds>(api.request_timeout, kImportAbortTimeout)
          : std::chrono::nanoseconds(kImportAbortTimeout);
  // Runs after a failure at any step, the start included. Its outcome changes nothing for the
  // client, who already has the answer.
  co_await abortDirectoryImport(api.sm, *agent_id, transfer_id, abort_timeout);
}

// A refused plan carries no files and a total of 0, so only its status and message mean anything.
ImportPlan RefuseImport(int status, std::string message) {
  ImportPlan plan;
  plan.status = status;
  plan.message = std::move(message);
  return plan;
}

}  // namespace

// Pairs the "files" parts with the "paths" values by position: the third path belongs to the third
// file. Everything is checked before the first step reaches the agent, so a bad form leaves
// nothing to abort.
ImportPlan planDirectoryImport(const MultipartForm& form) {
  ImportPlan plan;
  std::vector<const FormFile*> parts = form.Files("files");
  if (parts.empty()) return RefuseImport(400, "files is required");
  if (parts.size() > kImportMaxFiles)
    return RefuseImport(413, "uploaded directory has too many files");
  std::vector<std::string> paths = form.Values("paths");
  // With unequal counts the pairing would shift or run past the end of `paths` in the loop below.
  if (paths.size() != parts.size()) return RefuseImport(400, "paths must align with files");
  plan.files.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string path = rt::Trimmed(paths[i]);
    // A negative size must not reach the unsigned sum, where -1 would become 18446744073709551615.
    if (path.empty() || parts[i]->Size() < 0)
      return RefuseImport(400, "paths must align with files");
    plan.total += static_cast<uint64_t>(parts[i]->Size());
    // Checked after each addition, so the sum going into the next one is never above
    // kImportMaxBytes.
    if (plan.total > kImportMaxBytes) return RefuseImport(413, "uploaded directory is too large");
    plan.files.push_back({parts[i], std::move(path)});
  }
  return plan;
}

// Zero and negative values mean "not configured" and give 120 seconds.
std::chrono::nanoseconds effectiveRequestTimeout(std::chrono::nanoseconds configured) {
  if (configured > std::chrono::nanoseconds::zero()) return configured;
  return std::chrono::seconds(120);
}

// One step of an import as a full round trip: wrap it in an envelope, send it, wait for the reply
// and turn the outcome into a status. The parameters are taken by value, so the coroutine owns
// them across its suspensions.
boost::asio::awaitable<ImportStepResult> sendImportDirectoryRequest(
    rt::ContextPtr parent, std::chrono::nanoseconds timeout, session::ManagerPtr sm,
    std::string agent_id, v2::ImportDirectoryRequest step) {
  ImportStepResult out;
  auto env = std::make_shared<v2::GatewayEnvelope>();
  const std::string rid = newRequestID();
  env->set_request_id(rid);
  env->set_timestamp(rt::UnixNow());
  *env->mutable_import_directory() = std::move(step);
  // The clock starts anew for each step, but stays tied to the parent context, so cancelling the
  // parent ends the wait as well.
  rt::ContextPtr ctx = rt::WithTimeout(parent, timeout);
  rt::Result<session::ReplyStream> stream =
      co_await sm->RegisterStreamAndSendContext(ctx, agent_id, rid, env);
  if (!stream) {
    out.status = 503;
    out.message = errorMessage(stream.error(), "agent offline");
    co_return out;
  }
  rt::Result<session::AgentEnvelopePtr> answer =
      co_await waitForEnvelope(ctx, stream->Replies(), stream->Done());
  stream->Release();
  if (!answer) {
    out.status = 504;
    out.message = errorMessage(answer.error(), "request failed");
    co_return out;
  }
  const v2::AgentEnvelope& a = **answer;
  if (a.has_error()) {
    out.status = GatewayErrorStatus(&a.error());
    out.message = a.error().message();
  } else if (a.has_import_directory_resp()) {
    // The status stays 0, which callers take as success.
    out.response = a.import_directory_resp();
  } else {
    out.status = 502;
    out.message = "unexpected agent response";
  }
  co_return out;
}

boost::asio::awaitable<void> abortDirectoryImport(session::ManagerPtr sm, std::string agent_id,
                                                  std::string transfer_id,
                                                  std::chrono::nanoseconds timeout) {
  // The step names only the transfer. It is sent under the background context because the
  // request's own context may already be cancelled, possibly the very reason for the abort.
  v2::ImportDirectoryRequest step;
  step.set_transfer_id(std::move(transfer_id));
  step.set_operation(v2::IMPORT_DIRECTORY_OPERATION_ABORT);
  (void)co_await sendImportDirectoryRequest(rt::Background(), timeout, std::move(sm),
                                            std::move(agent_id), std::move(step));
}

// The lambda is not a coroutine itself: it hands a copy of `api` to ServeUpload, whose frame keeps
// it, so the running task does not depend on the handler object. The request and the writer are
// passed by reference and must outlive the task.
net::Handler UploadFilesHandler(FilesAPI api) {
  return [api](net::Request& req, net::ResponseWriter& w) -> net::Task {
    return ServeUpload(api, req, w);
  };
}

net::Handler ImportDirectoryHandler(FilesAPI api) {
  return [api](net::Request& req, net::ResponseWriter& w) -> net::Task {
    return ServeImport(api, req, w);
  };
}

rt::Error RegisterFileRoutes(
    const std::function<rt::Error(std::string_view, net::Handler)>& handleAPI, FilesAPI api) {
  // A failure here returns at once, and the import route is then not registered.
  if (rt::Error err = handleAPI("POST /api/files/import", UploadFilesHandler(api))) return err;
  return handleAPI("POST /api/files/import-directory", ImportDirectoryHandler(api));
}

}  // namespace bellwick::handler
