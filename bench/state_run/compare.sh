#!/usr/bin/env bash
# The state engine beside Puppet on one workload, run by hand (not by CI):
#   bench/state_run/compare.sh [build dir] [N...]     (defaults: build, 100 1000 10000)
# For each N, the workload of shared/bench/state-workload.py (a directory
# and N files of fixed content, mode 0644; each tool gets a root of its
# own) goes through, alternating between the two tools:
#   first apply  - an empty root;
#   no-op apply  - the same state again;
#   drift check  - one file in ten has mode 0600: StateService/DetectDrift
#                  here, `puppet apply --noop` there (neither repairs it).
# The server is the build's qmhub-server on its embedded defaults in a
# temporary directory (free ports set through the environment); the calls
# are made by state_client (bench/state_run/state_client.cc, built with
# -DQMHUB_BUILD_BENCH=ON), which reads the state file from disk. Each step
# runs ROUNDS times (default 3) and the median wall time is kept; the table
# gives both times and the ratio qmhub : puppet (below 1: qmhub is faster).
# Puppet is needed for the measurement only: apt-get install -y puppet.
set -euo pipefail

build="${1:-build}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(100 1000 10000)
rounds="${ROUNDS:-3}"
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
workload="${WORKLOAD:-$repo/../shared/bench/state-workload.py}"
[ -f "$workload" ] || workload=/work/shared/bench/state-workload.py
server="$(cd "$build" && pwd)/qmhub-server"
client="$(cd "$build" && pwd)/bench/state_client_bench"
[ -x "$server" ] || { echo "compare: no $server (build it first)" >&2; exit 2; }
[ -x "$client" ] || { echo "compare: no $client (cmake -DQMHUB_BUILD_BENCH=ON, ninja bench/state_client_bench)" >&2; exit 2; }
command -v puppet >/dev/null || { echo "compare: no puppet (apt-get install -y puppet)" >&2; exit 2; }
[ -f "$workload" ] || { echo "compare: no workload generator at $workload" >&2; exit 2; }

work="$(mktemp -d)"
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

grpc_port="$(free_port)"
http_port="$(free_port)"
nats_port="$(free_port)"
mkdir -p "$work/server"
(cd "$work/server" &&
  QMHUB_SERVER_GRPCPORT="$grpc_port" QMHUB_SERVER_HTTPPORT="$http_port" \
  QMHUB_NATS_EMBEDDED_PORT="$nats_port" exec "$server" >"$work/server/out.log" 2>"$work/server/err.log") &
pid=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$http_port/health/ready" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "compare: the server ended:" >&2; tail -20 "$work/server/err.log" >&2; exit 1; }
  sleep 0.2
done
# The development key, printed once at the first start.
key="$(grep -A1 'Development API key' "$work/server/err.log" | tail -1 | tr -d ' ')"
[ -n "$key" ] || { echo "compare: no development key in the server's output" >&2; exit 1; }
printf '%s\n' "$key" >"$work/key"
ca="$work/server/data/identity/root-cert.pem"

qmhub() {  # qmhub apply|drift FILE
  "$client" --addr "127.0.0.1:$grpc_port" --ca-file "$ca" --key-file "$work/key" "$1" "$2" >"$work/last.out" ||
    { echo "compare: qmhub $1 failed:" >&2; cat "$work/last.out" >&2; exit 1; }
}
pup() {  # pup apply|noop FILE
  local extra=()
  [ "$1" = noop ] && extra=(--noop)
  puppet apply --color=false "${extra[@]}" "$2" >"$work/last.out" 2>&1 ||
    { echo "compare: puppet $1 failed:" >&2; tail -20 "$work/last.out" >&2; exit 1; }
}
seconds() {  # seconds CMD...: the wall time of CMD
  local t0 t1
  t0="$(date +%s.%N)"
  "$@"
  t1="$(date +%s.%N)"
  echo "$t1 - $t0" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
drift() {  # one file in ten to mode 0600
  local root="$1" n="$2" i
  for ((i = 0; i < n; i += 10)); do chmod 0600 "$(printf '%s/f%05d.conf' "$root" "$i")"; done
}

printf '| N | step | qmhub s | puppet s | qmhub : puppet |\n|---|---|---|---|---|\n'
for n in "${sizes[@]}"; do
  q="$work/q$n" p="$work/p$n"
  python3 "$workload" "$n" "$q/root" "$q/out" >/dev/null
  python3 "$workload" "$n" "$p/root" "$p/out" >/dev/null
  declare -A tq=() tp=()
  for step in first noop drift; do tq[$step]=""; tp[$step]=""; done
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$q/root" "$p/root"
    tq[first]+="$(seconds qmhub apply "$q/out/files.yaml") "
    tp[first]+="$(seconds pup apply "$p/out/files.pp") "
    tq[noop]+="$(seconds qmhub apply "$q/out/files.yaml") "
    tp[noop]+="$(seconds pup apply "$p/out/files.pp") "
    drift "$q/root" "$n"
    drift "$p/root" "$n"
    tq[drift]+="$(seconds qmhub drift "$q/out/files.yaml") "
    tp[drift]+="$(seconds pup noop "$p/out/files.pp") "
  done
  for step in first noop drift; do
    a="$(tr ' ' '\n' <<<"${tq[$step]}" | grep . | median)"
    b="$(tr ' ' '\n' <<<"${tp[$step]}" | grep . | median)"
    printf '| %s | %s | %.3f | %.3f | %.3f |\n' "$n" "$step" "$a" "$b" "$(echo "$a / $b" | bc -l)"
  done
  rm -rf "$q" "$p"
done
