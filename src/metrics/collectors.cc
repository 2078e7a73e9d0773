/*
 * Turns figures from Linux /proc files and the C allocator into metric families. Data takes one
 * path: readFile loads a whole file, fields cuts it into words, number converts a word, and single
 * wraps the result as a family with one unlabelled sample. A reading that fails travels as an
 * empty optional up to Collect, which then leaves that family out and goes on with the rest. The
 * collectors cache nothing between calls, so each gather pays for its own file reads and sees
 * current values.
 */
#include "metrics/collectors.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace qmhub::metrics {
namespace {

// Copies until end of file instead of asking for a size first, because /proc files commonly report
// size zero. A file that opens but holds nothing gives an empty string, not nullopt; callers then
// fail to find their field in it.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
  MetricFamily f{std::move(name), std::move(help), type, {}};
  Sample s;
  s.value = value;
  f.samples.push_back(std::move(s));
  return f;
}

// The views point into s, so the text behind it must outlive the result. Runs of separators
// produce no empty fields: " 12  7\n" gives "12" and "7".
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<double> number(std::string_view s) {
  // strtod needs a terminated string, which a view into a larger buffer does not have.
  std::string tmp(s);
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // The whole word must be consumed, so "12kB" is refused instead of read as 12. Empty text needs
  // its own test, because there end equals the expected end as well.
  if (tmp.empty() || end != tmp.c_str() + tmp.size()) return std::nullopt;
  return v;
}

// The soft limit of one line of the limits file; "unlimited" is the largest
// 64-bit value.
std::optional<double> softLimit(std::string_view limits, std::string_view name) {
  size_t pos = 0;
  while (pos < limits.size()) {
    size_t eol = limits.find('\n', pos);
    if (eol == std::string_view::npos) eol = limits.size();
    std::string_view line = limits.substr(pos, eol - pos);
    // After a last line without a newline this goes past the size, which ends the loop.
    pos = eol + 1;
    if (!line.starts_with(name)) continue;
    // The limit's name contains blanks itself, so it is cut off by length before splitting. "Max
    // open files  1024  4096  files" leaves "1024", "4096" and "files", and the first is the soft
    // limit.
    auto f = fields(line.substr(name.size()));
    if (f.empty()) return std::nullopt;
    // The conversion to double rounds 2^64 - 1 up to 2^64.
    if (f[0] == "unlimited") return static_cast<double>(std::numeric_limits<uint64_t>::max());
    return number(f[0]);
  }
  return std::nullopt;
}

// Its fields are const paths, so gathers running at the same time share nothing that changes and
// need no lock here.
class ProcessCollector final : public Collector {
 public:
  ProcessCollector(std::string pid_dir, std::string stat_file)
      : pid_dir_(std::move(pid_dir)), stat_file_(std::move(stat_file)) {}

  // These must match the names given to single in Collect. The list is fixed even when a figure
  // cannot be read, so the registry holds each name for this collector from registration on.
  std::vector<std::string> Names() const override {
    return {"process_cpu_seconds_total",
            "process_open_fds",
            "process_max_fds",
            "process_virtual_memory_bytes",
            "process_virtual_memory_max_bytes",
            "process_resident_memory_bytes",
            "process_start_time_seconds",
            "process_network_receive_bytes_total",
            "process_network_transmit_bytes_total"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    // sysconf reports failure as -1, hence the tests for a positive value below. Holding doubles
    // also keeps fractions: 150 ticks at 100 per second are 1.5 seconds.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    if (auto stat = readFile(pid_dir_ + "/stat")) {
      // The command name in parentheses may hold blanks and parentheses of
      // its own; the fields start after the last ')'. Counted from the
      // state (field 3 of the file): utime 14, stime 15, starttime 22,
      // vsize 23, rss 24.
      size_t close = stat->rfind(')');
      if (close != std::string::npos) {
        auto f = fields(std::string_view(*stat).substr(close + 1));
        // Takes a field by its number in the file, which must be at least 3. The state is f[0], so
        // utime, field 14, is f[11]. A line too short for the field gives nullopt, which drops
        // only the figures that depend on it.
        auto at = [&](size_t field) -> std::optional<double> {
          size_t idx = field - 3;
          if (idx >= f.size()) return std::nullopt;
          return number(f[idx]);
        };
        auto utime = at(14), stime = at(15), start = at(22), vsize = at(23), rss = at(24);
        if (utime && stime && ticks > 0)
          out.push_back(single("process_cpu_seconds_total",
                               "User and system CPU time used by the process, in seconds.",
                               MetricType::kCounter, (*utime + *stime) / ticks));
        if (vsize)
          out.push_back(single("process_virtual_memory_bytes",
                               "Size of the process's virtual address space, in bytes.",
                               MetricType::kGauge, *vsize));
        // The file counts resident memory in pages, unlike vsize, which is already in bytes: 250
        // pages of 4096 bytes give 1024000.
        if (rss && page > 0)
          out.push_back(single("process_resident_memory_bytes",
                               "Memory of the process held in RAM, in bytes.", MetricType::kGauge,
                               *rss * page));
        // The start time is in ticks since boot, so it needs the boot time to become a date. With
        // boot at 1000 and 500 ticks at 100 per second, the result is 1005.
        if (auto boot = bootTime(); start && boot && ticks > 0)
          out.push_back(single("process_start_time_seconds",
                               "When the process started, in seconds since the Unix epoch.",
                               MetricType::kGauge, *boot + *start / ticks));
      }
    }
    if (auto fds = openFds())
      out.push_back(single("process_open_fds", "Open file descriptors of the process.",
                           MetricType::kGauge, *fds));
    if (auto limits = readFile(pid_dir_ + "/limits")) {
      if (auto v = softLimit(*limits, "Max open files"))
        out.push_back(single("process_max_fds", "Most file descriptors the process may open.",
                             MetricType::kGauge, *v));
      if (auto v = softLimit(*limits, "Max address space"))
        out.push_back(single("process_virtual_memory_max_bytes",
                             "Largest virtual address space the process may have, in bytes.",
                             MetricType::kGauge, *v));
    }
    if (auto dev = readFile(pid_dir_ + "/net/dev")) {
      // The sums run over all interfaces that parse, loopback included.
      double rx = 0, tx = 0;
      bool any = false;
      std::string_view rest(*dev);
      while (!rest.empty()) {
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        // A last line without a newline has eol at npos; rest must then become empty or the loop
        // would not end.
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        // "  eth0: rx_bytes rx_packets ... (8 receive fields) tx_bytes ..."
        size_t colon = line.find(':');
        // The heading lines of the table have no colon and drop out here.
        if (colon == std::string_view::npos) continue;
        // Splitting after the colon matters because the first number may follow it without a
        // blank, as in "eth0:123".
        auto f = fields(line.substr(colon + 1));
        if (f.size() < 9) continue;
        auto r = number(f[0]), t = number(f[8]);
        if (!r || !t) continue;
        rx += *r;
        tx += *t;
        any = true;
      }
      // Tells interfaces with no traffic, which report 0, from a table without one readable line,
      // which reports nothing.
      if (any) {
        out.push_back(single("process_network_receive_bytes_total",
                             "Bytes received over the network in the process's namespace.",
                             MetricType::kCounter, rx));
        out.push_back(single("process_network_transmit_bytes_total",
                             "Bytes sent over the network in the process's namespace.",
                             MetricType::kCounter, tx));
      }
    }
  }

 private:
  std::optional<double> bootTime() const {
    auto stat = readFile(stat_file_);
    if (!stat) return std::nullopt;
    size_t pos = stat->find("btime ");
    // The match must begin a line, so that the same letters at the end of a longer key are not
    // taken for it.
    if (pos == std::string::npos || (pos > 0 && (*stat)[pos - 1] != '\n')) return std::nullopt;
    // Skips the six characters of "btime ". The 32-character window may run into the next line,
    // but a newline separates fields, so f[0] still ends with the number.
    auto f = fields(std::string_view(*stat).substr(pos + 6, 32));
    if (f.empty()) return std::nullopt;
    return number(f[0]);
  }

  // Counts directory entries, one per descriptor. A directory that cannot be opened gives nullopt,
  // so it is not mistaken for a count of zero.
  std::optional<double> openFds() const {
    DIR* dir = opendir((pid_dir_ + "/fd").c_str());
    if (dir == nullptr) return std::nullopt;
    double n = 0;
    while (dirent* e = readdir(dir)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") ++n;
    }
    closedir(dir);
    return n;
  }

  const std::string pid_dir_;
  const std::string stat_file_;
};

// Reads the calling process throughout, whereas ProcessCollector can be pointed at another
// directory.
class RuntimeCollector final : public Collector {
 public:
  std::vector<std::string> Names() const override {
    return {"cxx_threads",
            "cxx_malloc_arena_bytes",
            "cxx_malloc_mmap_bytes",
            "cxx_malloc_mmap_regions",
            "cxx_malloc_allocated_bytes",
            "cxx_malloc_free_bytes",
            "cxx_malloc_releasable_bytes"};
  }

  void Collect(std::vector<MetricFamily>& out) const override {
    if (auto status = readFile("/proc/self/status")) {
      // The leading newline ties the match to the start of a line; together with "Threads:" it
      // makes the nine characters skipped below.
      size_t pos = status->find("\nThreads:");
      if (pos != std::string::npos) {
        auto f = fields(std::string_view(*status).substr(pos + 9, 32));
        if (!f.empty())
          if (auto v = number(f[0]))
            out.push_back(single("cxx_threads", "Threads of the process.", MetricType::kGauge, *v));
      }
    }
    // The struct keyword is required because a function of the same name hides the type. One call
    // fills all the figures below. Its fields are size_t, where the older mallinfo has int fields
    // that wrap on large heaps.
    struct mallinfo2 mi = ::mallinfo2();
    auto g = [&](const char* name, const char* help, size_t v) {
      out.push_back(single(name, help, MetricType::kGauge, static_cast<double>(v)));
    };
    g("cxx_malloc_arena_bytes", "Bytes the allocator obtained from the system outside mmap.",
      mi.arena);
    g("cxx_malloc_mmap_bytes", "Bytes in blocks the allocator mapped with mmap.", mi.hblkhd);
    g("cxx_malloc_mmap_regions", "Blocks the allocator mapped with mmap.", mi.hblks);
    g("cxx_malloc_allocated_bytes", "Bytes in allocated chunks outside mmap.", mi.uordblks);
    g("cxx_malloc_free_bytes", "Bytes in free chunks the allocator keeps.", mi.fordblks);
    g("cxx_malloc_releasable_bytes",
      "Bytes at the top of the heap the allocator could give back to the system.", mi.keepcost);
  }
};

}  // namespace

// Opens nothing yet: a wrong path shows up as absent families at gather time, not as an error
// here.
std::shared_ptr<Collector> NewProcessCollector(std::string pid_dir, std::string stat_file) {
  return std::make_shared<ProcessCollector>(std::move(pid_dir), std::move(stat_file));
}

std::shared_ptr<Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

}  // namespace qmhub::metrics
