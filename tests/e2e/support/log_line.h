// Reads the process logger's text lines back into their parts, so tests can
// look for a message with its attributes instead of matching raw text.
//
//   std::optional<e2e::LogLine> l = e2e::ParseLogLine(
//       R"(time=2026-12-15T19:22:15.123+00:00 level=INFO msg="HTTP listening" addr=127.0.0.1:0)");
//   l->level == "INFO"; l->msg == "HTTP listening"; l->Attr("addr") == "127.0.0.1:0";
//
//   // The lines of a process with a given message:
//   std::vector<e2e::LogLine> hits = e2e::FindLogLines(proc.StderrLines(), "server error");
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bellwick::e2e {

struct LogLine {
  std::string time, level, msg;
  std::vector<std::pair<std::string, std::string>> attrs;  // in line order, values unquoted

  std::optional<std::string> Attr(std::string_view key) const;
};

// Nothing when the line is not a logger line ("time=… level=… msg=…").
std::optional<LogLine> ParseLogLine(std::string_view line);

// Every logger line among `lines` whose message is `msg`, in order.
std::vector<LogLine> FindLogLines(const std::vector<std::string>& lines, std::string_view msg);

// Index of the first logger line with message `msg`; -1 when there is none.
int LogLineIndex(const std::vector<std::string>& lines, std::string_view msg);

}  // namespace bellwick::e2e
