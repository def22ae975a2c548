#!/usr/bin/env bash
# Two Quorvex nodes and one reporting server, each in a network namespace of its own with a
# real address (tests/system/multinode-lib.sh draws the network), the real programs of the
# build folder BUILD, and four gateways (qxgate, in a namespace of their own) streaming into
# both nodes over the bridge. While they stream, the reporting server is stopped and started
# again, and node 1's database server is killed (until a kill cuts a gateway's session) and
# started again by its service. At the end the reporting server must hold every record of
# both nodes exactly once, and every table of every account database (day tables, statistics
# tables, the registers) with the same rows, column sums and checksum as on its node.
#
#   tests/system/multinode-test.sh BUILD
#
# Exit 0 passed, 1 failed, 77 skipped (no root, no ip, no network namespaces here).
# QX_SYSTEM_LONG=1: 400,000 records per gateway instead of 60,000, and the reporting server is
# killed instead of stopped.
set -uo pipefail
build=${1:?usage: multinode-test.sh BUILD}
build=$(cd "$build" && pwd)
# shellcheck source=multinode-lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/multinode-lib.sh"

if ! reason=$(mn_can_run); then
  echo "multinode: skipped: network namespaces cannot be made here ($reason)"
  exit 77
fi
for program in service/quorvex tools/qxadmin/qxadmin tools/qxgate/qxgate; do
  [ -x "$build/$program" ] || { echo "multinode: $build/$program is missing: build first" >&2; exit 1; }
done
[ -x "$MN_SRC/scripts/report-server" ] || { echo "multinode: scripts/report-server is missing" >&2; exit 1; }

long=${QX_SYSTEM_LONG:-0}
# Sessions of CHUNK records with short pauses between them: a kill mostly lands inside one.
if [ "$long" = 1 ]; then total=400000 chunk=4000; else total=60000 chunk=2000; fi
pause=0.1
export MN_GATEWAY_LIMIT=$((long == 1 ? 1800 : 400))

mn_setup "$build" || exit 1
mn_node 1 || exit 1
mn_node 2 || exit 1
mn_report_setup || exit 1

# Four gateways, two per node, one per account: kinds F, A (node 1) and F, T (node 2), so that
# every aggregated kind fills statistics tables while the stream runs.
declare -A table_of=([n1a]=F20240131 [n1b]=A20240131 [n2a]=F20240131 [n2b]=T20240131)
declare -A node_of=([n1a]=1 [n1b]=1 [n2a]=2 [n2b]=2)
declare -A mac_of=([n1a]=02:00:00:00:01:01 [n1b]=02:00:00:00:01:02 [n2a]=02:00:00:00:02:01 [n2b]=02:00:00:00:02:02)
declare -A seed_of=([n1a]=1 [n1b]=7 [n2a]=3 [n2b]=11)
# start_gateways UPTO: every gateway sends its records up to UPTO, resuming where its login
# position says (the second call goes on from where the first one ended).
gateway_pids=()
start_gateways() {
  local account
  gateway_pids=()
  for account in n1a n1b n2a n2b; do
    mn_gateway "${node_of[$account]}" "$account" "${mac_of[$account]}" "${table_of[$account]}" "$1" "$chunk" \
      "$pause" "${seed_of[$account]}" >>"$MN_DIR/gateway-$account.log" 2>&1 &
    gateway_pids+=($!)
  done
  mn_log "4 gateways streaming up to record $1"
}
join_gateways() {
  local pid bad=0 account
  for pid in "${gateway_pids[@]}"; do wait "$pid" || bad=1; done
  for account in n1a n1b n2a n2b; do tail -n 1 "$MN_DIR/gateway-$account.log"; done
  [ "$bad" = 0 ] || mn_fail "a gateway did not finish"
}

# wait_rows NODE ACCOUNT ROWS: until the account's day table holds ROWS rows (at most 300 s).
wait_rows() {
  local node=$1 account=$2 want=$3 deadline=$((SECONDS + 300)) n
  while :; do
    n=$(mn_rows "$node" "$(mn_database "$account")" "${table_of[$account]}")
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge "$want" ] && return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      mn_fail "$account holds ${n:-nothing} of ${table_of[$account]} after 300 s, waiting for $want"
      return 1
    fi
    sleep 0.2
  done
}

# check_once LABEL ROOT DATABASE TABLE N: records 1 to N, each exactly once.
check_once() {
  local got
  got=$(sql_home "$2" "$3" "select count(*), count(distinct record_id), min(record_id), max(record_id) from $4" | tr '\t' ' ')
  if [ "$got" != "$5 $5 1 $5" ]; then
    mn_fail "$1: $3.$4 holds [rows distinct min max] = [$got], not records 1 to $5 once each"
    return 1
  fi
}
# check_all N: both nodes and the reporting server hold records 1 to N of every gateway once.
check_all() {
  local account db bad=0
  for account in n1a n1b n2a n2b; do
    db=$(mn_database "$account")
    check_once "node ${node_of[$account]}" "$(mn_root "${node_of[$account]}")" "$db" "${table_of[$account]}" "$1" || bad=1
    check_once "reporting server" "$(mn_report_home)" "$db" "${table_of[$account]}" "$1" || bad=1
  done
  return $bad
}

# ---- First half: node 1's database server killed mid-stream ----
# Its service sees it gone and starts it again, and its gateways resume from their login
# positions. A kill that lands between two sessions of both gateways cuts nothing: the next
# one comes at a later point, at most four in all.
half=$((total / 2))
start_gateways "$half"
resumes() { cat "$MN_DIR/gateway-n1a.log" "$MN_DIR/gateway-n1b.log" | grep -c ' resumed at ' || true; }
for kill_round in 1 2 3 4; do
  wait_rows 1 n1a $((half * kill_round / 6)) || exit 1
  killed=$(mn_db_pid 1)
  [ -n "$killed" ] || { mn_fail "node 1's database server is not running"; exit 1; }
  rows_before=$(mn_rows 1 qx_n1a F20240131)
  kill -KILL "$killed"
  [ "$rows_before" -lt "$half" ] || { mn_fail "node 1's stream had ended before the kill"; exit 1; }
  mn_log "node 1: database server $killed killed at $rows_before rows of n1a"
  deadline=$((SECONDS + 120))
  until now=$(mn_db_pid 1) && [ -n "$now" ] && [ "$now" != "$killed" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { mn_fail "node 1's service did not start its database again in 120 s"; exit 1; }
    sleep 0.2
  done
  mn_log "node 1: database server running again as $now"
  # The gateways' next logins tell whether a session was cut.
  deadline=$((SECONDS + 30))
  until [ "$(resumes)" -gt 0 ] || [ "$SECONDS" -ge "$deadline" ] ||
        [ "$(mn_rows 1 qx_n1a F20240131)" -ge $((rows_before + 2 * chunk)) ]; do
    sleep 0.2
  done
  [ "$(resumes)" = 0 ] || break
done
[ "$(resumes)" -gt 0 ] || { mn_fail "none of the kills cut a session of node 1's gateways"; exit 1; }
mn_log "node 1's gateways resumed $(resumes) times"
join_gateways || exit 1
# The services still run (their converters and registers may still write): the equality is
# awaited, within a bound.
mn_compare_settled 120 || exit 1
check_all "$half" || exit 1
mn_log "first half equal on the reporting server"

# ---- Second half: the reporting server away while both nodes go on storing, then back ----
start_gateways "$total"
wait_rows 2 n2a $((half + half / 5)) || exit 1
if [ "$long" = 1 ]; then
  report_pid=$(tr -dc '0-9' <"$(mn_report_home)/MYSQL/MySQL Server 5.0/data/mariadbd.pid")
  kill -KILL "$report_pid"
  mn_log "reporting server killed at $(mn_rows 2 qx_n2a F20240131) rows of node 2"
else
  report_server stop >/dev/null || { mn_fail "report-server stop failed"; exit 1; }
  mn_log "reporting server stopped at $(mn_rows 2 qx_n2a F20240131) rows of node 2"
fi
[ "$(mn_rows 2 qx_n2a F20240131)" -lt "$total" ] || { mn_fail "node 2's stream ended before the stop"; exit 1; }
wait_rows 2 n2a $((half + half * 3 / 5)) || exit 1
report_server start >/dev/null || { mn_fail "report-server start failed"; exit 1; }
mn_log "reporting server started again at $(mn_rows 2 qx_n2a F20240131) rows of node 2"
join_gateways || exit 1

# The services stop: each converter folds what is left into the statistics tables; nothing
# writes to the account databases any more.
for i in 1 2; do
  in_node "$i" ./quorvex -e </dev/null >/dev/null 2>&1
  deadline=$((SECONDS + 60))
  while [ -n "$(mn_node_programs "$i")" ]; do
    [ "$SECONDS" -lt "$deadline" ] || { mn_fail "node $i: the service did not stop within 60 s"; exit 1; }
    sleep 0.2
  done
done
mn_log "services stopped"

mn_wait_caught_up 120 || exit 1
mn_log "reporting server caught up: node 1 at $(mn_node_gtid 1), node 2 at $(mn_node_gtid 2)"
failed=0
check_all "$total" || failed=1
# Statistics tables exist on the reporting server for every account (the stream crossed slices).
for account in n1a n1b n2a n2b; do
  db=$(mn_database "$account")
  n=$(sql_report "" "select count(*) from information_schema.tables where table_schema = '$db'
        and table_name like 'mid%20240131'")
  [ "${n:-0}" -gt 0 ] || { mn_fail "$db: no statistics tables on the reporting server"; failed=1; }
done
mn_compare || failed=1

# The operator's view of the same.
report_status=$(ip netns exec "$MN_REP" "$MN_BUILD/tools/qxadmin/qxadmin" --home "$(mn_report_home)/quorvex" \
  report-status --host 127.0.0.1 --port 811 2>&1)
status_rc=$?
echo "$report_status"
[ "$status_rc" = 0 ] || { mn_fail "qxadmin report-status exit $status_rc"; failed=1; }
# Both connections running and, all applied, nothing behind.
report_json=$(ip netns exec "$MN_REP" "$MN_BUILD/tools/qxadmin/qxadmin" --home "$(mn_report_home)/quorvex" \
  report-status --host 127.0.0.1 --port 811 --json 2>&1)
for name in node1 node2; do
  grep -q "\"name\": \"$name\", .*\"io\": \"Yes\", \"sql\": \"Yes\", \"seconds_behind\": 0," <<<"$report_json" || {
    mn_fail "qxadmin report-status --json does not show $name running and caught up: $report_json"
    failed=1
  }
done
report_server status >/dev/null || { mn_fail "report-server status exit $?"; failed=1; }

[ "$failed" = 0 ] || exit 1
echo "multinode: passed ($total records per gateway, 4 gateways, 2 nodes)"
exit 0
