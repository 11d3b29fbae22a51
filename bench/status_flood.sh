#!/usr/bin/env bash
# The status endpoint of a running replicate under a flood: a sandbox
# MariaDB with an empty PHPWind forum, sitestub, replicate with
# [monitor] listen, and bench/status_flood timing /healthz while idle
# connections and slow clients are held open.
#
#   bench/status_flood.sh [build-dir] [IDLE SLOW]...   default: build, 1000 0  0 2  1000 5
#   REPLICATE_BIN=path bench/status_flood.sh ...       # another replicate (an older build)
#   STATUS_FLOOD_PROBES=3 bench/status_flood.sh ...    # probes per flood (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
shift || true
cmake --build "$build" --target replicate sitestub status_flood >/dev/null
replicate=${REPLICATE_BIN:-$build/cmd/replicate/replicate}

. scripts/sandbox-mariadb.sh
. bench/bench_lib.sh
bench_sandbox forumsync-bench
mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot -e "CREATE DATABASE bbs"
mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot bbs < tests/fixtures/phpwind8.sql
start_sitestub "$work"

# A free loopback port for the endpoint.
port=$(sandbox_free_port)
{
  replicate_toml phpwind pw_ false
  printf '[monitor]\nlisten = "127.0.0.1:%s"\n' "$port"
} > "$work/forum.toml"
mkdir -p "$work/bin" && cp "$replicate" "$work/bin/replicate"
# Room for the flood's descriptors on both sides.
ulimit -n 8192 2>/dev/null || true
"$work/bin/replicate" -config-file "$work/forum.toml" -d=false &
rep_pid=$!
wait_logged "$work/bin/log/bench.log" 'replication started' 10
curl -sS -o /dev/null "http://127.0.0.1:$port/healthz" || { echo "endpoint not answering" >&2; exit 1; }

"$build/bench/status_flood" "$port" "$@"
