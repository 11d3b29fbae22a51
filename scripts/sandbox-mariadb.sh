# Sourced by scripts/test and scripts/demo: a throwaway MariaDB server in its
# own data directory, loopback only, row-format binary log.
#
#   sandbox_mariadb_start DIR   starts it; sets SANDBOX_PORT, SANDBOX_PID,
#                               SANDBOX_SOCKET, SANDBOX_USER, SANDBOX_PASSWORD;
#                               SANDBOX_EXTRA_ARGS, when set, ends the server's
#                               command line (later options win: --server-id=2)
#   sandbox_mariadb_stop        stops the server this shell started (by PID)
#   sandbox_mariadb_stop DIR    stops the server of DIR (by its pid file), also
#                               one started by another shell

sandbox_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

sandbox_mariadb_start() {
  local dir=$1
  mkdir -p "$dir/data" "$dir/binlog" "$dir/tmp"
  SANDBOX_PORT=$(sandbox_free_port)
  SANDBOX_SOCKET=$dir/mysqld.sock
  SANDBOX_USER=forumsync
  SANDBOX_PASSWORD=${SANDBOX_PASSWORD:-sandbox-$RANDOM$RANDOM}
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  # A temporary folder of its own: a starting server removes every temporary
  # table it finds in its folder, other servers' too.
  mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" "${user_opt[@]}" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 || {
      echo "sandbox: mariadb-install-db failed; see $dir/install.log" >&2; return 1; }
  # The server's own command line, kept so that tests can restart it.
  SANDBOX_MARIADBD_ARGS="--no-defaults --datadir=$dir/data --socket=$SANDBOX_SOCKET \
--port=$SANDBOX_PORT --bind-address=127.0.0.1 --skip-name-resolve --tmpdir=$dir/tmp \
--pid-file=$dir/mysqld.pid --log-error=$dir/error.log --server-id=1 \
--log-bin=$dir/binlog/mysql-bin --binlog-format=ROW --binlog-row-image=FULL \
--max-connections=500 --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 \
--sync-binlog=0 ${user_opt[*]} ${SANDBOX_EXTRA_ARGS:-}"
  # shellcheck disable=SC2086
  mariadbd $SANDBOX_MARIADBD_ARGS >>"$dir/mariadbd.out" 2>&1 &
  SANDBOX_PID=$!
  # Out of the job table: tests kill and restart the server on purpose, and the
  # shell would otherwise report the killed job. Stopping polls the PID.
  disown "$SANDBOX_PID" 2>/dev/null || true
  local i
  for i in $(seq 1 300); do
    if mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot -e 'select 1' >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$SANDBOX_PID" 2>/dev/null; then
      echo "sandbox: mariadbd exited; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; return 1
    fi
    sleep 0.1
  done
  mariadb --no-defaults --socket="$SANDBOX_SOCKET" -uroot <<SQL || return 1
CREATE USER '$SANDBOX_USER'@'127.0.0.1' IDENTIFIED BY '$SANDBOX_PASSWORD';
GRANT ALL PRIVILEGES ON *.* TO '$SANDBOX_USER'@'127.0.0.1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  export SANDBOX_PORT SANDBOX_PID SANDBOX_SOCKET SANDBOX_USER SANDBOX_PASSWORD SANDBOX_MARIADBD_ARGS
}

sandbox_mariadb_stop() {
  local pid
  if [ $# -gt 0 ]; then
    [ -f "$1/mysqld.pid" ] || return 0
    pid=$(cat "$1/mysqld.pid")
    sandbox_kill "$pid"
    return 0
  fi
  [ -n "${SANDBOX_PID:-}" ] || return 0
  # The test suite may have restarted the server: stop whichever process holds the pid file now.
  pid=$SANDBOX_PID
  if [ -n "${SANDBOX_DIR:-}" ] && [ -f "$SANDBOX_DIR/mysqld.pid" ]; then pid=$(cat "$SANDBOX_DIR/mysqld.pid"); fi
  sandbox_kill "$pid"
  wait "$SANDBOX_PID" 2>/dev/null || true
  SANDBOX_PID=
}

# Ends process PID: SIGTERM, up to 10 s for it to go (a zombie counts as
# gone: its parent may be long gone), then SIGKILL.
sandbox_kill() {
  local pid=$1 i state
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null) || true
    [ -n "$state" ] && [ "$state" != Z ] || return 0
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
}
