#pragma once

// Stateful stand-ins of pip, pip3, npm and gem that print each tool's own
// answer shapes and keep what is installed in a state directory; every call
// is logged as one line of its arguments. Nothing is ever installed.

#include <string>

#include "statemgmt/host_testing.h"

namespace qmhub::statemgmt::testing {

class LangTools {
 public:
  explicit LangTools(const TempDir& state) : d_(state.path()) {}

  void AddPip(const std::string& as = "pip") {
    tools_.AddScript(as,
                     "#!/bin/sh\nd='" + d_ + "/pip'\n/bin/mkdir -p \"$d\"\necho \"$*\" >> '" + d_ +
                         "/" + as + ".log'\n"
                         "case \"$1\" in\n"
                         "  show) [ -f \"$d/$2\" ] || { echo \"WARNING: Package(s) not found: $2\" >&2; exit 1; }\n"
                         "    printf 'Name: %s\\nVersion: %s\\nSummary: a package\\nLocation: /usr/lib\\n' \"$2\" \"$(/bin/cat \"$d/$2\")\";;\n"
                         "  install) n=${2%%==*}; v=${2#*==}; [ \"$v\" = \"$2\" ] && v=9.9.9\n"
                         "    echo \"$v\" > \"$d/$n\"; echo \"Successfully installed $n-$v\";;\n"
                         "  uninstall) /bin/rm -f \"$d/$3\"; echo \"Successfully uninstalled $3\";;\n"
                         "  *) echo \"ERROR: unknown command\" >&2; exit 1;;\n"
                         "esac\n");
  }
  void AddNpm() {
    tools_.AddScript("npm",
                     "#!/bin/sh\nd='" + d_ + "/npm'\n/bin/mkdir -p \"$d\"\necho \"$*\" >> '" + d_ +
                         "/npm.log'\n"
                         "case \"$1\" in\n"
                         "  list) if [ -f \"$d/$3\" ]; then printf '{\\n  \"name\": \"lib\",\\n  \"dependencies\": {\\n    \"%s\": {\\n      \"version\": \"%s\"\\n    }\\n  }\\n}\\n' \"$3\" \"$(/bin/cat \"$d/$3\")\"; exit 0; fi\n"
                         "    printf '{\\n  \"name\": \"lib\"\\n}\\n'; exit 1;;\n"
                         "  install) n=${3%@*}; v=${3##*@}; [ \"$n\" = \"\" ] && { n=$3; v=9.9.9; }; [ \"$v\" = \"$3\" ] && v=9.9.9\n"
                         "    echo \"$v\" > \"$d/$n\"; echo \"added 1 package in 1s\";;\n"
                         "  uninstall) /bin/rm -f \"$d/$3\"; echo \"removed 1 package in 1s\";;\n"
                         "esac\n");
  }
  void AddGem() {
    tools_.AddScript("gem",
                     "#!/bin/sh\nd='" + d_ + "/gem'\n/bin/mkdir -p \"$d\"\necho \"$*\" >> '" + d_ +
                         "/gem.log'\n"
                         "case \"$1\" in\n"
                         "  list) printf '\\n*** LOCAL GEMS ***\\n\\n'; [ -f \"$d/$3\" ] && printf '%s (%s)\\n' \"$3\" \"$(/bin/cat \"$d/$3\")\"; exit 0;;\n"
                         "  install) v=9.9.9; [ \"$3\" = -v ] && v=$4; echo \"$v\" > \"$d/$2\"; echo \"1 gem installed\";;\n"
                         "  uninstall) /bin/rm -f \"$d/$3\"; echo \"Successfully uninstalled $3\";;\n"
                         "esac\n");
  }
  // A package as the stand-in keeps it; for gem, the text inside the
  // parentheses of its listing.
  void Set(const std::string& manager, const std::string& name, const std::string& version) {
    WriteAll(d_ + "/" + manager + "/" + name, version + "\n");
  }
  std::string Log(const std::string& tool) const { return ReadAll(d_ + "/" + tool + ".log"); }
  std::string bin() const { return tools_.bin(); }
  const StandinTools& tools() const { return tools_; }
  // A tool that prints the given text and exits with the code.
  void AddRaw(const std::string& name, const std::string& out, int code) {
    WriteAll(d_ + "/" + name + ".raw", out);
    tools_.AddScript(name, "#!/bin/sh\n/bin/cat '" + d_ + "/" + name + ".raw'\nexit " +
                               std::to_string(code) + "\n");
  }

 private:
  std::string d_;
  StandinTools tools_;
};

}  // namespace qmhub::statemgmt::testing
