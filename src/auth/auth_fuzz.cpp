// Fuzz target of the token checks. Input: the expected token, a NUL byte,
// then the presented header. Promises: ValidateToken is symmetric and
// accepts exactly equal non-blank tokens after trimming; ValidateBearerHeader
// accepts only "Bearer", a blank and the expected token.
#include "auth/auth.h"
#include "fuzz/fuzz_target.h"
#include "rt/text.h"

namespace auth = bellwick::auth;
namespace fuzz = bellwick::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const std::string_view expected = in.Field();
  const std::string_view header = in.Rest();
  using bellwick::rt::TrimSpace;

  const bool same = auth::ValidateToken(header, expected);
  fuzz::Require(same == auth::ValidateToken(expected, header), "the token check is symmetric");
  fuzz::Require(same == (!TrimSpace(expected).empty() && TrimSpace(header) == TrimSpace(expected)),
                "the token check compares trimmed texts");

  if (!auth::ValidateBearerHeader(header, expected)) return 0;
  const std::string_view h = TrimSpace(header);
  fuzz::Require(h.size() > 7 && fuzz::EqualFold(h.substr(0, 6), "bearer") && h[6] == ' ',
                "an accepted header starts with \"Bearer \"");
  fuzz::Require(auth::ValidateToken(h.substr(7), expected), "an accepted header carries the token");
  return 0;
}

std::vector<std::string> bellwick::fuzz::Seeds() {
  return {
      Fields({"s3cret", "Bearer s3cret"}),
      Fields({"s3cret", "bearer   s3cret "}),
      Fields({"s3cret", "Bearer\ts3cret"}),
      Fields({"s3cret", "Basic s3cret"}),
      Fields({" ", "Bearer  "}),
      Fields({"tok", "BEARER tok2"}),
  };
}
