// Value parsers and formatters shared by the flag set and the settings readers.
//
//   flags::ParseInt("0x1f", 0)          // 31 (base 0: "0x", "0o", "0b" prefixes, leading "0"
//   octal) flags::ParseInt("42", 10)           // 42 (plain decimal, no prefixes, no "_")
//   flags::ParseDuration("1h2m3.5s")    // 3723.5 s; units ns, us/µs, ms, s, m, h
//   flags::ParseBool("T")               // true ("1", "t", "true", "TRUE", "True", and the false
//   forms) flags::FormatFloat(50) // "50"
//   (shortest form, exponent from 1e+21 and below 1e-04)
//
// Failures are ErrParse (the text does not have the form) or ErrRange (it has
// the form but the value does not fit).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/text.h"

namespace bellwick::flags {

inline const rt::Error ErrParse = rt::NewError("parse error");
inline const rt::Error ErrRange = rt::NewError("value out of range");

// A signed 64-bit integer. `base` is 10 (an optional sign and decimal digits
// only) or 0 (the base comes from the prefix: "0x"/"0X" hex, "0o"/"0O" octal,
// "0b"/"0B" binary, a leading "0" octal, else decimal; "_" may separate digits).
rt::Result<int64_t> ParseInt(std::string_view s, int base);

// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False".
rt::Result<bool> ParseBool(std::string_view s);

// A 64-bit float: decimal or hexadecimal ("0x1p-2") notation with an optional
// sign, or "inf"/"infinity"/"nan" in any case. Overflow is ErrRange.
rt::Result<double> ParseFloat(std::string_view s);

// A duration: an optional sign and one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), or a bare "0".
rt::Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest text that reads back as the same double: "50", "0.5", "1e+21", "NaN", "+Inf".
std::string FormatFloat(double v);

// ASCII lower case.
std::string ToLowerASCII(std::string_view s);

// The environment variable of an option: `prefix`, then the option's name
// in upper case with "_" for "-" ("BELLWICK_GATEWAY_" and "max-message-bytes"
// give "BELLWICK_GATEWAY_MAX_MESSAGE_BYTES").
std::string EnvName(std::string_view prefix, std::string_view option);

}  // namespace bellwick::flags
