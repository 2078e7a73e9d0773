#pragma once

// Collectors of process-wide figures, read fresh at every gather.
//
// The process collector gives the standard process series from /proc/self:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes, process_start_time_seconds,
// process_network_receive_bytes_total and
// process_network_transmit_bytes_total. A figure that cannot be read is left
// out of that gather.
//
// The runtime collector gives what this runtime has in place of a managed
// heap: the number of threads and the C allocator's figures (cxx_threads,
// cxx_malloc_*).

#include <memory>
#include <string>

#include "metrics/exposition.h"

namespace qmhub::metrics {

// pid_dir is the /proc directory of the process to read; stat_file the
// system's stat file, which holds the boot time.
std::shared_ptr<Collector> NewProcessCollector(std::string pid_dir = "/proc/self",
                                               std::string stat_file = "/proc/stat");
std::shared_ptr<Collector> NewRuntimeCollector();

}  // namespace qmhub::metrics
