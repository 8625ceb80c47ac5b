// Older option names still accepted on the command line.
#include "config/config.h"

namespace bellwick::config {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
  // substr clamps the count to the length of s, so a shorter s compares unequal instead of
  // throwing.
  return s.substr(0, prefix.size()) == prefix;
}

bool IsEither(std::string_view s, std::string_view name) {
  return s == "-" + std::string(name) || s == "--" + std::string(name);
}

bool StartsWithEither(std::string_view s, std::string_view name) {
  // The "=" is part of the prefix, so a longer option name that merely begins with this one does
  // not match.
  return StartsWith(s, "-" + std::string(name) + "=") ||
         StartsWith(s, "--" + std::string(name) + "=");
}

}  // namespace

std::vector<std::string> normalizeLegacyArgs(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  // Scanned before any rewriting because the current option may come after the old one; when both
  // are given, the old one is dropped.
  bool has_current = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (IsEither(args[i], "max-message-bytes") || StartsWithEither(args[i], "max-message-bytes")) {
      has_current = true;
    }
  }
  std::vector<std::string> out{args[0]};
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      // From "--" on, arguments are copied untouched, even those that look like old options.
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (IsEither(a, "grpc-addr") || IsEither(a, "command-queue-timeout")) {
      ++i;  // its value goes too
      continue;
    }
    if (StartsWithEither(a, "grpc-addr") || StartsWithEither(a, "command-queue-timeout")) continue;
    if (IsEither(a, "grpc-max-message-bytes")) {
      if (i + 1 < args.size()) {
        // The value is skipped even when has_current is set; otherwise it would stay behind as a
        // stray argument.
        ++i;
        if (!has_current) {
          out.push_back("-max-message-bytes");
          out.push_back(args[i]);
        }
      }
      continue;
    }
    if (StartsWithEither(a, "grpc-max-message-bytes")) {
      // "--grpc-max-message-bytes=4096" becomes "-max-message-bytes=4096".
      if (!has_current) out.push_back("-max-message-bytes=" + a.substr(a.find('=') + 1));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace bellwick::config
