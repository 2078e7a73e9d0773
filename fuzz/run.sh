#!/usr/bin/env bash
# Fuzzes targets of fuzz/ with AFL++ in persistent mode (the input in shared
# memory, many inputs per process) and reports, per target, executions,
# coverage, corpus, findings and stability.
#   fuzz/run.sh <build-dir> <seconds> <target>...   (no target: every one)
# Settings from the environment:
#   FUZZ_CORES="5 6 7"  cores to run on, one afl-fuzz pinned to each; the
#                       targets are handed out in the order given, the next
#                       one to the first core that is free (default: one
#                       target after another, unpinned)
#   FUZZ_EXECS=n        stop a target after n executions too (AFL's -E)
#   FUZZ_SANITIZE=1     configure the build directory with the address and
#                       undefined-behaviour sanitizers (slower; one such
#                       instance beside plain ones finds what plain ones miss)
#   FUZZ_FINDINGS=dir   findings root (default <build-dir>/findings); two
#                       builds (plain and sanitized) given the same root
#                       share their queues as instances of one campaign
#   FUZZ_INSTANCE=name  the instance's name in it (default: main, or asan)
#   FUZZ_NO_BUILD=1     fuzz what is built (another build may hold the dir)
#   FUZZ_REPORT=1       only print the report of what was run
# Findings stay under <findings>/<target>/<instance>/ (crashes/, hangs/); new
# corpus entries under .../queue/. A finding is reproduced with the sanitizer
# replay build (make fuzz-replay): build-fuzz/fuzz/fuzz_<target> FILE. The
# hangs AFL saves are inputs that took over a second under the fork server's
# clock; re-time each in process with that build before calling it a hang.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?build dir}"; seconds="${2:?seconds}"; shift 2
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++-fast >/dev/null; then
  echo "fuzz: AFL++ is missing (apt-get install afl++)" >&2; exit 2
fi
afl_lib=/usr/lib/afl

# The compiler: AFL++'s GCC plugin. (Its LLVM mode needs a clang whose
# standard library knows std::expected, which Debian's clang 14 lacks with
# libstdc++ 12.) The packaged plugin was built against an earlier revision of
# the same g++ 12.2.0 and refuses the installed one only because the two
# revisions' configure lines differ; the plugin interface is the same. So the
# build directory gets a copy of AFL's library directory whose plugin asks a
# one-function helper instead of GCC's version check, and compiler wrappers
# pointing AFL at that copy.
setup_compiler() {
  local d="$build/afl"
  [ -x "$d/c++" ] && return 0
  command -v patchelf >/dev/null || { echo "fuzz: patchelf is missing (apt-get install patchelf)" >&2; exit 2; }
  mkdir -p "$d"
  cp -a "$afl_lib/." "$d/"
  python3 - "$d/afl-gcc-pass.so" <<'EOF'
import sys
p = sys.argv[1]
d = open(p, 'rb').read()
old, new = b'plugin_default_version_check\0', b'qmhub_afl_plugin_version_ok\0\0'
if d.count(old) != 1:
    sys.exit('fuzz: unexpected AFL GCC plugin')
open(p, 'wb').write(d.replace(old, new))
EOF
  printf 'extern "C" bool qmhub_afl_plugin_version_ok(const void*, const void*) { return true; }\n' \
    >"$d/version_ok.cc"
  g++ -shared -fPIC -O1 "$d/version_ok.cc" -o "$d/libqmhub_afl_version_ok.so"
  patchelf --add-needed libqmhub_afl_version_ok.so "$d/afl-gcc-pass.so"
  patchelf --set-rpath "$d" "$d/afl-gcc-pass.so"
  # AFL_DONT_OPTIMIZE keeps the build's own -O1: AFL's -O3 costs build time.
  for w in cc:afl-gcc-fast c++:afl-g++-fast; do
    printf '#!/bin/sh\nAFL_PATH=%s AFL_QUIET=1 AFL_DONT_OPTIMIZE=1 exec %s "$@"\n' "$d" "${w#*:}" \
      >"$d/${w%%:*}"
    chmod +x "$d/${w%%:*}"
  done
}

if [ ! -f "$build/build.ninja" ]; then
  setup_compiler
  san=OFF; [ -n "${FUZZ_SANITIZE:-}" ] && san=ON
  CC="$build/afl/cc" CXX="$build/afl/c++" cmake -S "$root" -B "$build" -G Ninja \
    -DQMHUB_BUILD_FUZZ=ON -DQMHUB_SANITIZE=$san -DQMHUB_BUILD_TESTS=OFF \
    -DQMHUB_FUZZ_ENGINE="$afl_lib/libAFLDriver.a" >/dev/null
fi
sanitized=$(sed -n 's/^QMHUB_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
if [ -z "${FUZZ_NO_BUILD:-}" ] && [ -z "${FUZZ_REPORT:-}" ]; then
  cmake --build "$build" -j "${FUZZ_JOBS:-3}" --target "${targets[@]/#/fuzz_}" >/dev/null
fi

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1 AFL_FAST_CAL=1 AFL_TESTCACHE_SIZE=50
# The sanitizers' own settings for a run under the engine: abort on a report
# (AFL sees a crash), no leak check at exit of a process that ran thousands
# of inputs (the replay build checks leaks per corpus).
export ASAN_OPTIONS="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:symbolize=0"
# The targets that write files (databases, archives) do so in memory.
[ -z "${TMPDIR:-}" ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
findings="${FUZZ_FINDINGS:-$build/findings}"
instance="${FUZZ_INSTANCE:-main}"
[ "$sanitized" = ON ] && [ -z "${FUZZ_INSTANCE:-}" ] && instance=asan

# The dictionaries of fuzz/dict/ a target's input is made of.
dicts() {
  case "$1" in
    json) echo json ;;
    jsonschema) echo jsonschema ;;
    cel) echo cel ;;
    rego) echo rego json ;;
    template) echo template json ;;
    statefile) echo yaml template ;;
    config | yaml_scalar) echo yaml ;;
    envelope | heartbeat | agent_response | enrolment | command | webhook_subscription | \
      gitops_webhook | rest) echo json ;;
  esac
}

# One target on one core (or none): afl-fuzz's log goes beside its findings.
fuzz_one() {
  local t="$1" core="$2" out in role=-S
  out="$findings/$t"
  mkdir -p "$out"
  # An existing run resumes from its queue.
  in="$root/fuzz/corpus/$t"; [ -d "$out/$instance/queue" ] && in=-
  [ "$instance" = main ] && role=-M
  # A hang is an input that takes over a second; the sanitized instance
  # runs several times slower, so it is given two before AFL calls one a hang.
  local limit=1000
  [ "$sanitized" = ON ] && limit=2000
  local args=(-i "$in" -o "$out" "$role" "$instance" -V "$seconds" -t "$limit" -m none)
  [ -n "${FUZZ_EXECS:-}" ] && args+=(-E "$FUZZ_EXECS")
  local d
  for d in $(dicts "$t"); do args+=(-x "$root/fuzz/dict/$d.dict"); done
  local pin=()
  if [ -n "$core" ]; then pin=(taskset -c "$core"); args+=(-b "$core"); else export AFL_NO_AFFINITY=1; fi
  "${pin[@]}" afl-fuzz "${args[@]}" -- "$build/fuzz/fuzz_$t" >"$out/$instance.log" 2>&1 || true
}

stat() { sed -n "s/^$2 *: *//p" "$1" | head -1; }
# One line per instance of the target's campaign (main, asan, ...). The edge
# total is the coverage map's size: the GCC plugin does not count a
# program's edges.
report() {
  local t="$1" s n=0 rc=0
  for s in "$findings/$t"/*/fuzzer_stats; do
    [ -f "$s" ] || continue
    n=$((n + 1))
    printf '%-20s %-5s %6s %12s %8s %14s %8s %7s %7s %5s %9s\n' "$t" "$(basename "$(dirname "$s")")" \
      "$(stat "$s" run_time)" "$(stat "$s" execs_done)" "$(stat "$s" execs_per_sec | cut -d. -f1)" \
      "$(stat "$s" edges_found)/$(stat "$s" total_edges)" "$(stat "$s" bitmap_cvg)" \
      "$(stat "$s" corpus_count)" "$(stat "$s" saved_crashes)" "$(stat "$s" saved_hangs)" \
      "$(stat "$s" stability)"
    [ "$(stat "$s" saved_crashes)" = 0 ] && [ "$(stat "$s" saved_hangs)" = 0 ] || rc=1
  done
  if [ $n -eq 0 ]; then
    printf '%-20s did not start: see %s\n' "$t" "$findings/$t/$instance.log"; return 1
  fi
  return $rc
}

read -r -a cores <<<"${FUZZ_CORES:-}"
if [ -n "${FUZZ_REPORT:-}" ]; then
  :
elif [ ${#cores[@]} -eq 0 ]; then
  for t in "${targets[@]}"; do fuzz_one "$t" ""; done
else
  # A lane per core, each taking the next target when its last one ends.
  next="$findings/.next.$instance.$$"; mkdir -p "$findings"; echo 0 >"$next"
  lane() {
    local core="$1" i
    while :; do
      i=$(flock "$next" sh -c 'i=$(cat "$1"); echo $((i + 1)) >"$1"; echo "$i"' _ "$next")
      [ "$i" -lt ${#targets[@]} ] || return 0
      fuzz_one "${targets[$i]}" "$core"
    done
  }
  for c in "${cores[@]}"; do lane "$c" & done
  wait
  rm -f "$next"
fi

printf '%-20s %-5s %6s %12s %8s %14s %8s %7s %7s %5s %9s\n' target inst time/s execs exec/s edges density \
  corpus crashes hangs stability
status=0
for t in "${targets[@]}"; do report "$t" || status=1; done
exit $status
