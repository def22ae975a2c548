#!/usr/bin/env bash
# The Debian package on this machine, for real: build it, install it, run the service and its
# database server from their units, log a gateway in and store a batch, check the service's
# user and limits, kill the database server and see it come back (with a second MariaDB on
# the host) and the next batch stored, make the service run out of descriptors, then remove
# and purge. Where systemd is not PID 1 (a container) the units' ExecStart lines run under
# unit_runner, which applies their User=, limits and restart rules, and `systemd-analyze
# verify` checks the unit files.
#   package-test.sh SOURCE_DIR UNIT_RUNNER
# Needs root; exits 77 (skipped) with the reason otherwise.
set -euo pipefail
src=$1
runner=$2
skip() { echo "package test skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "it installs a package and needs root"
dpkg-query -W -f='${Status}' quorvex 2>/dev/null | grep -q installed && skip "a quorvex package is installed here"
[ ! -e /opt/quorvex ] || skip "/opt/quorvex exists"
! getent passwd quorvex >/dev/null || skip "a user quorvex exists"

root=/opt/quorvex
prog=$root/quorvex
units=/etc/systemd/system
work=$(mktemp -d /tmp/qxpkg.XXXXXX)
chmod 755 "$work"
systemd_runs=0
[ -d /run/systemd/system ] && systemd_runs=1

fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "== $*"; }
# until SECONDS COMMAND...: true once the command succeeds within the time.
until_ok() {
  local t=$1; shift
  local end=$((SECONDS + t))
  while ! "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.3
  done
}
free_port() {
  local p=$1
  while ss -Hltun "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  echo "$p"
}
listening() { ss -Hltn "sport = :$1" | grep -q .; }

runner_pids=()
other_root=
cleanup() {
  set +e
  for p in "${runner_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${runner_pids[@]}"; do wait "$p" 2>/dev/null; done
  if [ "$systemd_runs" = 1 ]; then systemctl stop quorvex.service quorvex-mysql.service 2>/dev/null; fi
  if [ -n "$other_root" ]; then "$src/scripts/qx-mysql" --root "$other_root" stop >/dev/null 2>&1; fi
  if getent passwd quorvex >/dev/null; then pkill -KILL -u quorvex 2>/dev/null; sleep 0.5; fi
  if dpkg-query -W quorvex >/dev/null 2>&1; then dpkg --purge quorvex >/dev/null 2>&1; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Ports: the product's own where systemd runs the units; under the runner the next free ones
# from them, given to the programs as the test suites do.
if [ "$systemd_runs" = 1 ]; then
  sync_port=810; db_port=811; control_port=812
else
  db_port=$(free_port 811); sync_port=$(free_port 810)
  [ "$sync_port" != "$db_port" ] || sync_port=$(free_port $((db_port + 1)))
  control_port=$(free_port 812)
  while [ "$control_port" = "$sync_port" ] || [ "$control_port" = "$db_port" ]; do
    control_port=$(free_port $((control_port + 1)))
  done
fi
env_args=(QX_TEST_SYNC_PORT=$sync_port QX_TEST_MYSQL_PORT=$db_port QX_TEST_CONTROL_PORT=$control_port)
export "${env_args[@]}"

step "build the package"
deb=$("$src/scripts/package" | tail -n 1)
[ -f "$deb" ] || fail "scripts/package made no package"
deps=$(dpkg-deb -f "$deb" Depends)
for d in mariadb-server liblzo2-2 libmariadb3; do
  grep -q "$d" <<<"$deps" || fail "the package does not depend on $d: $deps"
done

step "dpkg -i"
QX_MYSQL_PORT=$db_port dpkg -i "$deb" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i"; }
getent passwd quorvex >/dev/null || fail "no user quorvex"
quid=$(id -u quorvex)
for f in quorvex timer qxadmin qxgate qx-mysql; do [ -x "$prog/$f" ] || fail "$prog/$f missing"; done
"$prog/quorvex" --version | grep -q "quorvex (Quorvex) " || fail "quorvex --version"
secure=$prog/config/qxsecure.ini
[ "$(stat -c '%a %U' "$secure")" = "600 quorvex" ] || fail "qxsecure.ini is $(stat -c '%a %U' "$secure")"
admin_pw=$(sed -n 's/^AdminPassword *= *//p' "$secure")
[ "${#admin_pw}" -ge 20 ] && [ "$admin_pw" != quendal ] || fail "no generated administrator password"
[ "$(stat -c '%U' "$root/MYSQL/MySQL Server 5.0/data")" = quorvex ] || fail "the data folder is not quorvex's"
for u in quorvex.service quorvex-mysql.service; do [ -f "$units/$u" ] || fail "$u not installed"; done
grep -qx "Requires=quorvex-mysql.service" "$units/quorvex.service" || fail "quorvex.service does not require the server"
grep -qx "RestartPreventExitStatus=150" "$units/quorvex.service" || fail "no RestartPreventExitStatus=150"
grep -qx "User=quorvex" "$units/quorvex-mysql.service" || fail "the server's unit has no User=quorvex"
systemd-analyze verify "$units/quorvex-mysql.service" "$units/quorvex.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log"; fail "systemd-analyze verify"; }
if grep -E "quorvex(-mysql)?\.service" "$work/verify.log"; then fail "systemd-analyze verify complains"; fi

mysql_root() { MYSQL_PWD=$admin_pw mariadb -h127.0.0.1 -P"$db_port" -uroot -N "$@"; }
server_pid() { tr -dc '0-9' <"$root/MYSQL/MySQL Server 5.0/data/mariadbd.pid" 2>/dev/null; }
service_pid() {
  if [ "$systemd_runs" = 1 ]; then systemctl show -P MainPID quorvex.service; else cat "$work/svc/pid" 2>/dev/null; fi
}

step "start the units"
start_units() {
  if [ "$systemd_runs" = 1 ]; then
    systemctl start quorvex.service || { systemctl status quorvex.service quorvex-mysql.service; return 1; }
    return 0
  fi
  mkdir -p "$work/db" "$work/svc"
  "$runner" "$units/quorvex-mysql.service" "$work/db" >>"$work/db/out.log" 2>&1 &
  runner_pids+=($!)
  until_ok 120 listening "$db_port" || { tail -n 30 "$root/MYSQL/MySQL Server 5.0/data/mariadbd.err"; return 1; }
  "$runner" "$units/quorvex.service" "$work/svc" "${env_args[@]}" >>"$work/svc/out.log" 2>&1 &
  runner_pids+=($!)
  until_ok 60 grep -q "READY=1" "$work/svc/notify" || { cat "$work/svc/out.log"; return 1; }
}
start_units || fail "the units did not start"
listening "$sync_port" || fail "READY=1 came before port $sync_port was bound"
mysql_root -e "select 1" >/dev/null || fail "the generated password does not open the database"
if MYSQL_PWD=quendal mariadb -h127.0.0.1 -P"$db_port" -uroot -e "select 1" >/dev/null 2>&1; then
  fail "the published default password opens the database"
fi

step "the service's user and limits"
spid=$(service_pid)
[ -n "$spid" ] && [ -d "/proc/$spid" ] || fail "no service process"
grep -qE "^Uid:\s+$quid\s" "/proc/$spid/status" || fail "the service does not run as quorvex: $(grep Uid "/proc/$spid/status")"
nofile=65536
if [ "$systemd_runs" = 0 ]; then
  nofile=$(cat "$work/svc/nofile")
  [ "$nofile" = 65536 ] || echo "note: this machine allows at most $nofile descriptors; the runner applied that"
fi
grep -qE "^Max open files\s+$nofile\s+$nofile\s" "/proc/$spid/limits" || fail "$(grep 'open files' "/proc/$spid/limits")"
grep -qE "^Uid:\s+$quid\s" "/proc/$(server_pid)/status" || fail "the database server does not run as quorvex"
# Under the service manager the watchdog copy is not started.
for p in /proc/[0-9]*; do
  if [ "$(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)" = "$prog/quorvex -w " ]; then fail "a watchdog copy runs"; fi
done

step "a gateway stores a batch"
runuser -u quorvex -- "$prog/qxadmin" --home "$prog" account add gw1 pw1 qx_gw1 >/dev/null || fail "account add"
gate() { "$prog/qxgate" --home "$prog" --port "$sync_port" --account gw1 --password pw1 --mac 00:11:22:33:44:55 "$@"; }
rows() { mysql_root -e "select count(*) from qx_gw1.oprlog" 2>/dev/null; }
gate send-logs --table oprlog --count 100 --batch 50 >"$work/gate1.log" 2>&1 || { cat "$work/gate1.log"; fail "send-logs"; }
until_ok 60 test "$(rows)" = 100 || fail "stored $(rows) of 100 records"

step "a second MariaDB on the host, then our database server killed with its tmp folder gone"
other_root=$work/other
"$src/scripts/qx-mysql" --root "$other_root" --port "$(free_port $((db_port + 1000)))" --password other init >/dev/null
"$src/scripts/qx-mysql" --root "$other_root" start >/dev/null
old_pid=$(server_pid)
rm -rf "$root/MYSQL/MySQL Server 5.0/tmp"
kill -KILL "$old_pid"
until_ok 10 bash -c "! kill -0 $old_pid" || fail "the server did not die"
restarted() { local p; p=$(server_pid); [ -n "$p" ] && [ "$p" != "$old_pid" ] && kill -0 "$p" && listening "$db_port"; }
until_ok 120 restarted || fail "the database server was not started again"
[ -d "$root/MYSQL/MySQL Server 5.0/tmp" ] || fail "the server's tmp folder was not made again"
[ "$systemd_runs" = 1 ] || grep -q "signal 9" "$work/db/exits" || fail "the runner saw no SIGKILL"
# The service's sessions meet the restarted server; the gateway's next batch is stored.
until_ok 120 bash -c "$(declare -f gate); prog='$prog' sync_port='$sync_port' gate send-logs --table oprlog \
  --count 100 --first-seq 101 --batch 50" || fail "the next batch was not taken"
until_ok 60 test "$(rows)" = 200 || fail "stored $(rows) of 200 records after the restart"
kill -0 "$spid" || fail "the service died with its database server"
"$src/scripts/qx-mysql" --root "$other_root" stop >/dev/null
other_root=

step "rotate the administrator password while the service runs"
runuser -u quorvex -- "$prog/qxadmin" --home "$prog" secrets rotate >/dev/null || fail "secrets rotate"
new_pw=$(sed -n 's/^AdminPassword *= *//p' "$secure")
[ "$new_pw" != "$admin_pw" ] || fail "the password did not change"
[ "$(stat -c '%a %U' "$secure")" = "600 quorvex" ] || fail "qxsecure.ini after rotate is $(stat -c '%a %U' "$secure")"
admin_pw=$new_pw
mysql_root -e "select 1" >/dev/null || fail "the rotated password does not open the database"
gate send-logs --table oprlog --count 50 --first-seq 201 >/dev/null 2>&1 || fail "send-logs after rotate"
until_ok 60 test "$(rows)" = 250 || fail "stored $(rows) of 250 records after the rotation"
# Run by root, the rotation leaves both files to the service's user.
"$prog/qxadmin" --home "$prog" secrets rotate >/dev/null || fail "secrets rotate as root"
for f in "$secure" "$prog/config/dbconf.ini"; do
  [ "$(stat -c '%a %U' "$f")" = "600 quorvex" ] || fail "$f after rotate as root is $(stat -c '%a %U' "$f")"
done
admin_pw=$(sed -n 's/^AdminPassword *= *//p' "$secure")
gate send-logs --table oprlog --count 50 --first-seq 251 >/dev/null 2>&1 || fail "send-logs after rotate as root"
until_ok 60 test "$(rows)" = 300 || fail "stored $(rows) of 300 records after the rotation as root"

if [ "$systemd_runs" = 0 ]; then
  step "a descriptor shortage ends the service with a failure status"
  kill -TERM "${runner_pids[1]}"
  wait "${runner_pids[1]}" || true
  tail -n 1 "$work/svc/exits" | grep -qx "exit 0" || fail "a stop asked for: $(tail -n 1 "$work/svc/exits")"
  sed -e 's/^LimitNOFILE=.*/LimitNOFILE=64/' -e 's/^Restart=.*/Restart=no/' "$units/quorvex.service" >"$work/low.service"
  mkdir -p "$work/low"
  "$runner" "$work/low.service" "$work/low" "${env_args[@]}" >"$work/low/out.log" 2>&1 &
  low=$!
  until_ok 60 grep -q "READY=1" "$work/low/notify" || fail "the service did not start with 64 descriptors"
  # Gateways at once until a login finds no descriptor left for its database connection and
  # its settings (which of its steps runs short first depends on timing, so a few rounds).
  for round in 1 2 3 4 5 6; do
    "$prog/qxgate" --home "$prog" --port "$sync_port" --password pw1 --mac 00:11:22:00:00:01 load --gateways 60 \
      --accounts gw1 --table oprlog --count 10 >>"$work/load.log" 2>&1 || true
    until_ok 10 test -s "$work/low/exits" && break
  done
  test -s "$work/low/exits" || { kill -TERM "$low"; tail -n 20 "$work/load.log"; fail "the service did not stop at the shortage"; }
  wait "$low" || true
  tail -n 1 "$work/low/exits" | grep -qx "exit 1" || fail "the shortage ended with $(tail -n 1 "$work/low/exits")"
  # The database server is the only unit left running; the removal stops it as -u would.
  kill -TERM "${runner_pids[0]}"
  wait "${runner_pids[0]}" || true
  runner_pids=()
fi

step "dpkg -r keeps the data, dpkg --purge removes it"
dpkg -r quorvex >"$work/remove.log" 2>&1 || { cat "$work/remove.log"; fail "dpkg -r"; }
for u in quorvex.service quorvex-mysql.service; do [ ! -e "$units/$u" ] || fail "$u left after dpkg -r"; done
[ ! -e "$prog/quorvex" ] || fail "the program is left after dpkg -r"
[ -f "$secure" ] && [ -d "$root/MYSQL/MySQL Server 5.0/data/qx_gw1" ] || fail "dpkg -r removed the data"
dpkg --purge quorvex >"$work/purge.log" 2>&1 || { cat "$work/purge.log"; fail "dpkg --purge"; }
[ ! -e "$root" ] || fail "$root left after purge"
! getent passwd quorvex >/dev/null || fail "the user quorvex is left after purge"
echo "package test passed"
