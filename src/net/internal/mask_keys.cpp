#include "net/internal/mask_keys.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>

namespace bellwick::net::internal {
namespace {

struct keyBlock {
  unsigned char bytes[4096];
  size_t used = sizeof(bytes);  // all handed out: the next call draws a block
};

thread_local keyBlock t_block;

void ForgetBlockInChild() { t_block.used = sizeof(t_block.bytes); }

void Refill(keyBlock& b) {
  if (RAND_bytes(b.bytes, static_cast<int>(sizeof(b.bytes))) != 1) {
    std::random_device rd;
    for (unsigned char& c : b.bytes) c = static_cast<unsigned char>(rd());
  }
  b.used = 0;
}

}  // namespace

void FillMaskKeys(unsigned char* out, size_t n) {
  // The child of a fork() is the forking thread alone: its block is the
  // parent's, so it is dropped there.
  static std::once_flag atFork;
  std::call_once(atFork, [] { pthread_atfork(nullptr, nullptr, &ForgetBlockInChild); });
  keyBlock& b = t_block;
  while (n > 0) {
    if (b.used == sizeof(b.bytes)) Refill(b);
    const size_t take = std::min(n, sizeof(b.bytes) - b.used);
    std::memcpy(out, b.bytes + b.used, take);
    std::memset(b.bytes + b.used, 0, take);  // a key leaves the block once
    b.used += take;
    out += take;
    n -= take;
  }
}

void MaskInto(char* out, std::string_view data, const unsigned char* key) {
  const char* in = data.data();
  const size_t n = data.size();
  unsigned char twice[8];
  std::memcpy(twice, key, 4);
  std::memcpy(twice + 4, key, 4);
  uint64_t word;
  std::memcpy(&word, twice, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= word;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i)
    out[i] = static_cast<char>(in[i] ^ key[i & 3]);  // the tail, in the key's phase
}

}  // namespace bellwick::net::internal
