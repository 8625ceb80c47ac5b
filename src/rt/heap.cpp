#include "rt/heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "rt/runtime.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace bellwick::rt {

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

size_t HeapBytesHeldFree() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().fordblks;
#else
  return 0;
#endif
}

void TrimHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

boost::asio::awaitable<void> TrimHeapEvery(ContextPtr ctx, Clock::duration period, size_t minFree,
                                           HeapTrimmer ops) {
  // Reading the arenas walks their free lists and trimming touches every
  // free page: both stay off the event loop.
  while (!co_await SleepFor(period, ctx)) {
    co_await Offload([&] {
      if (ops.heldFree() > minFree) ops.trim();
      return 0;
    });
  }
}

}  // namespace bellwick::rt
