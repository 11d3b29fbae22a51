# What the bench scripts share. Sourced after scripts/sandbox-mariadb.sh, with
# $build set to the build folder.

# Makes a scratch folder $work (named after $1) and starts a sandbox MariaDB
# in $work/mariadb; on exit, and on INT or TERM, stops the replicate and
# sitestub the script started ($rep_pid, $stub_pid, by PID) and the server,
# and removes the folder.
bench_sandbox() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  SANDBOX_DIR=$work/mariadb
  stub_pid=
  rep_pid=
  trap bench_cleanup EXIT
  trap 'exit 1' INT TERM
  sandbox_mariadb_start "$SANDBOX_DIR"
}
bench_cleanup() {
  stop_replicate
  stop_sitestub
  sandbox_mariadb_stop
  rm -rf "$work"
}
# End the replicate ($rep_pid) and sitestub ($stub_pid) the script started,
# by their process ids, for a script that starts them more than once.
stop_replicate() { [ -n "${rep_pid:-}" ] && kill "$rep_pid" 2>/dev/null && wait "$rep_pid" 2>/dev/null || true; rep_pid=; }
stop_sitestub() { [ -n "${stub_pid:-}" ] && kill "$stub_pid" 2>/dev/null && wait "$stub_pid" 2>/dev/null || true; stub_pid=; }

# The [mysql] table of a configuration for the sandbox server.
mysql_toml() {
  cat <<TOML
[mysql]
host = "127.0.0.1"
port = $SANDBOX_PORT
user = "$SANDBOX_USER"
password = "$SANDBOX_PASSWORD"
charset = "utf8mb4"
TOML
}

# replicate's configuration for layout $1 with table prefix $2 and
# enable_gzip $3, on the sandbox database bbs.
replicate_toml() {
  mysql_toml
  cat <<TOML
server_id = 777
[forum]
type = "$1"
database = "bbs"
table_prefix = "$2"
[site]
hostname = "bench"
token = "bench-token"
enable_gzip = $3
TOML
}

# Waits up to $3 seconds, looking every ${4:-0.1} s, until file $1 holds the
# text $2; fails (so that a bench stops rather than measures a program that
# never got going) when it does not.
wait_logged() {
  local step=${4:-0.1} tries
  tries=$(awk -v s="$3" -v p="$step" 'BEGIN { printf "%d", s / p }')
  for _ in $(seq "$tries"); do grep -q -- "$2" "$1" 2>/dev/null && return 0; sleep "$step"; done
  echo "$1: no \"$2\" within $3 s" >&2
  return 1
}

# Starts sitestub on a free loopback port, recording to $1/site.jsonl, with
# any further arguments as its options, and waits for its port: sets stub_pid
# and exports FORUMSYNC_SITE_URL.
start_sitestub() {
  export SITESTUB_TOKEN=bench-token
  rm -f "$1/port"
  "$build/cmd/sitestub/sitestub" --port 0 --port-file "$1/port" --record "$1/site.jsonl" "${@:2}" >/dev/null 2>&1 &
  stub_pid=$!
  for _ in $(seq 100); do [ -s "$1/port" ] && break; sleep 0.1; done
  export FORUMSYNC_SITE_URL=http://127.0.0.1:$(cat "$1/port")
}

