// Serving in-memory file contents the way a static file server does:
// content type by extension, byte ranges and conditional requests.
//
//   w.Header().Set("ETag", file.etag);                       // optional
//   server::ServeContent(req, w, "assets/app.js", file.data); // 200, 206, 304, 412 or 416
//
// `content` must outlive the response (embedded data does). There is never a
// modification time, so "Last-Modified", "If-Modified-Since" and
// "If-Unmodified-Since" play no part; entity tags do when the caller set an
// "ETag" on the response: "If-Match" (412), "If-None-Match" (304 for GET and
// HEAD, 412 otherwise) and "If-Range". "Range: bytes=..." gives 206 with one
// part or a "multipart/byteranges" body, 416 when nothing overlaps or the
// header is malformed; ranges that add up to more than the content are
// ignored. A HEAD answer has every header and no body.
#pragma once

#include <string_view>

#include "net/http.h"

namespace bellwick::server {

void ServeContent(const net::Request& req, net::ResponseWriter& w, std::string_view name,
                  std::string_view content);

// The media type for a file name's extension ("text/css; charset=utf-8");
// "" for extensions it does not know.
std::string_view ContentTypeByExtension(std::string_view name);

}  // namespace bellwick::server
