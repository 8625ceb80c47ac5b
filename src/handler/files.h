// File upload and directory import: two authenticated routes that carry
// files from a multipart form into a connected agent's workspace.
//
//   handler::FilesAPI api{.sm = manager, .request_timeout = cfg.RequestTimeout,
//                         .max_message_bytes = cfg.MaxMessageBytes};
//   handler::RegisterFileRoutes(handleAPI, api);
//   // POST /api/files/import?agent_id=A            workdir, files...
//   //   -> one UploadReadableFilesRequest; 200 {"files": [...], "skipped": [...] or null}
//   // POST /api/files/import-directory?agent_id=A  name, target, files..., paths...
//   //   -> START, WRITE_CHUNK (1 MiB pieces), COMMIT, or ABORT on any failure;
//   //      200 {"fileCount", "rootPath", "skipped"}
//
// The agent id and its live session are checked before any of the body is
// read, and so is an upload's room among the bytes waiting on agents. Each exchange with the agent
// has its own reply stream under a fresh request id and waits at most the request time-out (120 s
// when that is not above 0); the abort of an import waits at most 5 s and is sent after the error
// answer has gone out. Errors are {"error": message}.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handler/multipart.h"
#include "net/http.h"
#include "proto/v2/gateway.pb.h"
#include "rt/context.h"
#include "rt/error.h"
#include "rt/share_budget.h"
#include "session/manager.h"

namespace bellwick::handler {

// Upload bytes held while the agents have not answered: in total and per
// agent. An upload takes its size (its Content-Length, or the body limit
// without one) before any of its body is read; past either bound it is
// answered 503 "too many uploads" at once.
inline constexpr uint64_t kUploadBytesInFlight = 268435456;          // 256 MiB
inline constexpr uint64_t kUploadBytesInFlightPerAgent = 134217728;  // 128 MiB

struct FilesAPI {
  session::ManagerPtr sm;
  // The gateway's request time-out; 0 or below: 120 s.
  std::chrono::nanoseconds request_timeout{0};
  // The agents' largest message; an upload whose frame would pass it is
  // refused (413) without being sent. 0 or below: no check.
  int64_t max_message_bytes = 0;
  // The upload bytes in flight (kUploadBytesInFlight, per agent
  // kUploadBytesInFlightPerAgent), shared by the copies of this value.
  std::shared_ptr<rt::ShareBudget> uploads =
      std::make_shared<rt::ShareBudget>(kUploadBytesInFlight, kUploadBytesInFlightPerAgent);
};

inline constexpr uint64_t kUploadBodyLimit = 104857600;  // 100 MiB
inline constexpr uint64_t kImportBodyLimit = 218103808;  // 208 MiB
inline constexpr size_t kFormMemory = 33554432;          // 32 MiB
inline constexpr size_t kImportMaxFiles = 2000;
inline constexpr uint64_t kImportMaxBytes = 209715200;  // 200 MiB
inline constexpr size_t kImportChunkBytes = 1048576;    // 1 MiB
inline constexpr std::chrono::seconds kImportAbortTimeout{5};

// One file of a directory import and the path it takes in the target.
struct ImportFile {
  const FormFile* file;
  std::string path;
};

// The files of an import form paired with their paths, or the answer that
// refuses them: at most 2000 files and 200 MiB in all (413), one non-blank
// path per file (400).
struct ImportPlan {
  std::vector<ImportFile> files;
  uint64_t total = 0;
  int status = 0;  // 0: go ahead
  std::string message;
};
ImportPlan planDirectoryImport(const MultipartForm& form);

// The time-out of one exchange: `configured`, or 120 s when it is not above 0.
std::chrono::nanoseconds effectiveRequestTimeout(std::chrono::nanoseconds configured);

// The outcome of one import step: status 0 and the agent's answer on
// success, else the HTTP status and message to answer with.
struct ImportStepResult {
  gateway::v2::ImportDirectoryResponse response;
  int status = 0;
  std::string message;
};

// One step of a directory import, under a fresh request id, waiting at most
// `timeout` within `parent`.
boost::asio::awaitable<ImportStepResult> sendImportDirectoryRequest(
    rt::ContextPtr parent, std::chrono::nanoseconds timeout, session::ManagerPtr sm,
    std::string agent_id, gateway::v2::ImportDirectoryRequest step);

// Sends {transfer_id, ABORT} in a context of its own (not the browser's)
// that ends after `timeout`; the outcome is ignored.
boost::asio::awaitable<void> abortDirectoryImport(session::ManagerPtr sm, std::string agent_id,
                                                  std::string transfer_id,
                                                  std::chrono::nanoseconds timeout);

net::Handler UploadFilesHandler(FilesAPI api);
net::Handler ImportDirectoryHandler(FilesAPI api);

// Registers "POST /api/files/import" and "POST /api/files/import-directory".
rt::Error RegisterFileRoutes(
    const std::function<rt::Error(std::string_view, net::Handler)>& handleAPI, FilesAPI api);

}  // namespace bellwick::handler
