#!/usr/bin/env bash
# A resync of a generated Discuz forum (MEMBERS members with profiles,
# THREADS visible threads with first posts of about 260 bytes), sitestub
# local, replicate in the durable mode with in_flight 64:
#
#   1. the plain mariadb client reading the same rows (to /dev/null);
#   2. a plain client reading them and posting each as one notification,
#      64 in flight (bench/resync_plain_client.cpp);
#   3. replicate -resync all on an idle forum: wall time from the request to
#      the end, replicate's resident memory every second and its peak;
#   4. the same with live changes at LIVE_RATE per second beside it (member
#      renames, thread subjects, first-post edits in turn): the resync's wall
#      time and the live changes' commit-to-notification times
#      (bench/replicate_latency.cpp).
#
#   bench/resync_bench.sh [build-dir]
#   MEMBERS=200000 THREADS=50000 LIVE_RATE=200 bench/resync_bench.sh build
#   POST_BYTES=32768 MEMBERS=1000 THREADS=8000 bench/resync_bench.sh build
#     first posts of POST_BYTES bytes each (memory of the chunks' completion)
#   CALLGRIND=FILE MEMBERS=8000 THREADS=2000 bench/resync_bench.sh build
#     step 3 alone, replicate under valgrind's callgrind (output in FILE):
#     its instructions from start to stop, whatever the machine's load
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
members=${MEMBERS:-200000}
threads=${THREADS:-50000}
rate=${LIVE_RATE:-200}
post_bytes=${POST_BYTES:-}
message="CONCAT_WS(' ', SHA2(seq, 512), SHA2(seq + 1, 512))"
[ -z "$post_bytes" ] || message="LEFT(REPEAT(CONCAT(SHA2(seq, 512), ' '), CEIL($post_bytes / 129)), $post_bytes)"
cmake --build "$build" --target replicate sitestub replicate_latency resync_plain_client >/dev/null

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-resync
sql() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }
now() { date +%s.%N; }
kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }

# The forum, outside the binary log: rows never sent.
{
  echo "SET SESSION sql_log_bin = 0; SET SESSION sql_mode = ''; CREATE DATABASE bbs; USE bbs;"
  cat tests/fixtures/discuz_x3.sql
  cat <<SQL
INSERT INTO pre_common_member (uid, email, username, regdate)
  SELECT seq, CONCAT('u', seq, '@example.com'), CONCAT('user', seq), 1400000000 + seq FROM seq_1_to_$members;
INSERT INTO pre_common_member_profile (uid, gender) SELECT seq, seq % 3 FROM seq_1_to_$members;
INSERT INTO pre_forum_thread (tid, fid, posttableid, author, authorid, subject, dateline, views, replies,
                              displayorder, recommend_add)
  SELECT seq, seq % 50 + 1, 0, CONCAT('user', seq % $members + 1), seq % $members + 1,
         CONCAT('thread subject number ', seq), 1400000000 + seq, seq % 1000, seq % 100, 0, seq % 7
  FROM seq_1_to_$threads;
INSERT INTO pre_forum_post (pid, fid, tid, \`first\`, author, authorid, subject, dateline, message, position)
  SELECT seq, seq % 50 + 1, seq, 1, CONCAT('user', seq % $members + 1), seq % $members + 1, '', 1400000000 + seq,
         $message, 1
  FROM seq_1_to_$threads;
SQL
} | sql
rows=$((members + threads))
echo "forum: $members members, $threads threads ($rows documents)"

callgrind=${CALLGRIND:-}
read_s=1 plain_s=1
export BENCH_PW=$SANDBOX_PASSWORD
if [ -z "$callgrind" ]; then
# 1. The plain client reading the same rows.
t0=$(now)
mariadb --no-defaults -h127.0.0.1 -P"$SANDBOX_PORT" -u"$SANDBOX_USER" -p"$SANDBOX_PASSWORD" --quick -N -B bbs -e "
  SELECT m.uid, m.username, m.regdate, p.gender FROM pre_common_member m
    JOIN pre_common_member_profile p ON p.uid = m.uid ORDER BY m.uid;
  SELECT t.tid, t.fid, t.subject, t.authorid, t.views, t.replies, t.recommend_add, t.dateline, p.message
    FROM pre_forum_thread t JOIN pre_forum_post p ON p.tid = t.tid AND p.first = 1
    WHERE t.displayorder >= 0 ORDER BY t.tid;" >/dev/null
read_s=$(echo "$(now) - $t0" | bc)
printf '1. mariadb client reading the rows:            %6.2f s\n' "$read_s"

# 2. A plain client posting them, 64 in flight.
start_sitestub "$work" --threads 128
plain=$("$build/bench/resync_plain_client" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
  --db bbs --site-url "$FORUMSYNC_SITE_URL" --in-flight 64)
plain_s=$(echo "$plain" | sed -E 's/.*wall ([0-9.]+) s.*/\1/')
printf '2. plain client posting them (64 in flight):   %6.2f s  (%s)\n' "$plain_s" "$plain"

fi

mkdir -p "$work/bin" && cp "$build/cmd/replicate/replicate" "$work/bin/"
# run NAME [LIVE]: a resync of everything, with live changes beside it when LIVE.
run() {
  local name=$1 live=${2:-}
  stop_sitestub
  rm -f "$work/site.jsonl"
  start_sitestub "$work" --threads 128
  rm -rf "$work/state" "$work/bin/log"
  { replicate_toml discuz pre_ true; printf '[replicate]\nstate_dir = "%s"\nin_flight = 64\n' "$work/state"; } \
    > "$work/forum.toml"
  ${callgrind:+valgrind --tool=callgrind --callgrind-out-file="$callgrind"} \
    "$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
  rep_pid=$!
  wait_logged "$work/bin/log/bench.log" 'replication started' 200
  local idle_rss t0 lat_pid="" samples=() t1 wall peak
  idle_rss=$(kb "$rep_pid" VmRSS)
  echo 5 > "/proc/$rep_pid/clear_refs"
  t0=$(now)
  "$work/bin/replicate" -config-file "$work/forum.toml" -d=false -resync all >/dev/null
  if [ -n "$live" ]; then
    "$build/bench/replicate_latency" --port "$SANDBOX_PORT" --user "$SANDBOX_USER" --password-env BENCH_PW \
      --db bbs --record "$work/site.jsonl" --layout discuz --rate "$rate" --count "$live" --first-uid 20000 \
      > "$work/latency.out" &
    lat_pid=$!
  fi
  # The end is looked for every 0.1 s, the memory taken every second.
  local tick=0
  while ! python3 -c "
import json, sys
s = json.load(open('$work/state/resync.json'))
sys.exit(0 if not s['requests'] and s['last'] else 1)" 2>/dev/null; do
    [ $((tick % 10)) -eq 0 ] && samples+=("$(( $(kb "$rep_pid" VmRSS) / 1024 ))")
    tick=$((tick + 1))
    sleep 0.1
  done
  t1=$(now)
  wall=$(echo "$t1 - $t0" | bc)
  last_wall=$wall
  peak=$(( $(kb "$rep_pid" VmHWM) / 1024 ))
  [ -n "$lat_pid" ] && wait "$lat_pid" || true
  printf '%s %6.2f s  (%.0f documents/s, %.1f x the plain client, %.1f x the mariadb client)\n' "$name" "$wall" \
    "$(echo "$rows / $wall" | bc -l)" "$(echo "$wall / $plain_s" | bc -l)" "$(echo "$wall / $read_s" | bc -l)"
  echo "   resident memory: idle $((idle_rss / 1024)) MB, peak $peak MB, each second: ${samples[*]} MB"
  grep -E "resync finished" "$work/bin/log/bench.log" | sed -E 's/.*(done=[0-9]+ rows_per_second=[0-9.]+ table=[^ ]+).*/   \1/'
  [ -z "$live" ] || sed 's/^/   live: /' "$work/latency.out"
  stop_replicate
}
last_wall=0
run "3. resync, idle forum:                        "
if [ -n "$callgrind" ]; then
  callgrind_annotate "$callgrind" | grep 'PROGRAM TOTALS' | sed 's/^/   replicate instructions: /'
  exit 0
fi
# As many live changes as keep coming for as long as the idle resync took.
live=$(printf '%.0f' "$(echo "$rate * $last_wall" | bc)")
[ "$live" -ge $((rate * 10)) ] || live=$((rate * 10))
run "4. resync, $live live changes at $rate/s beside it:" "$live"
