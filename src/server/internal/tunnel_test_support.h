// The tunnel every rewrite and proxy test uses: slug "s1" in front of an
// application served at http://127.0.0.1:3000/app/.
#pragma once

#include <string_view>

namespace bellwick::server::tunnel_fixture {

inline constexpr std::string_view kSlug = "s1";
inline constexpr std::string_view kTarget = "http://127.0.0.1:3000/app/";

}  // namespace bellwick::server::tunnel_fixture
