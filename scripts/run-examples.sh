#!/usr/bin/env bash
# Runs every example of README.md and docs/*.md, in order, as one shell
# session against real servers:
#   scripts/run-examples.sh [build dir]        (default: build)
#
# A fenced block's info string says what it is:
#   ```sh                 shell lines, run as written
#   ```<lang> file=PATH   the block's text is written to PATH (relative to the
#                         session's directory) before the blocks after it run
#   ```<lang> fragment-of=PATH
#                         lines quoted from a file an earlier block wrote: the
#                         run fails when that file no longer holds them as shown
#   ```text               output or a sketch, shown and not run
#   ```sh norun           a command that is not run here (make run, fuzzing)
# Any other fenced block fails the run, so a new example is never left out.
#
# The session runs in a temporary directory holding a link `build` to the
# build directory, so `build/qmhub-server`, `build/tools/...` and `./data`
# mean there what they mean in a checkout. The tour's server takes its ports
# from the README's port block (HTTP_PORT=${HTTP_PORT:-8080} ...): the session
# sets each of those variables to a free loopback port, and a runnable line
# that names one of their defaults anywhere else fails the run, so the block
# stays the one place to change them. The other default ports the examples
# name (the list below) are replaced by free loopback ports; nothing else is
# changed. The session's `dist` is the checkout's (the shipped service
# files, which a page quotes and checks). The PostgreSQL server of the tests
# ($QMHUB_TEST_PG_DSN, or a private one started here) is handed to the
# session as the libpq variables PGHOST, PGPORT and PGUSER. Every process
# the examples start in the background is stopped at the end, on failure
# too. A failing line names its file and block.
set -euo pipefail

build="$(cd "${1:-build}" && pwd)"
root="$(cd "$(dirname "$0")/.." && pwd)"
for prog in qmhub-server tools/qmhub-rpc tools/qmhub-agent-sim; do
  [ -x "$build/$prog" ] || { echo "run-examples: no $build/$prog (build it first)" >&2; exit 2; }
done
# The programs the examples call besides the build's own (scripts/install-deps.sh
# installs them); without one the run is skipped (exit 77).
for tool in curl jq openssl python3 etcd nats-server setsid timeout sqlite3 createdb dropdb \
  pg_dump pg_restore systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "run-examples: skipped, no $tool on PATH" >&2; exit 77; }
done

# The pages, in the order a reader meets them; each one's examples build on
# the ones before (the server of the README's tour keeps running).
pages=(README.md docs/keys-and-roles.md docs/commands.md docs/state-files.md docs/events.md
  docs/webhooks.md docs/blueprints.md docs/secrets.md docs/gitops.md docs/cluster.md
  docs/operations.md)
# QMHUB_EXAMPLES_PAGES="README.md docs/x.md" runs a leading part of them.
if [ -n "${QMHUB_EXAMPLES_PAGES:-}" ]; then read -r -a pages <<<"$QMHUB_EXAMPLES_PAGES"; fi

# The tour's port variables and their defaults, as the README's port block
# sets them.
tour_ports=(HTTP_PORT=8080 GRPC_PORT=5397 NATS_PORT=4222 GITOPS_PORT=9443)
# The other default ports named by the examples; each is replaced by a free
# port.
ports=(9100 7080 7081 7082 7090 7091 7092 8200 2379 2380 8081 5398 4223 7441 8082 5399 4224 7442
  7180 7181 7182 7183 7184 7185)

work="$(mktemp -d)"
keep="${QMHUB_EXAMPLES_KEEP:-}"
pgid=""
pg_stop=""
cleanup() {
  if [ -n "$pgid" ]; then
    kill -TERM -- "-$pgid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 -- "-$pgid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$pgid" 2>/dev/null || true
  fi
  if [ -n "$pg_stop" ]; then
    bash -c "$pg_stop" >/dev/null 2>&1 || true
    # (a server run as the postgres user keeps its files under /tmp)
    for f in postgres.base postgres.sockdir; do
      if [ -f "$work/services/$f" ]; then rm -rf "$(cat "$work/services/$f")"; fi
    done
  fi
  if [ -n "$keep" ]; then echo "run-examples: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# The ports come from the window between the tests' own (20000-31999, see
# FreePort in tests/kit/proc_testing.h) and the kernel's ephemeral range,
# which nothing else here takes from: the examples bind them minutes after
# they are picked, while the other tests run beside them.
ephemeral_low="$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
port_low=32000 port_span=$((ephemeral_low - 32000))
if [ "$port_span" -lt 100 ]; then port_low=20000 port_span=40000; fi
free_port() {
  local p
  while :; do
    p=$((port_low + RANDOM % port_span))
    case " ${used[*]:-} " in *" $p "*) continue ;; esac
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
used=()
subst=()
for p in "${ports[@]}"; do
  n="$(free_port)"
  used+=("$n")
  subst+=(-e "s/\\b$p\\b/$n/g")
done
tour_set="" tour_defaults=""
for v in "${tour_ports[@]}"; do
  n="$(free_port)"
  used+=("$n")
  tour_set+="${v%%=*}=$n "
  tour_defaults+="${v#*=} "
done

# PostgreSQL: the tests' server, else one of this run's own (its stop
# command is run at the end).
pg_dsn="${QMHUB_TEST_PG_DSN:-}"
if [ -z "$pg_dsn" ]; then
  pg_env="$(bash "$root/scripts/start-postgres.sh" "$work/services")"
  [ -f "$work/services/postgres.stop" ] && pg_stop="$(cat "$work/services/postgres.stop")"
  pg_dsn="$(sed -n "s/^export QMHUB_TEST_PG_DSN='\(.*\)'$/\1/p" <<<"$pg_env")"
fi
# postgres://USER@HOST:PORT/... as the tests' DSNs are written.
if [[ "$pg_dsn" =~ ^postgres(ql)?://([^:@/]+)(:[^@]*)?@([^:/]+):([0-9]+)/ ]]; then
  pg_vars="export PGUSER=${BASH_REMATCH[2]} PGHOST=${BASH_REMATCH[4]} PGPORT=${BASH_REMATCH[5]}"
  if [ -n "${BASH_REMATCH[3]}" ]; then pg_vars+=" PGPASSWORD=${BASH_REMATCH[3]#:}"; fi
else
  echo "run-examples: skipped, no PostgreSQL server (QMHUB_TEST_PG_DSN, scripts/start-postgres.sh)" >&2
  exit 77
fi

# The session script: a prologue that stops the session's background jobs at
# its end, then every block in page order.
script="$work/session.sh"
cat >"$script" <<'EOF'
set -eEuo pipefail
qmhub_block="(prologue)"
trap '[ "$BASH_SUBSHELL" = 0 ] && echo "run-examples: FAILED in $qmhub_block, session line $LINENO: $BASH_COMMAND" >&2' ERR
trap 'exit 143' TERM INT
# The last started first, each waited for: a cluster member leaves while
# etcd is still there.
stop_jobs() {
  local j
  for j in $(jobs -p | tac); do
    kill "$j" 2>/dev/null || true
    wait "$j" 2>/dev/null || true
  done
}
trap stop_jobs EXIT
EOF
# The tour's ports, off their defaults (the README's block keeps what is set).
echo "$tour_set" >>"$script"
echo "$pg_vars" >>"$script"

blocks=0
for page in "${pages[@]}"; do
  [ -f "$root/$page" ] || { echo "run-examples: $page is missing" >&2; exit 1; }
  awk -v page="$page" -v tour="$tour_defaults" '
    function fail(msg) { printf "run-examples: %s:%d: %s\n", page, start, msg > "/dev/stderr"; bad = 1 }
    BEGIN { ntour = split(tour, tourport, " ") }
    !inblock && /^```/ {
      inblock = 1; start = NR; info = substr($0, 4); body = ""; n = 0
      shown = info ~ /^text([ \t]|$)/ || info ~ /[ \t]norun([ \t]|$)/
      next
    }
    inblock && /^```[ \t]*$/ {
      inblock = 0
      split(info, w, /[ \t]+/)
      lang = w[1]; file = ""; norun = 0; whole = ""
      for (i = 2; i in w; i++) {
        if (w[i] ~ /^file=/) file = substr(w[i], 6)
        else if (w[i] ~ /^fragment-of=/) whole = substr(w[i], 13)
        else if (w[i] == "norun") norun = 1
        else if (w[i] != "") { fail("unknown word \"" w[i] "\" in the info string"); next }
      }
      if (lang == "") { fail("fenced block without an info string"); next }
      if (lang == "text" || norun) next
      if (whole != "") {
        printf "qmhub_block=\"%s:%d\"\nqmhub_fragment=$(cat <<'\''QMHUB_EXAMPLE_EOF'\''\n%sQMHUB_EXAMPLE_EOF\n)\n", page, start, body
        printf "[[ \"$(cat %s)\" == *\"$qmhub_fragment\"* ]] || { echo \"run-examples: %s no longer holds the lines shown\" >&2; false; }\n", whole, whole
        count++
        next
      }
      if (file != "") {
        printf "qmhub_block=\"%s:%d\"\nmkdir -p \"$(dirname %s)\"\ncat >%s <<'\''QMHUB_EXAMPLE_EOF'\''\n%sQMHUB_EXAMPLE_EOF\n", page, start, file, file, body
        count++
        next
      }
      if (lang != "sh") { fail("a " lang " block needs file=PATH, text or norun"); next }
      printf "qmhub_block=\"%s:%d\"\n%s", page, start, body
      count++
      next
    }
    # A runnable line names the tour ports by their variables; only the
    # block that sets them (VAR=${VAR:-default}) names the defaults.
    inblock && !shown && $0 !~ /_PORT:-/ {
      for (i = 1; i <= ntour; i++) {
        if ($0 ~ ("(^|[^0-9])" tourport[i] "([^0-9]|$)")) {
          printf "run-examples: %s:%d: names the port %s; use its variable from the README'"'"'s port block\n", page, NR, tourport[i] > "/dev/stderr"
          bad = 1
        }
      }
    }
    inblock { body = body $0 "\n"; next }
    END {
      if (inblock) { start = NR; fail("unterminated fenced block") }
      if (bad) exit 1
      printf "# %d blocks\n", count > "/dev/stderr"
    }
  ' "$root/$page" >>"$script" 2>"$work/awk.err" || { cat "$work/awk.err" >&2; exit 1; }
  n="$(sed -n 's/^# \([0-9]*\) blocks$/\1/p' "$work/awk.err")"
  blocks=$((blocks + ${n:-0}))
done
# Every /api/ path the pages name is one the tour's server serves: a GET of
# it (wildcards filled) is not the router's own 404; 405 says the path is
# served with another method. A path ending in "/" names a prefix.
grep -ohE '/api/[A-Za-z0-9_./{}-]*' "${pages[@]/#/$root/}" | sed -E 's/\{[^}]*\}/x/g; s/\.+$//' |
  grep -v '/$' | sort -u >"$work/paths.txt"
cat >>"$script" <<'EOF'
qmhub_block="(the /api/ paths the pages name)"
unserved=0
while read -r path; do
  answer=$(curl -s -o /dev/null -w '%{http_code} %{content_type}' \
    -H "Authorization: Bearer $ADMIN_KEY" "http://127.0.0.1:$HTTP_PORT$path")
  case "$answer" in
    "404 text/plain"*) echo "run-examples: no route serves $path" >&2; unserved=1 ;;
  esac
done <paths.txt
[ "$unserved" = 0 ]
echo "run-examples: every named /api/ path is served ($(wc -l <paths.txt) paths)" >&2
EOF
sed -i -E "${subst[@]}" "$script"

ln -s "$build" "$work/build"
ln -s "$root/dist" "$work/dist"
echo "run-examples: $blocks blocks from ${#pages[@]} pages in $work; the tour's ports: $tour_set" >&2
# The session gets a process group of its own, so that whatever it leaves
# running is stopped with it; it is bounded well inside the test's limit.
set +e
(cd "$work" && exec setsid timeout -k 5 330 bash "$script") &
pid=$!
pgid=$pid
wait "$pid"
rc=$?
set -e
if [ "$rc" -ne 0 ]; then
  [ "$rc" -eq 124 ] && echo "run-examples: the session did not end within 330 s" >&2
  for log in "$work"/*.log "$work"/*.err "$work"/*/*.log "$work"/*/*.err; do
    [ -f "$log" ] || continue
    echo "---- ${log#"$work"/} (last lines)" >&2
    # (the development key a server prints is left out)
    sed '/Development API key/{n;d}' "$log" | tail -15 >&2
  done
  exit 1
fi
echo "run-examples: ok" >&2
