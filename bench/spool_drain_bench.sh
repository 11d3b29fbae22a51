#!/usr/bin/env bash
# How fast the durable mode's spool drains against a site that fails a share
# of requests: a sandbox MariaDB with a PHPWind forum; COUNT member inserts
# (each its own document) are spooled while sitestub answers 503, then
# replicate starts again with [replicate] in_flight N against a sitestub
# that fails RATE of requests (HTTP 500, reproducibly from a seed) after
# DELAY ms, and the time from the stream's start until 95 % and all of the
# spooled records were delivered is taken from the log. Prints records/s per
# N. REPLICATE_BIN runs another build of replicate (an earlier version).
#
#   bench/spool_drain_bench.sh [build-dir]
#   COUNT=300 RATE=0.2 DELAY=10 FLIGHTS="1 4 16" REPLICATE_BIN=other/replicate bench/spool_drain_bench.sh build
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-300}
rate=${RATE:-0.2}
delay=${DELAY:-10}
flights=${FLIGHTS:-1 4 16}
cmake --build "$build" --target replicate sitestub >/dev/null
replicate_bin=${REPLICATE_BIN:-$build/cmd/replicate/replicate}

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-drain
sql() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }
mkdir -p "$work/bin" && cp "$replicate_bin" "$work/bin/replicate"
log=$work/bin/log/bench.log
delivered() { grep -c 'spooled record delivered' "$log" 2>/dev/null || true; }
first=1000
for n in $flights; do
  sql -e "DROP DATABASE IF EXISTS bbs; CREATE DATABASE bbs"
  sql bbs < tests/fixtures/phpwind8.sql
  rm -rf "$work/state" "$log"
  { replicate_toml phpwind pw_ true; printf '[replicate]\nstate_dir = "%s"\nin_flight = 64\n' "$work/state"; } \
    > "$work/spool.toml"
  { replicate_toml phpwind pw_ true; printf '[replicate]\nstate_dir = "%s"\nin_flight = %s\n' "$work/state" "$n"; } \
    > "$work/drain.toml"
  # Spooled while the site answers 503.
  start_sitestub "$work" --status 503
  "$work/bin/replicate" -config-file "$work/spool.toml" -d=false >/dev/null 2>&1 &
  rep_pid=$!
  wait_logged "$log" 'replication started' 20
  values=$(seq "$first" $((first + count - 1)) | sed 's/.*/(&, "n&")/' | paste -sd,)
  sql bbs -e "SET SESSION sql_mode = ''; INSERT INTO pw_members (uid, username) VALUES $values"
  for _ in $(seq 600); do [ "$(grep -c 'record kept in the spool' "$log" || true)" -ge "$count" ] && break; sleep 0.1; done
  stop_replicate
  stop_sitestub
  # Drained against a site failing a share of requests.
  start_sitestub "$work" --fail-rate "$rate" --seed 7 --delay-ms "$delay" --threads 64
  rm -f "$log"
  "$work/bin/replicate" -config-file "$work/drain.toml" -d=false >/dev/null 2>&1 &
  rep_pid=$!
  # From the start of the stream (the start-up's checks are not the
  # drainer's), to 95 % and to all delivered: a document the site failed
  # several times in a row waits 1 s, 2, 4, ... and makes the tail.
  wait_logged "$log" 'replication started' 30 0.05
  start=$(date +%s.%N)
  most=
  for _ in $(seq 12000); do
    d=$(delivered)
    [ -z "$most" ] && [ "$d" -ge $((count * 95 / 100)) ] && most=$(date +%s.%N)
    [ "$d" -ge "$count" ] && break
    sleep 0.05
  done
  end=$(date +%s.%N)
  got=$(delivered)
  [ -n "${KEEP_LOG:-}" ] && cp "$log" "$KEEP_LOG.$n"
  stop_replicate
  stop_sitestub
  awk -v n="$n" -v c="$got" -v s="$start" -v m="${most:-$end}" -v e="$end" -v r="$rate" -v d="$delay" \
    'BEGIN { printf "in_flight %3d: 95%% of %d spooled records delivered in %.1f s (%.1f records/s), all in %.1f s; site failing %.0f%% after %d ms\n", n, c, m - s, c * 0.95 / (m - s), e - s, r * 100, d }'
  first=$((first + count))
done
