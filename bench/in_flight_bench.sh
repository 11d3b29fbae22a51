#!/usr/bin/env bash
# Records in flight against a site service that is far away: a sandbox
# MariaDB with a PHPWind forum, sitestub replying after a fixed delay, and
# replicate with [replicate] in_flight N. For each delay and N, one burst of
# member renames spread over DOCS members (so each member gets many changes
# in a row) is written as fast as one client commits; replicate_latency
# prints notifications/s, commit-to-notification p50/p99, and checks that
# each member's renames arrived in commit order.
#
#   bench/in_flight_bench.sh [build-dir]
#   DELAYS="0 10 30" FLIGHTS="1 16 64" DOCS=50 bench/in_flight_bench.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
delays=${DELAYS:-0 10 30}
flights=${FLIGHTS:-1 16 64}
docs=${DOCS:-50}
cmake --build "$build" --target replicate sitestub replicate_latency >/dev/null

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-flight
sql() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }
sql -e "CREATE DATABASE bbs"
sql bbs < tests/fixtures/phpwind8.sql
mkdir -p "$work/bin" && cp "$build/cmd/replicate/replicate" "$work/bin/"
export BENCH_PW=$SANDBOX_PASSWORD

first=100000
for delay in $delays; do
  stop_sitestub
  start_sitestub "$work" --delay-ms "$delay" --threads 128
  for n in $flights; do
    # Enough changes for a few seconds at the expected pace.
    count=3000
    if [ "$n" = 1 ] && [ "$delay" != 0 ]; then count=$((30000 / (delay + 2))); fi
    { replicate_toml phpwind pw_ true; printf '[replicate]\nin_flight = %s\n' "$n"; } > "$work/forum.toml"
    rm -f "$work/bin/log/bench.log"
    "$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
    rep_pid=$!
    wait_logged "$work/bin/log/bench.log" 'replication started' 10
    echo "delay ${delay} ms, in_flight ${n}, ${count} renames over ${docs} members:"
    "$build/bench/replicate_latency" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
      --db bbs --record "$work/site.jsonl" --layout phpwind --docs "$docs" --burst --count "$count" \
      --first-uid "$first" | sed 's/^/  /'
    first=$((first + 1000))
    stop_replicate
  done
done
