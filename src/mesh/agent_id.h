// The mesh's default agent id and the subject-token rule it is built with.
//
//   std::string id = mesh::DefaultAgentID();        // "ostrivo/my-pc-local"
//   mesh::sanitizeSubjectToken("My_PC.local");      // "my-pc-local"
//
// The id is "ostrivo/" and the host name reduced to a subject token; when the
// host name cannot be read or nothing is left of it, "ostrivo/" and 8 random
// characters from the digits and the ASCII letters.
#pragma once

#include <string>
#include <string_view>

namespace bellwick::mesh {

inline constexpr std::string_view kAgentIDPrefix = "ostrivo/";

// Lower-cases `s`, keeps "a"-"z" and "0"-"9", turns every run of other
// characters into one "-" and drops dashes at both ends. Bytes outside ASCII
// count as other characters (host names are ASCII).
std::string sanitizeSubjectToken(std::string_view s);

// `n` random characters from the digits and the upper- and lower-case letters.
std::string RandomAlnum(size_t n);

// The default mesh agent id for this host.
std::string DefaultAgentID();

// The same rule for a given host name (empty: no host name).
std::string DefaultAgentIDFor(std::string_view hostname);

}  // namespace bellwick::mesh
