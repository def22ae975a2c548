#!/usr/bin/env bash
# Moving an account from one node to another by the procedure of docs/scaling.md, with the real
# programs on loopback: two runtime homes (binary log on) with their services, a reporting server,
# and a gateway (qxgate) that streams into node A, moves, and resumes on node B from the positions
# it had. The reporting server ends with every record exactly once.
#   move-account-test.sh BUILD_DIR     (the build whose programs layout-home installs)
set -euo pipefail
build=${1:?usage: move-account-test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
report="$here/scripts/report-server"
export QX_MYSQL_BUFFER_POOL=${QX_MYSQL_BUFFER_POOL:-128}
export QX_MYSQL_REDO_LOG=${QX_MYSQL_REDO_LOG:-48}
unset QX_MYSQL_REPLICATION QX_MYSQL_SERVER_ID QX_MYSQL_NODE_ADDRESS QX_MYSQL_REPORT_ADDRESS QX_MYSQL_REPORTING

work=$(mktemp -d /tmp/qxmovetest.XXXXXX)
mkdir -p "$work/units"
failures=0
# The pids of the programs of home H (service, watchdog, timer).
home_pids() {
  local d exe
  for d in /proc/[0-9]*; do
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    case "$exe" in "$work/$1/quorvex/"*) echo "${d#/proc/}" ;; esac
  done
}
# Ends the programs of both homes by their process ids.
end_programs() {
  local pid
  for pid in $(home_pids A) $(home_pids B); do kill -KILL "$pid" 2>/dev/null || true; done
}
cleanup() {
  end_programs
  "$report" stop --home "$work/rep" >/dev/null 2>&1 || true
  for h in A B; do "$work/$h/quorvex/qx-mysql" stop >/dev/null 2>&1 || true; done
  if [ "$failures" -gt 0 ]; then
    mkdir -p "/tmp/qxmovetest-failed-$$"
    for h in A B; do cp -r "$work/$h/quorvex/log" "/tmp/qxmovetest-failed-$$/$h-log" 2>/dev/null || true; done
    echo "logs kept in /tmp/qxmovetest-failed-$$" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/replication/test-lib.sh
source "$here/tests/replication/test-lib.sh"

base=${QX_TEST_MOVE_PORT:-$(( ${QX_TEST_MYSQL_PORT:-26800} + 400 ))}
next=$base
# take_port VARIABLE: the next free port (not in a subshell: `next` moves on).
take_port() { next=$(free_port "$next"); printf -v "$1" '%s' "$next"; next=$((next + 1)); }
declare -A sync_port mysql_port control_port
for h in A B; do
  take_port p; sync_port[$h]=$p
  take_port p; mysql_port[$h]=$p
  take_port p; control_port[$h]=$p
done
take_port port_r

# in_home H COMMAND...: runs a command in home H's program directory with its ports.
in_home() {
  local h=$1
  shift
  (cd "$work/$h/quorvex" && env QX_TEST_SYNC_PORT="${sync_port[$h]}" QX_TEST_MYSQL_PORT="${mysql_port[$h]}" \
    QX_TEST_CONTROL_PORT="${control_port[$h]}" QX_TEST_EVENT_SCOPE="move$$$h" QX_SYSTEMCTL=true \
    QX_SYSTEMD_UNIT_DIR="$work/units" "$@")
}
admin_pw() { awk -F' *= *' '/^AdminPassword/ { print $2 }' "$work/$1/quorvex/config/qxsecure.ini"; }
sql() {  # HOME SQL...
  local h=$1
  shift
  mariadb -h127.0.0.1 -P"${mysql_port[$h]}" -uroot -p"$(admin_pw "$h")" --batch --skip-column-names "$@"
}
rep_sql() { mariadb -h127.0.0.1 -P"$port_r" -uroot -p"$(admin_pw rep)" --batch --skip-column-names "$@"; }
start_service() { in_home "$1" setsid ./quorvex -d </dev/null >>"$work/$1/quorvex/console.txt" 2>&1 & }
serving() { ss -Hltn "sport = :${sync_port[$1]}" | grep -q .; }
no_programs() { [ -z "$(home_pids "$1")" ]; }
stop_service() {
  in_home "$1" ./quorvex -e >/dev/null 2>&1 || true
  wait_for 30 no_programs "$1" || kill -KILL $(home_pids "$1") 2>/dev/null || true
}
gate() {  # HOME COMMAND...
  local h=$1
  shift
  in_home "$h" ./qxgate --home . --port "${sync_port[$h]}" --account acme --password pw1 --mac 00:11:22:33:44:01 "$@"
}
position_f() { gate "$1" login | awk '$2 == "F" && $3 == "F20240131" { print $6 }'; }

server_id=31
for h in A B; do
  QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=$server_id QX_MYSQL_REPORT_ADDRESS=127.0.0.1 \
    QX_LAYOUT_BUILD="$build" QX_MYSQL_PORT="${mysql_port[$h]}" "$here/scripts/layout-home" "$work/$h" >/dev/null
  server_id=$((server_id + 1))
  in_home "$h" ./qx-mysql start >/dev/null
  start_service "$h"
done
for h in A B; do check "node $h serves" wait_for 60 serving "$h"; done
in_home A ./qxadmin --home . account add acme pw1 acme_db >/dev/null
in_home B ./qxadmin --home . account add other pw2 other_db >/dev/null
"$report" setup --home "$work/rep" --port "$port_r" \
  --password-file "$work/A/quorvex/config/qxrepl.secret" --node a=127.0.0.1:"${mysql_port[A]}" \
  --password-file "$work/B/quorvex/config/qxrepl.secret" --node b=127.0.0.1:"${mysql_port[B]}" >/dev/null

# The gateway streams into node A.
gate A send-logs --table F20240131 --count 1200 --batch 300 >/dev/null
rows() { test "$(sql "$1" -e 'SELECT COUNT(*) FROM acme_db.F20240131')" = "$2"; }
check "node A stores the first records" wait_for 60 rows A 1200
saved() { test "$(position_f A)" = 1201; }
check "node A's positions are past them" wait_for 30 saved

# 1. The account leaves node A; its positions are saved.
in_home A ./qxadmin --home . account remove acme >/dev/null
none_online() {
  local out
  out=$(in_home A ./qxadmin --home . sessions) && grep -q '^acme ' <<<"$out" && ! awk '$1 == "acme" && $3 == "yes"' <<<"$out" | grep -q .
}
check "no gateway of the account is online on node A" wait_for 30 none_online
refused_on_a() { ! gate A login >/dev/null 2>&1; }
check "node A refuses the account now" refused_on_a
# 2. The reporting server holds everything of node A.
pos_a=$(sql A -e 'SELECT @@gtid_binlog_pos')
check "the reporting server caught up with node A" test "$(rep_sql -e "SELECT MASTER_GTID_WAIT('$pos_a', 60)")" = 0
# 3. The database to node B outside the binary logs.
( echo 'SET SESSION sql_log_bin = 0;'
  mariadb-dump -h127.0.0.1 -P"${mysql_port[A]}" -uroot -p"$(admin_pw A)" --single-transaction --databases acme_db
) | sql B
# 4. The positions and the attachment folder.
cp -p "$work/A/quorvex/config/syncpos/acme.dat" "$work/B/quorvex/config/syncpos/acme.dat"
if [ -d "$work/A/attach/acme_db" ]; then cp -rp "$work/A/attach/acme_db" "$work/B/attach/"; fi
# 5. The account on node B, whose service then reads the positions again.
in_home B ./qxadmin --home . account add acme pw1 acme_db --no-db >/dev/null
stop_service B
start_service B
check "node B serves again" wait_for 60 serving B
# 7. Node A drops its copy outside the binary log.
sql A -e 'SET SESSION sql_log_bin = 0; DROP DATABASE acme_db'
rm -f "$work/A/quorvex/config/syncpos/acme.dat"
rm -rf "$work/A/attach/acme_db"

# 6. The gateway logs in to node B and resumes where it was.
resume=$(position_f B)
check "node B gives the gateway the positions it had on node A" test "$resume" = 1201
gate B send-logs --table F20240131 --first-seq "$resume" --count 800 --batch 200 >/dev/null
check "node B stores the rest" wait_for 60 rows B 2000
past_on_b() { test "$(position_f B)" = 2001; }
check "node B's positions are past them" wait_for 30 past_on_b

pos_b=$(sql B -e 'SELECT @@gtid_binlog_pos')
pos_a=$(sql A -e 'SELECT @@gtid_binlog_pos')
check "the reporting server caught up with both nodes" \
  test "$(rep_sql -e "SELECT MASTER_GTID_WAIT('$pos_a,$pos_b', 60)")" = 0
on_report=$(rep_sql -e 'SELECT COUNT(*) FROM acme_db.F20240131')
on_b=$(sql B -e 'SELECT COUNT(*) FROM acme_db.F20240131')
check "the reporting server holds every record once (2000, node B $on_b, reporting $on_report)" \
  test "$on_report" = 2000 -a "$on_b" = 2000
check "the reporting server's table equals node B's" \
  test "$(rep_sql -e 'CHECKSUM TABLE acme_db.F20240131' | cut -f2)" = "$(sql B -e 'CHECKSUM TABLE acme_db.F20240131' | cut -f2)"
check "node A holds the database no more" test "$(sql A -e "SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'acme_db'")" = 0
check "both connections run" quiet "$report" status --home "$work/rep"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
