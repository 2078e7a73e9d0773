#!/usr/bin/env bash
# Two servers over one etcd, set up as a cluster's servers are (the second
# one's CA takes the first one's root through identity.root_ca_dir), and the
# coordination channel between them checked both ways:
#   scripts/two-servers.sh [build dir]        (default: build)
# Each server heartbeats the other every second over mutual TLS and logs a
# peer that fails three heartbeats in a row as unreachable; the run passes
# when neither does, and neither logs a certificate warning, over ten
# seconds. The same pair without the shared root is run as a control: there
# the second server's start-up warning names the first and says why, and
# both turn the other unreachable. Everything runs on free loopback ports
# under a temporary directory, with an etcd member of its own.
set -euo pipefail

build="${1:-build}"
[ -x "$build/qmhub-server" ] || { echo "two-servers: no $build/qmhub-server (build it first)" >&2; exit 2; }
server="$(cd "$build" && pwd)/qmhub-server"
command -v etcd >/dev/null || { echo "two-servers: no etcd program on PATH" >&2; exit 2; }
here="$(cd "$(dirname "$0")" && pwd)"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$work/svc/etcd.stop" ] && sh "$work/svc/etcd.stop" || true
  rm -rf "$work"
}
trap cleanup EXIT

eval "$("$here/start-etcd.sh" "$work/svc")"
etcd_url="${QMHUB_TEST_ETCD_ENDPOINTS:?etcd did not start}"

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

# config <dir> <name> <key prefix> [root_ca_dir]
config() {
  local dir="$1" name="$2" prefix="$3" root="${4:-}" coord
  coord="127.0.0.1:$(free_port)"
  mkdir -p "$dir"
  cat >"$dir/config.yaml" <<EOF
server:
  host: 127.0.0.1
  grpcport: $(free_port)
  httpport: $(free_port)
storage:
  dsn: $dir/quillmar.db
nats:
  embedded:
    port: $(free_port)
  jetstream:
    storedir: $dir/jetstream
identity:
  storage_path: $dir/identity
${root:+  root_ca_dir: $root}
cluster:
  enabled: true
  node:
    name: $name
    advertise_addr: $coord
  etcd:
    mode: external
    endpoints: [$etcd_url]
    data_dir: $dir/etcd
  membership:
    key_prefix: $prefix
  coordination:
    listen_addr: $coord
    heartbeat_interval: 1s
EOF
}

start() {
  (cd "$1" && exec "$server" --config "$1/config.yaml" >"$1/out.log" 2>"$1/server.log") &
  pids+=("$!")
  for _ in $(seq 300); do
    logs "$1" | grep -q 'coordination channel started' && return 0
    sleep 0.1
  done
  echo "two-servers: $1 did not start:" >&2
  logs "$1" | tail -20 >&2
  exit 1
}

stop_all() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}

# The server's log lines, whichever stream and form (JSON or text) they take.
logs() { cat "$1/out.log" "$1/server.log" 2>/dev/null; }
unreachable() {
  logs "$1" | grep 'coordination peer reachability changed' | grep -Eq '"?reachable"?[=:]false'
}
warned() { logs "$1" | grep -q 'coordination: peer certificate does not verify'; }

# The recipe: the second server names the first one's CA directory.
config "$work/s1" s1 /qmhub-two/shared
config "$work/s2" s2 /qmhub-two/shared "$work/s1/identity"
start "$work/s1"
start "$work/s2"
sleep 10
fail=0
for s in s1 s2; do
  if unreachable "$work/$s"; then echo "FAIL: $s could not reach its peer"; fail=1; fi
  if warned "$work/$s"; then echo "FAIL: $s warned of its peer's certificate"; fail=1; fi
done
cmp -s "$work/s1/identity/root-cert.pem" "$work/s2/identity/root-cert.pem" ||
  { echo "FAIL: the two servers have different roots"; fail=1; }
[ "$fail" = 0 ] && echo "ok: one root, s1 and s2 reach each other over mutual TLS"
stop_all

# The control: each server with a root of its own.
config "$work/c1" c1 /qmhub-two/control
config "$work/c2" c2 /qmhub-two/control
start "$work/c1"
start "$work/c2"
sleep 10
if warned "$work/c2" && unreachable "$work/c1" && unreachable "$work/c2"; then
  echo "ok: without the shared root c2 warns at its start and neither reaches the other:"
  logs "$work/c2" | grep 'coordination: peer certificate does not verify' | head -1
else
  echo "FAIL: the control pair did not show the failure"
  fail=1
fi
stop_all
exit "$fail"
