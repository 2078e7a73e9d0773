#!/usr/bin/env bash
# Starts a private etcd member for the tests.
#   start-etcd.sh <service dir>
# One member on free loopback ports, its data directory under
# <service dir>/etcd. Prints only "export QMHUB_TEST_ETCD_ENDPOINTS=..." on
# stdout and writes the stop command to <service dir>/etcd.stop. A member
# already running from an earlier call is reused. Without the etcd program it
# prints nothing; the cluster tests then skip on a developer machine and fail
# under CI=true.
set -euo pipefail

svc_dir="${1:?usage: start-etcd.sh <service dir>}"
mkdir -p "$svc_dir"
svc_dir="$(cd "$svc_dir" && pwd)"
log() { echo "start-etcd: $*" >&2; }

etcd_bin="$(command -v etcd || true)"
if [ -z "$etcd_bin" ]; then
  log "no etcd program on PATH; not started"
  exit 0
fi

base="$svc_dir/etcd"
mkdir -p "$base"
emit() {
  echo "kill $(cat "$base/pid") 2>/dev/null; for i in \$(seq 50); do kill -0 $(cat "$base/pid") 2>/dev/null || break; sleep 0.1; done" >"$svc_dir/etcd.stop"
  echo "export QMHUB_TEST_ETCD_ENDPOINTS=http://127.0.0.1:$1"
}

# The member answers on its client port (etcdctl from etcd-client, else the
# health endpoint over HTTP/1).
healthy() {
  if command -v etcdctl >/dev/null; then
    ETCDCTL_API=3 etcdctl --endpoints="http://127.0.0.1:$1" --dial-timeout=1s --command-timeout=1s \
      endpoint health >/dev/null 2>&1
  else
    curl -fsS -m 1 "http://127.0.0.1:$1/health" 2>/dev/null | grep -q '"health":"true"'
  fi
}

if [ -f "$base/pid" ] && [ -f "$base/port" ] && kill -0 "$(cat "$base/pid")" 2>/dev/null \
    && healthy "$(cat "$base/port")"; then
  emit "$(cat "$base/port")"
  exit 0
fi

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for attempt in 1 2 3 4 5 6 7 8; do
  client=$((20000 + RANDOM % 40000))
  peer=$((client + 1))
  port_free "$client" && port_free "$peer" || continue
  rm -rf "$base/data"
  setsid "$etcd_bin" --name qmhub-test --data-dir "$base/data" \
    --listen-client-urls "http://127.0.0.1:$client" --advertise-client-urls "http://127.0.0.1:$client" \
    --listen-peer-urls "http://127.0.0.1:$peer" --initial-advertise-peer-urls "http://127.0.0.1:$peer" \
    --initial-cluster "qmhub-test=http://127.0.0.1:$peer" --initial-cluster-state new \
    --logger zap --log-level error >"$base/server.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$base/pid"
  for i in $(seq 100); do
    healthy "$client" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if healthy "$client"; then
    echo "$client" >"$base/port"
    emit "$client"
    exit 0
  fi
  kill "$pid" 2>/dev/null || true
  log "start on port $client failed (attempt $attempt), see $base/server.log"
done
log "could not start etcd; the cluster tests will skip (or fail under CI=true)"
exit 0
