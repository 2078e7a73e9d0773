#!/usr/bin/env bash
# Starts the services the tests need, runs CTest, and stops what it started.
# Each service script prints the environment variables that point tests at it.
set -euo pipefail
build_dir="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
svc_dir="$root/$build_dir/test-services"
mkdir -p "$svc_dir"

stoppers=()
cleanup() {
  for s in "${stoppers[@]:-}"; do [ -n "$s" ] && bash -c "$s" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

# Service starters live beside this script as start-<name>.sh; each writes
# "export VAR=value" lines to stdout and a stop command to <svc_dir>/<name>.stop.
for starter in "$root"/scripts/start-*.sh; do
  [ -e "$starter" ] || continue
  name="$(basename "$starter" .sh)"; name="${name#start-}"
  env_lines="$(bash "$starter" "$svc_dir")"
  eval "$env_lines"
  [ -f "$svc_dir/$name.stop" ] && stoppers+=("$(cat "$svc_dir/$name.stop")")
done

cd "$root/$build_dir"
ctest --output-on-failure -j "$(nproc)" --timeout 900
