#include "kit/allocator.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qmhub {

// Every stream has a delivery thread of its own, and the allocator gives
// each thread an arena of its own (up to eight per core), which keeps what
// the thread freed. And by default an arena gives back the free memory at
// its top as soon as 128 KiB of it gather there, and takes it again on the
// next large event: each time the whole process stops for the page tables
// to be made the same on every core, which with a few hundred threads is
// what slowed publishing while streams were open. So: one arena per core,
// the top given back only past 4 MiB (blocks from 4 MiB up are mapped on
// their own), and what ended streams freed handed back by the stream
// watch of the event service. Unless whoever started the process chose the allocator's
// settings.
void TuneAllocator() {
#ifdef __GLIBC__
  static std::once_flag once;
  std::call_once(once, [] {
    for (const char* v : {"MALLOC_ARENA_MAX", "MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_"}) {
      if (std::getenv(v) != nullptr) return;
    }
    if (const char* t = std::getenv("GLIBC_TUNABLES");
        t != nullptr && std::string_view(t).find("glibc.malloc.") != std::string_view::npos) {
      return;
    }
    constexpr int kArenaTop = 4 << 20;
    const unsigned cores = std::thread::hardware_concurrency();
    ::mallopt(M_ARENA_MAX, static_cast<int>(cores < 2 ? 2 : cores));
    ::mallopt(M_TRIM_THRESHOLD, kArenaTop);
    ::mallopt(M_MMAP_THRESHOLD, kArenaTop);
  });
#endif
}


}  // namespace qmhub
