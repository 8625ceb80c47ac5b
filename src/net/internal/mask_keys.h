// Masking keys for the frames a WebSocket client sends, and the masking.
//
//   unsigned char keys[4 * n];
//   net::internal::FillMaskKeys(keys, sizeof(keys));   // 4 bytes per frame
//   net::internal::MaskInto(out, payload, keys);        // out[i] = payload[i] ^ key[i % 4]
//
// The bytes come from OpenSSL's CSPRNG through a block of its output kept per
// thread (4 KiB at a time), so a batch of frames does not pay for a generator
// call of its own. A child made by fork() draws a fresh block before it hands
// out a key, so parent and child never send the same keys.
#pragma once

#include <cstddef>
#include <string_view>

namespace bellwick::net::internal {

void FillMaskKeys(unsigned char* out, size_t n);

// Writes `data` masked with the 4-byte `key` to `out` (data.size() bytes;
// `out` may be `data` itself). Eight bytes at a time: the key repeats every
// four, so a word holds it twice.
void MaskInto(char* out, std::string_view data, const unsigned char* key);

}  // namespace bellwick::net::internal
