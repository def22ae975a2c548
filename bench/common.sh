# Shared by bench/run and scripts/bench (source it; it only defines functions): the release
# build and a private MariaDB server for the benchmarks.
#
#   qx_bench_build      builds the release configuration with scripts/build (QX_BUILD_ROOT moves
#                       the build folders, as there) and sets QX_BENCH_BIN to its bench/ folder
#   qx_bench_db_start   initialises and starts a private server in a new folder under /tmp, with
#                       qx-mysql's default my.ini (durable commits), on QX_BENCH_MYSQL_PORT or the
#                       first free port from 18911; exports QX_TEST_MYSQL_PORT, QX_TEST_MYSQL_PASSWORD
#                       (default quendal) and QX_TEST_MYSQL_HOME for the benchmarks, and stops and
#                       removes the server when the calling shell exits (also on Ctrl+C).
#                       QX_BENCH_MAX_CONNECTIONS replaces my.ini's max_connections.
#   qx_bench_db_stop    stops and removes it at once

qx_bench_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

qx_bench_build() {
  "$qx_bench_root/scripts/build" release >/dev/null
  QX_BENCH_BIN="${QX_BUILD_ROOT:-$qx_bench_root/build}/release/bench"
}

qx_bench_free_port() {
  local p=$1
  while ss -Hltn "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  echo "$p"
}

qx_bench_db_start() {
  qx_bench_dbroot=$(mktemp -d /tmp/qxbenchdb.XXXXXX)
  export QX_TEST_MYSQL_PORT=${QX_BENCH_MYSQL_PORT:-$(qx_bench_free_port 18911)}
  export QX_TEST_MYSQL_PASSWORD=${QX_TEST_MYSQL_PASSWORD:-quendal}
  export QX_TEST_MYSQL_HOME="$qx_bench_dbroot"
  trap qx_bench_db_stop EXIT
  trap 'exit 130' INT TERM
  # mariadb-install-db has been seen to crash now and then on a loaded machine: one more try.
  if ! qx_bench_db_init >/dev/null 2>&1; then
    echo "bench: creating the private database failed, trying once more" >&2
    rm -rf "$qx_bench_dbroot"
    mkdir -p "$qx_bench_dbroot"
    qx_bench_db_init >/dev/null
  fi
  if [ -n "${QX_BENCH_MAX_CONNECTIONS:-}" ]; then
    sed -i "s/^max_connections = .*/max_connections = $QX_BENCH_MAX_CONNECTIONS/" \
      "$qx_bench_dbroot/MYSQL/MySQL Server 5.0/my.ini"
  fi
  "$qx_bench_root/scripts/qx-mysql" --root "$qx_bench_dbroot" start >/dev/null
}

qx_bench_db_init() {
  "$qx_bench_root/scripts/qx-mysql" --root "$qx_bench_dbroot" --port "$QX_TEST_MYSQL_PORT" \
    --password "$QX_TEST_MYSQL_PASSWORD" init
}

qx_bench_db_stop() {
  [ -n "${qx_bench_dbroot:-}" ] || return 0
  "$qx_bench_root/scripts/qx-mysql" --root "$qx_bench_dbroot" stop >/dev/null 2>&1 || true
  rm -rf "$qx_bench_dbroot"
  qx_bench_dbroot=
}
