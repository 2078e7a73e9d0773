#!/usr/bin/env bash
# Starts a private PostgreSQL server for the tests.
#   start-postgres.sh <service dir>
# The server runs as the `postgres` system user (as the invoking user when not
# root), with its data directory and unix socket under <service dir>/postgres,
# a free loopback port, trust authentication on loopback and lc_messages=C.
# Prints only "export QMHUB_TEST_PG_DSN=..." on stdout and writes the stop
# command to <service dir>/postgres.stop. Idempotent: an initialised data
# directory is reused, and a server already running there is kept.
# Without PostgreSQL binaries it prints nothing; the store tests then skip on
# a developer machine and fail under CI=true.
set -euo pipefail

svc_dir="${1:?usage: start-postgres.sh <service dir>}"
mkdir -p "$svc_dir"
svc_dir="$(cd "$svc_dir" && pwd)"
log() { echo "start-postgres: $*" >&2; }

bin_dir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)"
if [ -z "$bin_dir" ] || [ ! -x "$bin_dir/initdb" ] || [ ! -x "$bin_dir/pg_ctl" ]; then
  log "no PostgreSQL server binaries under /usr/lib/postgresql; not started"
  exit 0
fi

# Commands run as the server's owner.
if [ "$(id -u)" -eq 0 ]; then
  if ! id postgres >/dev/null 2>&1; then
    log "running as root but there is no postgres system user; not started"
    exit 0
  fi
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
  owner_cmd="runuser -u postgres --"
else
  owner="$(id -un)"
  as_owner() { "$@"; }
  owner_cmd=""
fi

base="$svc_dir/postgres"
mkdir -p "$base"
# The owner must be able to reach the directory; a build tree below a private
# home directory is not reachable for the postgres user, so fall back to a
# directory of its own under /tmp, remembered in the service directory.
if [ "$owner" = postgres ]; then
  chown postgres "$base"
  if ! as_owner test -w "$base"; then
    if [ -f "$svc_dir/postgres.base" ] && [ -d "$(cat "$svc_dir/postgres.base")" ]; then
      base="$(cat "$svc_dir/postgres.base")"
    else
      base="$(mktemp -d /tmp/qmhub-pg.XXXXXX)"
      echo "$base" >"$svc_dir/postgres.base"
    fi
    chown postgres "$base"
    chmod 0755 "$base"
  fi
fi
data="$base/data"
sock="$base/sock"
# A unix socket path is limited to about 107 bytes.
if [ "${#sock}" -gt 90 ]; then
  if [ -f "$svc_dir/postgres.sockdir" ] && [ -d "$(cat "$svc_dir/postgres.sockdir")" ]; then
    sock="$(cat "$svc_dir/postgres.sockdir")"
  else
    sock="$(mktemp -d /tmp/qmhub-pgs.XXXXXX)"
    echo "$sock" >"$svc_dir/postgres.sockdir"
  fi
fi
mkdir -p "$sock"
[ "$owner" = postgres ] && chown postgres "$sock"

stop_cmd="$owner_cmd $bin_dir/pg_ctl -D $data -m fast -w stop"
emit() {
  echo "$stop_cmd" >"$svc_dir/postgres.stop"
  echo "export QMHUB_TEST_PG_DSN='postgres://postgres@127.0.0.1:$1/postgres?sslmode=disable'"
}

if [ ! -f "$data/PG_VERSION" ]; then
  rm -rf "$data"
  mkdir -p "$data"
  [ "$owner" = postgres ] && chown postgres "$data"
  chmod 0700 "$data"
  as_owner "$bin_dir/initdb" -D "$data" -U postgres -A trust -E UTF8 --locale=C --no-sync \
    >"$base/initdb.log" 2>&1 || { log "initdb failed, see $base/initdb.log"; exit 0; }
fi

# A server that already runs on this data directory is reused.
if as_owner "$bin_dir/pg_ctl" -D "$data" status >/dev/null 2>&1 && [ -f "$base/port" ]; then
  emit "$(cat "$base/port")"
  exit 0
fi

port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

for attempt in 1 2 3 4 5 6 7 8; do
  port=$((20000 + RANDOM % 40000))
  port_free "$port" || continue
  if as_owner "$bin_dir/pg_ctl" -D "$data" -l "$base/server.log" -w -t 60 start \
      -o "-p $port -k $sock -c listen_addresses=127.0.0.1 -c lc_messages=C -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
      >/dev/null 2>&1; then
    echo "$port" >"$base/port"
    emit "$port"
    exit 0
  fi
  log "start on port $port failed (attempt $attempt), see $base/server.log"
done
log "could not start PostgreSQL; the store tests will skip (or fail under CI=true)"
exit 0
