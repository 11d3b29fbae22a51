#!/usr/bin/env bash
# dump over a generated Discuz forum: N members (with profiles) and N visible
# threads with first posts of about 1 KB (a quarter in split post table 3),
# posted to sitestub with gzip on, batch sizes 500, concurrency 4.
#
#   bench/bench_dump.sh [N ...]        default: 100000 400000
#
# Needs dump, sitestub and config-crypt built in $BUILD (default build-dump):
#   cmake --build build-dump --target dump sitestub config-crypt
# BENCH_CONCURRENCY overrides the concurrency; BENCH_VERBOSE=1 adds CPU times.
# BENCH_STUB_ARGS adds sitestub options (faults: give one N then, e.g.
# BENCH_STUB_ARGS="--outage-ms 3000 --outage-after 20" for a 3 s outage after
# 20 batches); DUMP names another dump binary to run (an older build).
# For each N prints the wall time of dump, rows per second (members plus
# threads), the wall time of the plain mariadb client reading the same rows
# to /dev/null, their ratio, and dump's peak resident memory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${BUILD:-build-dump}
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000 400000)
for bin in dump sitestub config-crypt; do
  [ -x "$build/cmd/$bin/$bin" ] || { echo "missing $build/cmd/$bin/$bin" >&2; exit 2; }
done

SANDBOX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/forumsync-bench.XXXXXX")
export SANDBOX_DIR
. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
stub_pid=
cleanup() {
  [ -z "$stub_pid" ] || kill "$stub_pid" 2>/dev/null || true
  sandbox_mariadb_stop
  rm -rf "$SANDBOX_DIR"
}
trap cleanup EXIT
sandbox_mariadb_start "$SANDBOX_DIR"

root() { mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot "$@"; }
now() { date +%s.%N; }
# CPU seconds (user + system) a process has used so far.
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / hz }' "/proc/$1/stat"; }

token=bench-token
key=bench-key-16char
mkdir -p "$SANDBOX_DIR/run"
# shellcheck disable=SC2086
SITESTUB_TOKEN=$token "$build/cmd/sitestub/sitestub" --port 0 --port-file "$SANDBOX_DIR/stub.port" ${BENCH_STUB_ARGS:-} &
stub_pid=$!
for _ in $(seq 1 100); do [ -s "$SANDBOX_DIR/stub.port" ] && break; sleep 0.1; done
stub_port=$(cat "$SANDBOX_DIR/stub.port")

printf '%-8s %-10s %-10s %-12s %-8s %-10s\n' rows_each dump_s rows_per_s mariadb_s ratio peak_rss_mb
for n in "${sizes[@]}"; do
  db=bench_$n
  {
    echo "SET SESSION sql_log_bin=0; SET SESSION sql_mode='';"
    echo "CREATE DATABASE $db; USE $db;"
    cat tests/fixtures/discuz_x3.sql
    cat <<SQL
INSERT INTO pre_common_member (uid, email, username, regdate)
  SELECT seq, CONCAT('u', seq, '@example.com'), CONCAT('user', seq), 1400000000 + seq FROM seq_1_to_$n;
INSERT INTO pre_common_member_profile (uid, gender) SELECT seq, seq % 3 FROM seq_1_to_$n WHERE seq % 10 <> 0;
INSERT INTO pre_forum_thread (tid, fid, posttableid, author, authorid, subject, dateline, views, replies,
                              displayorder, recommend_add)
  SELECT seq, seq % 50 + 1, IF(seq % 4 = 0, 3, 0), CONCAT('user', seq % $n + 1), seq % $n + 1,
         CONCAT('thread subject number ', seq), 1400000000 + seq, seq % 1000, seq % 100, 0, seq % 7
  FROM seq_1_to_$n;
INSERT INTO pre_forum_post (pid, fid, tid, \`first\`, author, authorid, subject, dateline, message, position)
  SELECT seq, seq % 50 + 1, seq, 1, CONCAT('user', seq % $n + 1), seq % $n + 1, '', 1400000000 + seq,
         CONCAT_WS(' ', SHA2(seq, 512), SHA2(seq + 1, 512), SHA2(seq + 2, 512), SHA2(seq + 3, 512),
                   SHA2(seq + 4, 512), SHA2(seq + 5, 512), SHA2(seq + 6, 512), SHA2(seq + 7, 512)), 1
  FROM seq_1_to_$n WHERE seq % 4 <> 0;
INSERT INTO pre_forum_post_3 (pid, fid, tid, \`first\`, author, authorid, subject, dateline, message, position)
  SELECT seq, seq % 50 + 1, seq, 1, CONCAT('user', seq % $n + 1), seq % $n + 1, '', 1400000000 + seq,
         CONCAT_WS(' ', SHA2(seq, 512), SHA2(seq + 1, 512), SHA2(seq + 2, 512), SHA2(seq + 3, 512),
                   SHA2(seq + 4, 512), SHA2(seq + 5, 512), SHA2(seq + 6, 512), SHA2(seq + 7, 512)), 1
  FROM seq_1_to_$n WHERE seq % 4 = 0;
SQL
  } | root

  {
    mysql_toml
    cat <<TOML
[dump]
member_bulk_size = 500
thread_bulk_size = 500
concurrency = ${BENCH_CONCURRENCY:-4}
[forum]
type = "discuz"
database = "$db"
table_prefix = "pre_"
[site]
hostname = "bench"
token = "$token"
enable_gzip = true
TOML
  } >"$SANDBOX_DIR/run/dump.toml"
  FORUMSYNC_CONFIG_KEY=$key "$build/cmd/config-crypt/config-crypt" encrypt "$SANDBOX_DIR/run/dump.toml" \
    "$SANDBOX_DIR/run/dump.conf"
  cp "${DUMP:-$build/cmd/dump/dump}" "$SANDBOX_DIR/run/dump"

  # The same rows through the plain client: members with profiles, visible
  # threads, first posts of both post tables.
  t0=$(now)
  mariadb --no-defaults -h127.0.0.1 -P"$SANDBOX_PORT" -u"$SANDBOX_USER" -p"$SANDBOX_PASSWORD" --quick -N -B "$db" -e "
    SELECT m.uid, m.username, m.regdate, p.uid, p.gender FROM pre_common_member m
      LEFT JOIN pre_common_member_profile p ON p.uid = m.uid ORDER BY m.uid;
    SELECT tid, fid, posttableid, subject, authorid, views, replies, displayorder, recommend_add, dateline
      FROM pre_forum_thread WHERE displayorder >= 0 ORDER BY tid;
    SELECT tid, message FROM pre_forum_post WHERE \`first\` = 1;
    SELECT tid, message FROM pre_forum_post_3 WHERE \`first\` = 1;" >/dev/null
  t1=$(now)

  stub_cpu0=$(cpu_s "$stub_pid")
  db_cpu0=$(cpu_s "$SANDBOX_PID")
  FORUMSYNC_CONFIG_KEY=$key FORUMSYNC_SITE_URL=http://127.0.0.1:$stub_port \
    /usr/bin/time -v "$SANDBOX_DIR/run/dump" -config-file "$SANDBOX_DIR/run/dump.conf" \
    >"$SANDBOX_DIR/run/out" 2>"$SANDBOX_DIR/run/time" || status=$?
  # Exit status 1 with its report line: batches failed (under injected faults).
  if [ "${status:-0}" -ne 0 ]; then
    grep '导入未完成' "$SANDBOX_DIR/run/time" >&2 || { cat "$SANDBOX_DIR/run/time" >&2; exit 1; }
  fi
  status=0
  grep -q "导入 $n 个帖子" "$SANDBOX_DIR/run/out" && grep -q "导入 $n 个用户" "$SANDBOX_DIR/run/out" ||
    { echo "unexpected report:" >&2; cat "$SANDBOX_DIR/run/out" >&2; exit 1; }
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$SANDBOX_DIR/run/time")
  rss=$(awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$SANDBOX_DIR/run/time")
  awk -v n="$n" -v w="$wall" -v b="$(echo "$t1 - $t0" | bc)" -v r="$rss" \
    'BEGIN { printf "%-8d %-10.2f %-10.0f %-12.2f %-8.2f %-10s\n", n, w, 2 * n / w, b, w / b, r }'
  if [ -n "${BENCH_VERBOSE:-}" ]; then
    grep -E "User time|System time|Percent of CPU" "$SANDBOX_DIR/run/time" >&2
    echo "  sitestub CPU s: $(echo "$(cpu_s "$stub_pid") - $stub_cpu0" | bc)" \
      "mariadbd CPU s: $(echo "$(cpu_s "$SANDBOX_PID") - $db_cpu0" | bc)" >&2
  fi
  root -e "DROP DATABASE $db"
done
