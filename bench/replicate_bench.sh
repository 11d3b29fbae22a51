#!/usr/bin/env bash
# replicate end to end on loopback: a sandbox MariaDB with a PHPWind-layout
# forum, sitestub, replicate, and bench/replicate_latency writing member
# inserts at a steady rate and in a burst.
#
#   bench/replicate_bench.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
cmake --build "$build" --target replicate sitestub config-crypt replicate_latency >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/forumsync-bench.XXXXXX")
SANDBOX_DIR=$work/mariadb
. scripts/sandbox-mariadb.sh
stub_pid=
rep_pid=
cleanup() {
  [ -n "$rep_pid" ] && kill "$rep_pid" 2>/dev/null && wait "$rep_pid" 2>/dev/null || true
  [ -n "$stub_pid" ] && kill "$stub_pid" 2>/dev/null && wait "$stub_pid" 2>/dev/null || true
  sandbox_mariadb_stop
  rm -rf "$work"
}
trap cleanup EXIT
sandbox_mariadb_start "$SANDBOX_DIR"
mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot -e "CREATE DATABASE bbs"
mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot bbs < tests/fixtures/phpwind8.sql

export SITESTUB_TOKEN=bench-token
"$build/cmd/sitestub/sitestub" --port 0 --port-file "$work/port" --record "$work/site.jsonl" >/dev/null 2>&1 &
stub_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
export FORUMSYNC_SITE_URL=http://127.0.0.1:$(cat "$work/port")

gzip=${GZIP_BODIES:-true}
cat > "$work/forum.toml" <<TOML
[mysql]
host = "127.0.0.1"
port = $SANDBOX_PORT
user = "$SANDBOX_USER"
password = "$SANDBOX_PASSWORD"
charset = "utf8mb4"
server_id = 777
[forum]
type = "phpwind"
database = "bbs"
table_prefix = "pw_"
[site]
hostname = "bench"
token = "bench-token"
enable_gzip = $gzip
TOML
mkdir -p "$work/bin" && cp "$build/cmd/replicate/replicate" "$work/bin/"
"$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
rep_pid=$!
for _ in $(seq 100); do grep -q 'replication started' "$work/bin/log/bench.log" 2>/dev/null && break; sleep 0.1; done

export BENCH_PW=$SANDBOX_PASSWORD
run() {
  "$build/bench/replicate_latency" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
    --db bbs --record "$work/site.jsonl" "$@"
}
echo "steady 500 changes/s for 20 s (gzip $gzip):"
run --rate 500 --count 10000 --first-uid 100000
echo "burst of 10000 changes from one client as fast as it commits (gzip $gzip):"
run --burst --count 10000 --first-uid 200000
