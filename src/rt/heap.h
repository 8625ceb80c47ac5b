// Giving freed heap memory back to the system. The C library's allocator
// keeps what a program frees in its arenas for later use; after a burst
// (thousands of connections gone, retention windows emptied) a long-running
// server would otherwise keep its peak resident size for good.
//
//   // Every minute, on the blocking pool: trim when more than 32 MiB lie free.
//   rt::Spawn(ex, rt::TrimHeapEvery(ctx, std::chrono::seconds(60), 32 << 20), "heap trimmer");
//
// On other C libraries the heap is read as empty and nothing is trimmed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>

#include "rt/context.h"
#include "rt/timer.h"

namespace bellwick::rt {

// Bytes the allocator holds free (not handed out, not yet returned).
size_t HeapBytesHeldFree();
// Bytes the program holds allocated: under AddressSanitizer its allocator's
// count (which leaves the quarantine out), otherwise the C library's (0
// elsewhere). For tests and benchmarks that measure what a piece of work holds.
size_t HeapBytesInUse();
// Returns the free pages of every arena to the system.
void TrimHeap();

// The policy, with its two operations given (for tests): every `period`
// until `ctx` ends, `heldFree` is asked on the blocking pool and, when it
// answers more than `minFree`, `trim` runs there too.
struct HeapTrimmer {
  std::function<size_t()> heldFree = HeapBytesHeldFree;
  std::function<void()> trim = TrimHeap;
};
boost::asio::awaitable<void> TrimHeapEvery(ContextPtr ctx, Clock::duration period, size_t minFree,
                                           HeapTrimmer ops = {});

}  // namespace bellwick::rt
