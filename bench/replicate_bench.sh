#!/usr/bin/env bash
# replicate end to end on loopback: a sandbox MariaDB with a forum, sitestub,
# replicate, and bench/replicate_latency writing changes at a steady rate and
# in a burst.
#
#   bench/replicate_bench.sh [build-dir] [phpwind|discuz]
#   IN_FLIGHT=16 bench/replicate_bench.sh ...   # records in flight
#   BACKLOG=1 bench/replicate_bench.sh ...      # only: delivery from a backlog
#
# phpwind: member inserts into an empty PHPWind-layout forum.
# discuz: a Discuz forum of 7000 members (with profiles) and 14000 threads
# (with ~500-byte first posts); member renames, thread subject changes and
# first-post edits in turn. Also times the enrichment reads alone
# (bench_discuz_enrich) on the same server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
layout=${2:-phpwind}
case $layout in
  phpwind) fixture=tests/fixtures/phpwind8.sql; prefix=pw_; first=(100000 200000); extra=() ;;
  discuz) fixture=tests/fixtures/discuz_x3.sql; prefix=pre_; first=(1 3401); extra=(bench_discuz_enrich) ;;
  *) echo "usage: bench/replicate_bench.sh [build-dir] [phpwind|discuz]" >&2; exit 2 ;;
esac
cmake --build "$build" --target replicate sitestub config-crypt replicate_latency "${extra[@]}" >/dev/null

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-bench
sql() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }
sql -e "CREATE DATABASE bbs"
sql bbs < "$fixture"
if [ "$layout" = discuz ]; then
  sql bbs <<'SQL'
SET SESSION sql_mode = '';
INSERT INTO pre_common_member (uid, email, username, regdate)
  SELECT seq, CONCAT('m', seq, '@example.com'), CONCAT('member', seq), 1615230000 + seq FROM seq_1_to_7000;
INSERT INTO pre_common_member_profile (uid, realname, gender) SELECT seq, CONCAT('Member ', seq), seq % 3 FROM seq_1_to_7000;
INSERT INTO pre_forum_thread (tid, fid, author, authorid, subject, dateline, lastpost, views, replies, recommend_add)
  SELECT seq, 2 + seq % 5, CONCAT('member', 1 + seq % 7000), 1 + seq % 7000, CONCAT('Thread ', seq),
         1615230000 + seq, 1615230000 + seq, seq % 100, seq % 7, seq % 4 FROM seq_1_to_14000;
INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, subject, dateline, message, position)
  SELECT seq, 2 + seq % 5, seq, 1, CONCAT('member', 1 + seq % 7000), 1 + seq % 7000, CONCAT('Thread ', seq),
         1615230000 + seq, CONCAT('First post of thread ', seq, REPEAT(' lorem ipsum dolor', 26)), 1 FROM seq_1_to_14000;
SQL
  echo "enrichment reads alone (LoadRowData against this server):"
  FORUMSYNC_TEST_MYSQL_HOST=127.0.0.1 FORUMSYNC_TEST_MYSQL_PORT=$SANDBOX_PORT FORUMSYNC_TEST_MYSQL_USER=$SANDBOX_USER \
    FORUMSYNC_TEST_MYSQL_PASSWORD=$SANDBOX_PASSWORD BENCH_DB=bbs BENCH_ROWS=7000 \
    "$build/bench/bench_discuz_enrich" --benchmark_min_time=2 2>&1 | grep -E '^(BM_|-|Benchmark)'
fi

start_sitestub "$work"

gzip=${GZIP_BODIES:-true}
replicate_toml "$layout" "$prefix" "$gzip" > "$work/forum.toml"
# IN_FLIGHT=N: records in flight ([replicate] in_flight).
{
  echo "[replicate]"
  if [ -n "${IN_FLIGHT:-}" ]; then echo "in_flight = $IN_FLIGHT"; fi
  # A backlog needs a checkpoint to resume from.
  if [ -n "${BACKLOG:-}" ]; then echo "state_dir = \"$work/state\""; fi
} >> "$work/forum.toml"
mkdir -p "$work/bin" && cp "$build/cmd/replicate/replicate" "$work/bin/"
"$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
rep_pid=$!
wait_logged "$work/bin/log/bench.log" 'replication started' 10

export BENCH_PW=$SANDBOX_PASSWORD
# CPU time (ms) a process has used so far.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) * 1000 / hz }' "/proc/$1/stat"; }
run() {
  local rep0 stub0 db0 count
  rep0=$(cpu_ms "$rep_pid")
  stub0=$(cpu_ms "$stub_pid")
  db0=$(cpu_ms "$SANDBOX_PID")
  "$build/bench/replicate_latency" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
    --db bbs --record "$work/site.jsonl" --layout "$layout" "$@"
  count=$(sed -n 's/.*--count \([0-9]*\).*/\1/p' <<<"$*")
  awk -v r="$(cpu_ms "$rep_pid")" -v r0="$rep0" -v s="$(cpu_ms "$stub_pid")" -v s0="$stub0" \
    -v d="$(cpu_ms "$SANDBOX_PID")" -v d0="$db0" -v n="$count" \
    'BEGIN { printf "  CPU per notification: replicate %.0f us, sitestub %.0f us, mariadbd (writes included) %.0f us\n",
             (r - r0) * 1000 / n, (s - s0) * 1000 / n, (d - d0) * 1000 / n }'
}
if [ -n "${BACKLOG:-}" ]; then
  # replicate's own pace, apart from the writer's: 10000 changes written
  # while it is stopped, then delivered from its checkpoint.
  kill "$rep_pid" && wait "$rep_pid" || true
  rep_pid=
  echo "$layout: backlog of 10000 changes written while replicate was stopped (in_flight ${IN_FLIGHT:-1}, gzip $gzip):"
  "$build/bench/replicate_latency" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
    --db bbs --record "$work/site.jsonl" --layout "$layout" --burst --count 10000 --first-uid "${first[1]}" \
    --then "'$work/bin/replicate' -config-file '$work/forum.toml' -d=false >/dev/null 2>&1 & echo \$! > '$work/rep.pid'" |
    grep -E 'first to last|changes'
  rep_pid=$(cat "$work/rep.pid")
  exit 0
fi
idle0=$(cpu_ms "$rep_pid")
sleep 5
echo "replicate idle for 5 s: $(awk -v a="$(cpu_ms "$rep_pid")" -v b="$idle0" 'BEGIN { print a - b }') ms CPU"
echo "$layout: steady 500 changes/s for 20 s (gzip $gzip):"
run --rate 500 --count 10000 --first-uid "${first[0]}"
echo "$layout: burst of 10000 changes from one client as fast as it commits (gzip $gzip):"
run --burst --count 10000 --first-uid "${first[1]}"
