/*
 * Answers the /debug/pprof/ requests of the profiling listener. AddRoutes binds the patterns to
 * plain functions that read the request and fill the response, and index picks up the names
 * without a pattern of their own, among them the heap profile. A CPU profile travels through a
 * temporary file, while heap samples, symbols and the command line are gathered in memory. The
 * state shared between requests is the flag that admits one CPU profile at a time and the
 * allocator entry point, looked up once.
 */
#include "profiling/handlers.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kit/files.h"
#include "kit/text.h"

namespace qmhub::profiling::detail {

namespace {

constexpr int kNotImplemented = 501;

// The CPU profiler is process-wide: one profile at a time.
std::atomic<bool> g_cpu_busy{false};

// The subject passed in must bring its own verb: "execution traces are" becomes "profiling:
// execution traces are not available in this runtime".
void notAvailable(http::Response& res, std::string_view what) {
  res.Error(kNotImplemented, "profiling: " + std::string(what) + " not available in this runtime");
}

// Reads to end of file instead of asking for the size first, because files under /proc report a
// size of 0. A file that cannot be opened gives an empty string, which cpuProfile turns into its
// 500 answer.
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void cmdline(http::Request&, http::Response& res) {
  std::string cl = readAll("/proc/self/cmdline");
  // The kernel ends each argument with a NUL, so only the final one is dropped and the separators
  // stay: "a\0b\0" is sent as "a\0b".
  if (!cl.empty() && cl.back() == '\0') cl.pop_back();
  res.SetBody(std::move(cl), "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

// Blocks its serving thread for the whole sampling period. The steps depend on their order: claim
// the flag, create the file, start the profiler, wait, stop, read the file back.
void cpuProfile(http::Request& req, http::Response& res) {
  int64_t seconds = 30;
  // A missing or empty value keeps the 30 seconds; "0", "-5" and "abc" get a 400 before the flag
  // is touched.
  if (std::string s = req.Query("seconds"); !s.empty()) {
    auto v = ParseInt(s, 10);
    if (!v || *v <= 0) {
      res.Error(400, "profiling: seconds must be a positive integer");
      return;
    }
    seconds = *v;
  }
  bool expected = false;
  // Test and claim are one atomic step, so of two simultaneous requests exactly one goes on and
  // the other gets the 500.
  if (!g_cpu_busy.compare_exchange_strong(expected, true)) {
    res.Error(500, "profiling: could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // Frees the flag on every return below. It is declared before the file's guard and so destroyed
  // after it: the file is deleted before another profile can begin.
  struct Release {
    ~Release() { g_cpu_busy.store(false); }
  } release;

  // Must be a writable array, since mkstemp replaces the X characters in place; the guard, the
  // profiler and readAll then use the resulting name.
  char path[] = "/tmp/qmhub-cpu-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) {
    res.Error(500, "profiling: could not create the profile file");
    return;
  }
  // Only the unique name is needed from here on, because ProfilerStart opens the path itself.
  close(fd);
  struct Remove {
    const char* p;
    ~Remove() { std::remove(p); }
  } remove{path};
  // Zero means failure. The flag covers this handler only, so a profile started elsewhere in the
  // process is caught here.
  if (ProfilerStart(path) == 0) {
    res.Error(500, "profiling: could not enable CPU profiling: cpu profiling already in use");
    return;
  }
  // Ends early when the listener's shutdown deadline passes.
  req.context.WaitFor(std::chrono::seconds(seconds));
  // Has to come before the read, as stopping is what flushes the remaining samples to the file.
  ProfilerStop();
  std::string data = readAll(path);
  if (data.empty()) {
    res.Error(500, "profiling: the CPU profile came out empty");
    return;
  }
  res.SetBody(std::move(data), "application/octet-stream");
  res.headers.Set("Content-Disposition", "attachment; filename=\"profile\"");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

// The allocator's extension object when the process runs on tcmalloc (found
// at run time, so the server does not have to link it). Calls into it are
// kept out of the sanitizer's dynamic type checks, which would need the
// class's type information from the allocator library at link time.
#if defined(__GNUC__)
#define QMHUB_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define QMHUB_NO_VPTR_CHECK
#endif

QMHUB_NO_VPTR_CHECK MallocExtension* tcmalloc() {
  using InstanceFn = MallocExtension* (*)();
  // The look-up runs on the first call only, and its outcome is kept, a null one included. The
  // string is the mangled form of MallocExtension::instance() and must match it exactly.
  static InstanceFn fn =
      reinterpret_cast<InstanceFn>(dlsym(RTLD_DEFAULT, "_ZN15MallocExtension8instanceEv"));
  if (fn == nullptr) return nullptr;
  // Only tcmalloc proper exports its own numeric properties.
  MallocExtension* ext = fn();
  size_t v = 0;
  if (ext == nullptr || !ext->GetNumericProperty("generic.current_allocated_bytes", &v)) {
    return nullptr;
  }
  return ext;
}

QMHUB_NO_VPTR_CHECK void heapProfile(http::Request&, http::Response& res) {
  MallocExtension* ext = tcmalloc();
  if (ext == nullptr) {
    res.Error(kNotImplemented,
              "profiling: heap profiles need the tcmalloc allocator, which this process does not "
              "use");
    return;
  }
  std::string sample;
  ext->GetHeapSample(&sample);
  res.SetBody(std::move(sample), "application/octet-stream");
  res.headers.Set("Content-Disposition", "attachment; filename=\"heap\"");
}

// Gives the name of the symbol dladdr finds for the address, or an empty string when the address
// lies in no loaded object or has no matching symbol there. Names that do not demangle, such as
// those of C functions, are returned raw.
std::string symbolize(uintptr_t addr) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
  std::string out = (status == 0 && dem != nullptr) ? dem : info.dli_sname;
  // __cxa_demangle allocates its result with malloc, so it is copied into the string first and
  // then freed; after a failure the pointer is null and free does nothing.
  std::free(dem);
  return out;
}

void symbol(http::Request& req, http::Response& res) {
  std::string input;
  if (req.method == "POST") {
    input = req.body;
  } else {
    // The query is cut from the target unparsed, since form decoding would turn the '+' separators
    // into spaces.
    size_t q = req.target.find('?');
    if (q != std::string::npos) input = req.target.substr(q + 1);
  }
  // Written even when no address was given; it is a fixed sign that look-ups work, not a count of
  // the lines that follow.
  std::string out = "num_symbols: 1\n";
  size_t i = 0;
  while (i < input.size()) {
    size_t end = input.find('+', i);
    if (end == std::string::npos) end = input.size();
    std::string word = input.substr(i, end - i);
    // Steps past the '+'. With "0x10+0x20" the words start at 0 and 5, then i becomes 10, beyond
    // the length of 9, and the loop ends. Words that do not parse or have no symbol are skipped
    // without an error.
    i = end + 1;
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    auto v = ParseUint(word, 0);
    if (!v) continue;
    std::string name = symbolize(static_cast<uintptr_t>(*v));
    if (name.empty()) continue;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%#llx ", static_cast<unsigned long long>(*v));
    out += buf + name + "\n";
  }
  res.SetBody(std::move(out), "text/plain; charset=utf-8");
  res.headers.Set("X-Content-Type-Options", "nosniff");
}

void trace(http::Request&, http::Response& res) { notAvailable(res, "execution traces are"); }

struct Profile {
  const char* name;
  const char* about;
};
// Rows of the index page only: an entry here adds no route. Each name serves as link text and as a
// relative link, and both strings go into the HTML unescaped.
constexpr Profile kProfiles[] = {
    {"cmdline", "The command line of this process, arguments separated by NUL bytes."},
    {"heap",
     "A sampling of live heap allocations (only when the process runs on the tcmalloc "
     "allocator)."},
    {"profile",
     "CPU profile. Duration in the seconds GET parameter (default 30). Read it with "
     "google-pprof and the server binary."},
    {"symbol", "Looks up the program symbols of the addresses posted in the request."},
};
// Profiles other runtimes offer that have no counterpart here.
constexpr const char* kUnavailable[] = {"allocs", "block", "goroutine", "mutex", "threadcreate"};

// Serves the bare path, where the name is empty, and the {name} pattern. It does not know cmdline,
// profile, symbol or trace and would answer 404 for them, so the router has to prefer their
// literal patterns.
void index(http::Request& req, http::Response& res) {
  std::string name = req.PathValue("name");
  if (name.empty()) {
    std::string html =
        "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/\n<br>\n"
        "<p>Profiles:</p>\n<table>\n";
    for (const auto& p : kProfiles) {
      html += "<tr><td><a href=\"" + std::string(p.name) + "\">" + p.name + "</a></td><td>" +
              p.about + "</td></tr>\n";
    }
    html += "</table>\n</body>\n</html>\n";
    res.SetBody(std::move(html), "text/html; charset=utf-8");
    return;
  }
  if (name == "heap") {
    heapProfile(req, res);
    return;
  }
  for (const char* u : kUnavailable) {
    if (name == u) {
      notAvailable(res, "the " + name + " profile is");
      return;
    }
  }
  res.Error(404, "profiling: unknown profile");
}

}  // namespace

// Stops at the first pattern the router refuses and leaves the earlier ones registered, so a
// caller should discard the router on failure, as Server::Start does.
Status AddRoutes(http::Router& r) {
  struct Route {
    const char* pattern;
    http::Handler h;
  };
  const Route routes[] = {
      {"/debug/pprof/", index},          {"/debug/pprof/{name}", index},
      {"/debug/pprof/cmdline", cmdline}, {"/debug/pprof/profile", cpuProfile},
      {"/debug/pprof/symbol", symbol},   {"/debug/pprof/trace", trace},
  };
  for (const auto& rt : routes) {
    if (auto st = r.Handle(rt.pattern, rt.h); !st) return st;
  }
  return Ok();
}

}  // namespace qmhub::profiling::detail
