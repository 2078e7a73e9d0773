#pragma once

// Driving modules without touching the machine: a temporary root (with its
// own /etc/passwd and /etc/group), stand-in tools generated into a
// temporary PATH that record how they were called and answer with canned
// output, and a snapshot of a tree to show that a step left it alone.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kit/proc_testing.h"
#include "statemgmt/modules/host/host.h"

namespace qmhub::statemgmt::testing {

using qmhub::testing::TempDir;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// NUL-separated fields of a recording.
inline std::vector<std::string> SplitNul(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t p = s.find('\0', start);
    if (p == std::string::npos) p = s.size();
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
  return out;
}

struct ToolCall {
  std::vector<std::string> args;
  // "KEY=value" entries the tool saw.
  std::vector<std::string> env;
  std::string stdin_data;

  std::string Env(const std::string& key) const {
    for (const auto& e : env) {
      if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
    }
    return {};
  }
};

struct ToolAnswer {
  std::string out{};
  std::string err{};
  int exit_code = 0;
};

// Stand-in tools in a directory of their own, to be the host's PATH.
class StandinTools {
 public:
  StandinTools() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(log());
  }
  std::string bin() const { return dir_ / "bin"; }

  // A tool that records each call and answers as told.
  void Add(const std::string& name, const ToolAnswer& answer = {}) {
    WriteAll(dir_ / ("answers/" + name + ".out"), answer.out);
    WriteAll(dir_ / ("answers/" + name + ".err"), answer.err);
    std::string calls = log() + "/" + name;
    std::string script =
        "#!/bin/sh\n"
        "d='" + calls + "'\n"
        "/bin/mkdir -p \"$d\"\n"
        "n=$(/bin/ls \"$d\" | /usr/bin/wc -l)\n"
        "c=\"$d/$(printf %06d \"$n\")\"\n"
        "/bin/mkdir \"$c\"\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$c/args\"\n"
        "/usr/bin/env -0 > \"$c/env\"\n"
        "/bin/cat > \"$c/stdin\"\n"
        "/bin/cat '" + (dir_ / ("answers/" + name + ".out")) + "'\n"
        "/bin/cat '" + (dir_ / ("answers/" + name + ".err")) + "' >&2\n"
        "exit " + std::to_string(answer.exit_code) + "\n";
    AddScript(name, script);
  }

  // A tool with a script of its own (the shell text as given).
  void AddScript(const std::string& name, const std::string& script) {
    std::string path = bin() + "/" + name;
    WriteAll(path, script);
    ::chmod(path.c_str(), 0755);
  }

  // The calls of a tool, in order.
  std::vector<ToolCall> Calls(const std::string& name) const {
    std::vector<ToolCall> out;
    std::string d = log() + "/" + name;
    if (!std::filesystem::exists(d)) return out;
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(d)) dirs.push_back(e.path());
    std::sort(dirs.begin(), dirs.end());
    for (const auto& c : dirs) {
      ToolCall call;
      call.args = SplitNul(ReadAll(c + "/args"));
      call.env = SplitNul(ReadAll(c + "/env"));
      call.stdin_data = ReadAll(c + "/stdin");
      out.push_back(std::move(call));
    }
    return out;
  }

 private:
  struct Dir {
    TempDir tmp;
    std::string operator/(const std::string& n) const { return tmp / n; }
  };
  std::string log() const { return dir_ / "calls"; }
  Dir dir_;
};

// A temporary root with the account files the test host reads.
class TempRoot {
 public:
  TempRoot() {
    WriteAll(path("/etc/passwd"),
             "root:x:0:0:root:/root:/bin/sh\n"
             "app:x:1000:1000::/home/app:/bin/sh\n"
             "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\n");
    WriteAll(path("/etc/group"), "root:x:0:\napp:x:1000:\nstaff:x:50:app\nnogroup:x:65534:\n");
  }
  const std::string& root() const { return dir_.path(); }
  std::string path(const std::string& fixed) const { return dir_.path() + fixed; }

  // A host over this root; tools from `tools` when given.
  std::shared_ptr<host::Host> Host(const StandinTools* tools = nullptr) const {
    auto h = host::RootedHost(root());
    if (tools != nullptr) h->path = tools->bin();
    return h;
  }

 private:
  TempDir dir_;
};

// Type, mode, owner and content (or link target) of every path under a
// directory, the directory itself included.
inline std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  auto one = [&](const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_uid << ":" << st.st_gid << " ";
    if (S_ISLNK(st.st_mode)) {
      s << "-> " << std::filesystem::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      s << ReadAll(p);
    }
    out[p] = s.str();
  };
  one(root);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    one(it->path().string());
  }
  return out;
}

}  // namespace qmhub::statemgmt::testing
