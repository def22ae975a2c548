#!/usr/bin/env bash
# The replication option of qx-mysql, scripts/report-server and qxadmin report-status, with
# real servers on loopback: two nodes (homes of their own, binary log on) and a reporting server.
#   replication-test.sh QXADMIN
# Ports: the first free ones from QX_TEST_REPL_PORT (default QX_TEST_MYSQL_PORT + 300, else 27100).
set -euo pipefail
qxadmin=${1:?usage: replication-test.sh QXADMIN}
here=$(cd "$(dirname "$0")/../.." && pwd)
qxmysql="$here/scripts/qx-mysql"
report="$here/scripts/report-server"
export QX_MYSQL_BUFFER_POOL=${QX_MYSQL_BUFFER_POOL:-128}
export QX_MYSQL_REDO_LOG=${QX_MYSQL_REDO_LOG:-48}
# The variables of a surrounding run must not turn replication on for every home here.
unset QX_MYSQL_REPLICATION QX_MYSQL_SERVER_ID QX_MYSQL_NODE_ADDRESS QX_MYSQL_REPORT_ADDRESS QX_MYSQL_REPORTING

work=$(mktemp -d /tmp/qxrepltest.XXXXXX)
failures=0
cleanup() {
  "$report" stop --home "$work/rep" >/dev/null 2>&1 || true
  for h in a b; do "$qxmysql" --root "$work/$h" stop >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=tests/replication/test-lib.sh
source "$here/tests/replication/test-lib.sh"

base=${QX_TEST_REPL_PORT:-$(( ${QX_TEST_MYSQL_PORT:-26800} + 300 ))}
port_a=$(free_port "$base")
port_b=$(free_port $((port_a + 1)))
port_r=$(free_port $((port_b + 1)))
pw_a=pwa$$
pw_b=pwb$$

sql_a() { mariadb -h127.0.0.1 -P"$port_a" -uroot -p"$pw_a" --batch --skip-column-names "$@"; }
sql_b() { mariadb -h127.0.0.1 -P"$port_b" -uroot -p"$pw_b" --batch --skip-column-names "$@"; }
rep_pw() { awk -F' *= *' '/^AdminPassword/ { print $2 }' "$work/rep/quorvex/config/qxsecure.ini"; }
sql_r() { mariadb -h127.0.0.1 -P"$port_r" -uroot -p"$(rep_pw)" --batch --skip-column-names "$@"; }
binlog_text() {  # HOME: every binary log of the home, rows decoded
  local d="$work/$1/MYSQL/MySQL Server 5.0/data"
  mariadb-binlog --base64-output=decode-rows -v "$d"/binlog.[0-9]*
}
listening_on() { ss -Hltn "src $1 and sport = :$2" | grep -q .; }

# --- Settings that must be refused before anything is written ------------------------------
mkdir -p "$work/bad"
while IFS='|' read -r what vars; do
  [ -n "$what" ] || continue
  if env $vars "$qxmysql" --root "$work/bad" --port "$port_a" init >/dev/null 2>"$work/bad.err"; then
    fail "refused: $what"
  elif [ -e "$work/bad/MYSQL" ]; then
    fail "refused without writing: $what"
  else
    pass "refused: $what ($(head -n1 "$work/bad.err"))"
  fi
done <<'EOF'
no server id|QX_MYSQL_REPLICATION=1 QX_MYSQL_REPORT_ADDRESS=127.0.0.1
server id 0|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=0 QX_MYSQL_REPORT_ADDRESS=127.0.0.1
server id too big|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=4294967296 QX_MYSQL_REPORT_ADDRESS=127.0.0.1
no report address|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=1
report address with SQL|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=1 QX_MYSQL_REPORT_ADDRESS=1.2.3.4';DROP
report address as a name|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=1 QX_MYSQL_REPORT_ADDRESS=reports.local
node address with other text|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=1 QX_MYSQL_REPORT_ADDRESS=127.0.0.1 QX_MYSQL_NODE_ADDRESS=127.0.0.2\nport=1
unknown switch|QX_MYSQL_REPLICATION=maybe
bad flush switch|QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=1 QX_MYSQL_REPORT_ADDRESS=127.0.0.1 QX_MYSQL_SYNC_BINLOG=2
EOF

# --- Node a from the environment, node b from config/replication.ini ------------------------
QX_MYSQL_REPLICATION=1 QX_MYSQL_SERVER_ID=11 QX_MYSQL_REPORT_ADDRESS=127.0.0.1 QX_MYSQL_NODE_ADDRESS=127.0.0.3 \
  "$qxmysql" --root "$work/a" --port "$port_a" --password "$pw_a" init >/dev/null
mkdir -p "$work/b/quorvex/config"
printf '[REPLICATION]\nEnabled = 1\nServerId = 12\nNodeAddress =\nReportAddress = 127.0.0.1\nSyncBinlog = 0\n' \
  >"$work/b/quorvex/config/replication.ini"
"$qxmysql" --root "$work/b" --port "$port_b" --password "$pw_b" init >/dev/null 2>"$work/b-init.err"
"$qxmysql" --root "$work/a" start >/dev/null
"$qxmysql" --root "$work/b" start >/dev/null

check "node a listens on 127.0.0.1 and its node address" listening_on 127.0.0.1 "$port_a"
check "node a listens on its node address" listening_on 127.0.0.3 "$port_a"
check "node a listens nowhere else" test "$(ss -Hltn "sport = :$port_a" | wc -l)" = 2
check "node b, without a node address, listens on 127.0.0.1 only" \
  test "$(ss -Hltn "sport = :$port_b" | awk '{ print $4 }')" = "127.0.0.1:$port_b"
check "node a's secret file is private" test "$(stat -c %a "$work/a/quorvex/config/qxrepl.secret")" = 600
check "node a's init file holds no clear password" \
  bash -c "! grep -qF \"\$(cat '$work/a/quorvex/config/qxrepl.secret')\" '$work/a/MYSQL/MySQL Server 5.0/replication.sql'"
check "the settings of node b come from replication.ini" \
  test "$(sql_b -e 'SELECT @@server_id, @@gtid_domain_id, @@log_bin, @@binlog_format, @@sync_binlog')" = "$(printf '12\t12\t1\tROW\t0')"
check "node a flushes its binary log at each commit" test "$(sql_a -e 'SELECT @@sync_binlog')" = 1
check "init warns that SyncBinlog 0 can lose acknowledged records" grep -q "warning: SyncBinlog 0" "$work/b-init.err"
# Servers sharing /tmp can meet on the names of their internal temporary tables.
check "each server keeps its temporary files in its own home" \
  test "$(sql_a -e 'SELECT @@tmpdir'):$(sql_b -e 'SELECT @@tmpdir')" = "$work/a/MYSQL/MySQL Server 5.0/tmp:$work/b/MYSQL/MySQL Server 5.0/tmp"
check "the temporary folder is the server's own" test "$(stat -c %a "$work/a/MYSQL/MySQL Server 5.0/tmp")" = 700
check "the replication user of node a: its own host, replication and the database list only" \
  test "$(sql_a -e "SELECT CONCAT(User, '@', Host) FROM mysql.user WHERE User = 'qxrepl'")" = "qxrepl@127.0.0.1"
grants=$(sql_a -e "SHOW GRANTS FOR 'qxrepl'@'127.0.0.1'")
check "the replication user's grants" grep -q '^GRANT SHOW DATABASES, REPLICATION SLAVE ON \*\.\* TO `qxrepl`@`127.0.0.1`' <<<"$grants"
check "the replication user logs in with the secret" \
  quiet mariadb -h127.0.0.1 -P"$port_a" -uqxrepl -p"$(cat "$work/a/quorvex/config/qxrepl.secret")" -e 'SELECT 1'

# An account database's rows go into the binary log; the database mysql does not.
sql_a -e "CREATE DATABASE acct_one; USE acct_one; CREATE TABLE t20261219 (id INT PRIMARY KEY, v VARCHAR(20));
  INSERT INTO t20261219 VALUES (1, 'rowmark-one'), (2, 'rowmark-two');
  INSERT INTO mysql.servers (Server_name, Host, Db, Username, Password, Port, Socket, Wrapper, Owner)
    VALUES ('qxtest', 'h', 'd', 'u', 'p', 1, '', 'mysql', '');
  CREATE DATABASE shared"
sql_b -e "CREATE DATABASE acct_two; USE acct_two; CREATE TABLE t20261219 (id INT PRIMARY KEY); INSERT INTO t20261219 VALUES (7);
  CREATE DATABASE SHARED"
log_a=$(binlog_text a)
check "the binary log holds the account database's rows" grep -q "@2='rowmark-two'" <<<"$log_a"
check "the binary log holds the account database's table" grep -q 'INSERT INTO `acct_one`.`t20261219`' <<<"$log_a"
check "the binary log holds nothing of mysql.* rows" bash -c "! grep -qi '\`mysql\`\.' <<<\"\$1\"" _ "$log_a"
check "the binary log holds nothing of the replication user" bash -c "! grep -qi qxrepl <<<\"\$1\"" _ "$log_a"

# The administrator's password changes of qxadmin stay out of the binary log.
(umask 077; printf '[SECURE]\nAdminPassword = %s\n' "$pw_a" >"$work/a/quorvex/config/qxsecure.ini")
printf '[DB_CONFIG]\nSQLPWD = %s\nFilePath = %s/attach/\n' \
  "$("$qxadmin" --home "$work/a/quorvex" password encipher "$pw_a")" "$work/a" >"$work/a/quorvex/config/dbconf.ini"
if QX_TEST_MYSQL_PORT=$port_a "$qxadmin" --home "$work/a/quorvex" secrets rotate >/dev/null; then
  pw_a=$(awk -F' *= *' '/^AdminPassword/ { print $2 }' "$work/a/quorvex/config/qxsecure.ini")
  log_a=$(binlog_text a)
  check "secrets rotate: the new password is not in the binary log" bash -c "! grep -qF -- '$pw_a' <<<\"\$1\"" _ "$log_a"
  check "secrets rotate: no account statement in the binary log" bash -c "! grep -qi 'ALTER USER' <<<\"\$1\"" _ "$log_a"
  check "secrets rotate: node a takes the new password" quiet sql_a -e 'SELECT 1'
else
  fail "secrets rotate on a node with a binary log"
fi

# --- The reporting server refuses clashing database names ------------------------------------
secret_a="$work/a/quorvex/config/qxrepl.secret"
secret_b="$work/b/quorvex/config/qxrepl.secret"
setup() {
  "$report" setup --home "$work/rep" --port "$port_r" --password-file "$secret_a" --node na=127.0.0.1:"$port_a" \
    --password-file "$secret_b" --node nb=127.0.0.1:"$port_b" "$@"
}
if setup >"$work/out" 2>&1; then
  fail "setup refuses a database name on two nodes"
else
  check "setup names the clash" grep -q 'account database "shared" is on both node na and node nb' "$work/out"
  check "setup changed nothing on a clash" bash -c "! '$qxmysql' --root '$work/rep' status >/dev/null 2>&1"
fi
# Each refusal below changes nothing either.
while IFS='|' read -r what expected args; do
  [ -n "$what" ] || continue
  # shellcheck disable=SC2086
  if "$report" setup --home "$work/rep" --port "$port_r" $args >"$work/out" 2>&1; then
    fail "setup refuses $what"
  elif grep -q -- "$expected" "$work/out"; then
    pass "setup refuses $what"
  else
    fail "setup refuses $what with a message naming it: $(cat "$work/out")"
  fi
done <<EOF
a wrong password|does not answer|--password-file $secret_b --node na=127.0.0.1:$port_a
a node that is down|does not answer|--password-file $secret_a --node na=127.0.0.1:$(free_port $((port_r + 1)))
a node without a password file|no --password-file|--node na=127.0.0.1:$port_a
a bad node name|bad node|--password-file $secret_a --node n-a=127.0.0.1:$port_a
the same node twice|given twice|--password-file $secret_a --node na=127.0.0.1:$port_a --node na=127.0.0.1:$port_a
the node's own server id|server id 11|--server-id 11 --password-file $secret_a --node na=127.0.0.1:$port_a
EOF

# --- Both nodes replicate into the reporting server ------------------------------------------
sql_b -e "DROP DATABASE shared"
check "setup with unique names" setup >/dev/null
rows_there() { test "$(sql_r -e "SELECT COUNT(*) FROM acct_one.t20261219; SELECT COUNT(*) FROM acct_two.t20261219" | paste -sd,)" = "$1"; }
check "the reporting server holds both nodes' rows" wait_for 60 rows_there 2,1
check "the reporting server holds no mysql.* rows of a node" test "$(sql_r -e "SELECT COUNT(*) FROM mysql.servers WHERE Server_name = 'qxtest'")" = 0
check "the reporting server holds no replication user" test "$(sql_r -e "SELECT COUNT(*) FROM mysql.user WHERE User = 'qxrepl'")" = 0

# Account statements on a node do not reach the reporting server's accounts; drops do reach it.
sql_a -e "ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '${pw_a}x'; ALTER USER 'root'@'127.0.0.1' IDENTIFIED BY '$pw_a';
  CREATE USER 'reader'@'127.0.0.1' IDENTIFIED BY 'r'; USE acct_one; INSERT INTO t20261219 VALUES (3, 'after');
  CREATE TABLE t20261218 (id INT); DROP TABLE t20261218"
sql_b -e "USE acct_two; DROP TABLE t20261219"
caught_up() {
  test "$(sql_r -e "SELECT COUNT(*) FROM acct_one.t20261219")" = 3 &&
    test "$(sql_r -e "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'acct_two'")" = 0
}
check "a node's later rows and its table drop replicate" wait_for 60 caught_up
check "a node's new user is not made on the reporting server" \
  test "$(sql_r -e "SELECT COUNT(*) FROM mysql.user WHERE User = 'reader'")" = 0
check "the reporting server's root keeps its password" quiet sql_r -e 'SELECT 1'

# --- report-status and report-server status ---------------------------------------------------
status() { "$qxadmin" --home "$work/rep/quorvex" report-status --port "$port_r" "$@"; }
all_running() { status >/dev/null; }
check "report-status: exit 0 when every connection runs" wait_for 60 all_running
text=$(status)
check "report-status names each connection with its node and state" \
  grep -qE "^na +127\.0\.0\.1:$port_a +Yes +Yes +0 " <<<"$text"
check "report-status shows node b" grep -qE "^nb +127\.0\.0\.1:$port_b +Yes +Yes +[0-9]+ " <<<"$text"
json=$(status --json)
check "report-status --json" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["running"] is True, d
names = sorted(c["name"] for c in d["connections"])
assert names == ["na", "nb"], names
for c in d["connections"]:
    assert c["io"] == "Yes" and c["sql"] == "Yes" and isinstance(c["seconds_behind"], int), c
    assert c["last_io_error"] == "" and c["gtid_io_pos"], c
' "$json"
printf '[SECURE]\nAdminPassword = %s\n' "$(rep_pw)" >"$work/pwini"
printf '%s\n' "$(rep_pw)" >"$work/pwline"
check "report-status takes a password file as INI" status --password-file "$work/pwini" >/dev/null
check "report-status takes a password file as one line" status --password-file "$work/pwline" >/dev/null
check "report-server status: exit 0" "$report" status --home "$work/rep" >/dev/null

"$qxmysql" --root "$work/b" stop >/dev/null
b_down() { ! status >/dev/null; }
check "report-status: exit 1 once node b is down" wait_for 60 b_down
json=$(status --json || true)
check "report-status --json shows node b not running" python3 -c '
import json, sys
d = json.loads(sys.argv[1])
assert d["running"] is False, d
c = {c["name"]: c for c in d["connections"]}
assert c["nb"]["io"] != "Yes" and c["nb"]["seconds_behind"] is None, c["nb"]
assert c["na"]["io"] == "Yes", c["na"]
' "$json"
rc=0
"$report" status --home "$work/rep" >/dev/null || rc=$?
check "report-server status: exit 1 with a connection down" test "$rc" = 1
check "report-status: a server that cannot be reached" bash -c "! '$qxadmin' report-status --port $(free_port $((port_r + 1))) --password-file '$work/pwline' 2>/dev/null"

# Node b stores on while the reporting server is away; both catch up.
"$report" stop --home "$work/rep" >/dev/null
rc=0
"$report" status --home "$work/rep" >/dev/null || rc=$?
check "report-server status: exit 3 when stopped" test "$rc" = 3
rm -rf "$work/b/MYSQL/MySQL Server 5.0/tmp"
"$qxmysql" --root "$work/b" start >/dev/null
check "start makes a missing temporary folder again" test -d "$work/b/MYSQL/MySQL Server 5.0/tmp"
sql_b -e "USE acct_two; CREATE TABLE t20261220 (id INT PRIMARY KEY); INSERT INTO t20261220 VALUES (1), (2), (3)"
"$report" start --home "$work/rep" >/dev/null
b_back() { test "$(sql_r -e "SELECT COUNT(*) FROM acct_two.t20261220")" = 3; }
check "after both were down, the reporting server catches up" wait_for 90 b_back
check "report-status: exit 0 again" wait_for 60 all_running

# A node left off the list is refused; replication off removes the user from node b.
rc=0
"$report" setup --home "$work/rep" --port "$port_r" --password-file "$secret_a" --node na=127.0.0.1:"$port_a" \
  >"$work/out" 2>&1 || rc=$?
check "setup refuses a list without a connection it has" grep -q "connection nb is set up but not on the list" "$work/out"
"$qxmysql" --root "$work/b" stop >/dev/null
printf '[REPLICATION]\nEnabled = 0\n' >"$work/b/quorvex/config/replication.ini"
"$qxmysql" --root "$work/b" init >/dev/null
"$qxmysql" --root "$work/b" start >/dev/null
check "replication off: no binary log and no replication user" \
  test "$(sql_b -e "SELECT @@log_bin, (SELECT COUNT(*) FROM mysql.user WHERE User = 'qxrepl')")" = "$(printf '0\t0')"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
