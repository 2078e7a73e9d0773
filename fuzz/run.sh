#!/usr/bin/env bash
# Fuzzes targets of fuzz/ with AFL++ in fork-server mode and reports, per
# target, executions, coverage and findings.
#   fuzz/run.sh <build-dir> <seconds> <target>...   (no target: every one)
# The build directory is configured with AFL++'s GCC compiler and the
# sanitizers. Findings stay under <build-dir>/findings/<target>/default/
# (crashes/, hangs/); new corpus entries under .../queue/. A finding is
# reproduced with the plain sanitizer build: build-fuzz/fuzz/fuzz_<target> FILE.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?build dir}"; seconds="${2:?seconds}"; shift 2
case "$build" in /*) ;; *) build="$root/$build" ;; esac

if ! command -v afl-fuzz >/dev/null || ! command -v afl-g++ >/dev/null; then
  echo "fuzz: AFL++ is missing (apt-get install afl++)" >&2; exit 2
fi
if [ ! -f "$build/build.ninja" ]; then
  CC=afl-gcc CXX=afl-g++ cmake -S "$root" -B "$build" -G Ninja -DQMHUB_BUILD_FUZZ=ON \
    -DQMHUB_SANITIZE=ON -DQMHUB_BUILD_TESTS=OFF >/dev/null
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
# FUZZ_NO_BUILD=1 fuzzes what is built (another build may hold the directory).
if [ -z "${FUZZ_NO_BUILD:-}" ]; then
  AFL_QUIET=1 cmake --build "$build" -j "${FUZZ_JOBS:-3}" \
    --target "${targets[@]/#/fuzz_}" >/dev/null
fi

export AFL_NO_UI=1 AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export AFL_SKIP_CRASHES=1 AFL_FAST_CAL=1
# The targets that write files (databases, archives) do so in memory.
[ -z "${TMPDIR:-}" ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm
stat() { sed -n "s/^$2 *: *//p" "$1" | head -1; }
printf '%-20s %12s %14s %8s %8s %8s %6s\n' target execs edges density corpus crashes hangs
status=0
for t in "${targets[@]}"; do
  out="$build/findings/$t"
  mkdir -p "$out"
  # An existing run resumes from its queue.
  in="$root/fuzz/corpus/$t"; [ -d "$out/default/queue" ] && in=-
  afl-fuzz -i "$in" -o "$out" -V "$seconds" -t 1000 -m none \
    -- "$build/fuzz/fuzz_$t" @@ >"$out/afl.log" 2>&1 || true
  s="$out/default/fuzzer_stats"
  if [ ! -f "$s" ]; then
    printf '%-20s did not start: see %s\n' "$t" "$out/afl.log"; status=1; continue
  fi
  printf '%-20s %12s %14s %8s %8s %8s %6s\n' "$t" "$(stat "$s" execs_done)" \
    "$(stat "$s" edges_found)/$(stat "$s" total_edges)" "$(stat "$s" bitmap_cvg)" \
    "$(stat "$s" corpus_count)" \
    "$(stat "$s" saved_crashes)" "$(stat "$s" saved_hangs)"
  [ "$(stat "$s" saved_crashes)" = 0 ] && [ "$(stat "$s" saved_hangs)" = 0 ] || status=1
done
exit $status
