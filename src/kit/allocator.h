#pragma once

namespace qmhub {

// Sets the process's allocator for a server of many threads: one arena per
// core, free memory kept at an arena's top up to 4 MiB, blocks from 4 MiB
// up mapped on their own. Left alone when the environment already chose the
// allocator's settings (MALLOC_ARENA_MAX, MALLOC_TRIM_THRESHOLD_,
// MALLOC_MMAP_THRESHOLD_ or glibc.malloc tunables). Call once, early, before
// threads start; later calls do nothing.
void TuneAllocator();

}  // namespace qmhub
