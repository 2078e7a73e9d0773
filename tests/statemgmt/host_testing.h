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
#include <optional>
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

  // Stateful stand-ins: short scripts that keep what the real tool would
  // keep in a state directory of their own, so that a module reads back what
  // it wrote.

  // `crontab -l -u USER` prints USER's crontab ("no crontab for USER" and
  // exit 1 when there is none); `crontab -u USER -` installs standard input.
  void AddCrontab() {
    const std::string d = state("crontabs");
    AddScript("crontab",
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "if [ \"$1\" = -l ] && [ \"$2\" = -u ] && [ $# -eq 3 ]; then\n"
              "  [ -f \"$d/$3\" ] || { echo \"no crontab for $3\" >&2; exit 1; }\n"
              "  exec /bin/cat \"$d/$3\"\n"
              "fi\n"
              "if [ \"$1\" = -u ] && [ \"$3\" = - ] && [ $# -eq 3 ]; then\n"
              "  /bin/cat > \"$d/.$2.new\" && exec /bin/mv \"$d/.$2.new\" \"$d/$2\"\n"
              "fi\n"
              "echo \"crontab: usage error\" >&2\n"
              "exit 1\n");
  }
  // USER's crontab as the stand-in keeps it; unset when there is none.
  std::optional<std::string> Crontab(const std::string& user) const {
    const std::string p = state("crontabs") + "/" + user;
    if (!std::filesystem::exists(p)) return std::nullopt;
    return ReadAll(p);
  }
  void SetCrontab(const std::string& user, const std::string& text) {
    WriteAll(state("crontabs") + "/" + user, text);
  }

  // `at -q Q TIME` queues standard input as a job ("job N at TIME" on
  // standard error), `at -l` lists "N<TAB>TIME Q root", `at -c N` prints a
  // job's script and `at -r N` removes it.
  void AddAtQueue() {
    const std::string d = state("atq");
    AddScript("at",
              "#!/bin/sh\n"
              "d='" + d + "'\n"
              "case \"$1\" in\n"
              "  -l) for m in \"$d\"/*.meta; do [ -f \"$m\" ] || continue; "
              "n=$(/usr/bin/basename \"$m\" .meta); printf '%s\\t%s\\n' \"$n\" \"$(/bin/cat \"$m\")\"; "
              "done; exit 0;;\n"
              "  -c) [ -f \"$d/$2.job\" ] || { echo \"Cannot find jobid $2\" >&2; exit 1; }; "
              "exec /bin/cat \"$d/$2.job\";;\n"
              "  -r) [ -f \"$d/$2.job\" ] || { echo \"Cannot find jobid $2\" >&2; exit 1; }; "
              "exec /bin/rm -f \"$d/$2.job\" \"$d/$2.meta\";;\n"
              "  -q) q=$2; shift 2;;\n"
              "  *) q=a;;\n"
              "esac\n"
              "n=$(( $(/bin/cat \"$d/next\" 2>/dev/null || echo 0) + 1 ))\n"
              "echo $n > \"$d/next\"\n"
              "/bin/cat > \"$d/$n.job\"\n"
              "echo \"$* $q root\" > \"$d/$n.meta\"\n"
              "echo \"warning: commands will be executed using /bin/sh\" >&2\n"
              "echo \"job $n at $*\" >&2\n");
  }
  // The scripts the at stand-in holds, by job number.
  std::map<int, std::string> AtJobs() const {
    std::map<int, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(state("atq"))) {
      if (e.path().extension() == ".job") out[std::stoi(e.path().stem())] = ReadAll(e.path());
    }
    return out;
  }

  // `systemctl show UNIT -p LoadState -p ActiveState -p UnitFileState`
  // answers "loaded" while unitDir/UNIT exists ("not-found" otherwise) and
  // the unit's states; `enable --now`, `disable --now` and `daemon-reload`
  // change and keep them.
  void AddSystemctl(const std::string& unitDir) {
    const std::string d = state("units");
    AddScript("systemctl",
              "#!/bin/sh\n"
              "d='" + d + "'\nu='" + unitDir + "'\n"
              "case \"$1\" in\n"
              "  daemon-reload) exit 0;;\n"
              "  show) if [ -f \"$u/$2\" ]; then echo LoadState=loaded; else echo "
              "LoadState=not-found; fi\n"
              "    if [ -f \"$d/$2.active\" ]; then echo ActiveState=active; else echo "
              "ActiveState=inactive; fi\n"
              "    if [ ! -f \"$u/$2\" ]; then echo UnitFileState=; elif [ -f \"$d/$2.enabled\" ]; "
              "then echo UnitFileState=enabled; else echo UnitFileState=disabled; fi; exit 0;;\n"
              "  enable) [ -f \"$u/$3\" ] || { echo \"Failed to enable unit: Unit file $3 does not "
              "exist.\" >&2; exit 1; }; : > \"$d/$3.enabled\"; : > \"$d/$3.active\";;\n"
              "  disable) /bin/rm -f \"$d/$3.enabled\" \"$d/$3.active\";;\n"
              "  *) echo \"systemctl: unknown command $1\" >&2; exit 1;;\n"
              "esac\n");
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
  std::string state(const std::string& sub) const {
    std::string d = dir_ / ("state/" + sub);
    std::filesystem::create_directories(d);
    return d;
  }
  Dir dir_;
};

// The calls of a stand-in tool, each as its arguments joined by spaces.
inline std::vector<std::string> CallLines(const StandinTools& tools, const std::string& tool) {
  std::vector<std::string> out;
  for (const auto& c : tools.Calls(tool)) {
    std::string line;
    for (const auto& a : c.args) line += (line.empty() ? "" : " ") + a;
    out.push_back(line);
  }
  return out;
}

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
