// Whether a word is one of a fixed list (the action tables of the guards).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace bellwick::pbws::internal {

template <size_t N>
bool OneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace bellwick::pbws::internal
