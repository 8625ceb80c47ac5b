// Masking keys for the frames a WebSocket client sends.
//
//   unsigned char keys[4 * n];
//   net::internal::FillMaskKeys(keys, sizeof(keys));   // 4 bytes per frame
//
// The bytes come from OpenSSL's CSPRNG through a block of its output kept per
// thread (4 KiB at a time), so a batch of frames does not pay for a generator
// call of its own. A child made by fork() draws a fresh block before it hands
// out a key, so parent and child never send the same keys.
#pragma once

#include <cstddef>

namespace bellwick::net::internal {

void FillMaskKeys(unsigned char* out, size_t n);

}  // namespace bellwick::net::internal
