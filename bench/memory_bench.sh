#!/usr/bin/env bash
# Resident memory of replicate around one very large Discuz first post: a
# sandbox MariaDB with a small Discuz forum, sitestub, replicate (gzip on
# unless GZIP_BODIES=false), then a new thread whose first post is SIZE_MB
# megabytes, and an edit of that post. For each step prints replicate's
# resident memory before it (VmRSS), its peak during it (VmHWM, reset before
# the step through /proc/PID/clear_refs) and its resident memory a few
# seconds after the record reached sitestub, and checks that sitestub got the
# whole post.
#
#   bench/memory_bench.sh [build-dir] [SIZE_MB]
#
# REPLICATE_BIN=path measures that replicate binary instead of the build's
# (an older build, for before/after figures).
# The stock Discuz message column is MEDIUMTEXT (at most 16 MiB); the bench
# widens it to LONGTEXT so that posts above that fit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
size_mb=${2:-20}
cmake --build "$build" --target replicate sitestub >/dev/null

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-membench
sql() { mariadb --no-defaults --default-character-set=utf8mb4 --socket="$SANDBOX_SOCKET" -uroot "$@"; }
# Room for the post in the client's statements, the binlog events and the
# replica's dump connection; set before replicate connects.
sql -e "SET GLOBAL max_allowed_packet = 1073741824; SET GLOBAL slave_max_allowed_packet = 1073741824;
        CREATE DATABASE bbs"
sql bbs < tests/fixtures/discuz_x3.sql
sql bbs <<'SQL'
SET SESSION sql_mode = '';
ALTER TABLE pre_forum_post MODIFY message LONGTEXT NOT NULL;
INSERT INTO pre_common_member (uid, email, username, regdate)
  SELECT seq, CONCAT('m', seq, '@example.com'), CONCAT('member', seq), 1615230000 + seq FROM seq_1_to_100;
INSERT INTO pre_common_member_profile (uid, realname, gender) SELECT seq, CONCAT('Member ', seq), seq % 3 FROM seq_1_to_100;
INSERT INTO pre_forum_thread (tid, fid, author, authorid, subject, dateline, lastpost)
  SELECT seq, 2, CONCAT('member', seq), seq, CONCAT('Thread ', seq), 1615230000 + seq, 1615230000 + seq FROM seq_1_to_100;
INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, subject, dateline, message, position)
  SELECT seq, 2, seq, 1, CONCAT('member', seq), seq, CONCAT('Thread ', seq), 1615230000 + seq,
         CONCAT('First post of thread ', seq), 1 FROM seq_1_to_100;
SQL

start_sitestub "$work"

gzip=${GZIP_BODIES:-true}
replicate_toml "discuz" "pre_" "$gzip" > "$work/forum.toml"
mkdir -p "$work/bin" && cp "${REPLICATE_BIN:-$build/cmd/replicate/replicate}" "$work/bin/replicate"
"$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
rep_pid=$!
wait_logged "$work/bin/log/bench.log" 'replication started' 10

# One small change first, so that the connections, prepared statements and
# HTTP client exist before "idle" is measured.
sql bbs -e "UPDATE pre_forum_post SET message = 'warm-up edit' WHERE tid = 1"
wait_logged "$work/site.jsonl" 'warm-up edit' 10
sleep 2

kb() { awk -v k="$2" '$1 == k":" { print $2 }' "/proc/$1/status"; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
# Waits until sitestub recorded a request holding `marker` that is at least
# `bytes` long (the record line carries the whole post).
await_record() {
  local marker=$1 bytes=$2 i
  for i in $(seq 240); do
    if python3 - "$work/site.jsonl" "$marker" "$bytes" <<'PY'
import sys
path, marker, need = sys.argv[1], sys.argv[2].encode(), int(sys.argv[3])
with open(path, "rb") as f:
    sys.exit(0 if any(marker in line and len(line) >= need for line in f) else 1)
PY
    then return 0; fi
    sleep 0.5
  done
  echo "sitestub never got the request with $marker; replicate's log ends:" >&2
  tail -c 2000 "$work/bin/log/bench.log" >&2
  return 1
}
# step NAME BYTES MARKER SQL: runs SQL, waits for the record, prints the figures.
step() {
  local name=$1 bytes=$2 marker=$3 stmt=$4 idle peak after t0 t1
  idle=$(kb "$rep_pid" VmRSS)
  echo 5 > "/proc/$rep_pid/clear_refs"  # VmHWM starts again from VmRSS
  t0=$(date +%s.%N)
  sql bbs -e "$stmt"
  await_record "$marker" "$bytes"
  t1=$(date +%s.%N)
  peak=$(kb "$rep_pid" VmHWM)
  sleep 3
  after=$(kb "$rep_pid" VmRSS)
  printf '%-28s idle %7s MB  peak %7s MB (+%s)  after %7s MB (+%s)  %.1f s\n' "$name" \
    "$(mb "$idle")" "$(mb "$peak")" "$(mb $((peak - idle)))" "$(mb "$after")" "$(mb $((after - idle)))" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')"
}

# The post: ASCII words with some Chinese, HTML and quotes, as forum posts are.
unit='Lorem ipsum <b>dolor</b> sit amet, "quoted" 中文内容 テスト & more text. '
repeat=$(python3 -c "import sys; print(${size_mb} * 1000000 // len(sys.argv[1].encode()) + 1)" "$unit")
echo "replicate $(basename "$build"), post of ${size_mb} MB, gzip $gzip"
step "insert thread + first post" $((size_mb * 800000)) "big-post-101" "SET SESSION sql_mode = '';
  INSERT INTO pre_forum_thread (tid, fid, author, authorid, subject, dateline, lastpost)
    VALUES (101, 2, 'member1', 1, 'Big thread', 1615231000, 1615231000);
  INSERT INTO pre_forum_post (pid, fid, tid, first, author, authorid, subject, dateline, message, position)
    VALUES (101, 2, 101, 1, 'member1', 1, 'Big thread', 1615231000,
            CONCAT('big-post-101 ', REPEAT('$unit', $repeat)), 1)"
step "edit of that first post" $((size_mb * 800000)) "edited-101" \
  "UPDATE pre_forum_post SET message = CONCAT('edited-101 ', SUBSTRING(message, 14)) WHERE pid = 101"
step "small edit afterwards" 0 "small-edit-2" \
  "UPDATE pre_forum_post SET message = 'small-edit-2' WHERE tid = 2"
