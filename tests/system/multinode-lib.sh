# Several Quorvex nodes and one reporting server, each in a network namespace of its own, for
# the multi-node system test and the reporting-lag benchmark (source it; it only defines
# functions and variables).
#
# The network: a hub namespace holds a bridge; each node, the reporting server and the
# gateways' namespace hang on it by a veth pair, with addresses of 10.77.0.0/24:
#   node 1     10.77.0.1   its embedded database on 811 (127.0.0.1 and 10.77.0.1), the
#                          service on 810 and 812, as on a machine of their own
#   node 2     10.77.0.2   the same
#   reporting  10.77.0.3   the reporting server on 811
#   gateways   10.77.0.10  where qxgate runs
# Namespace names carry this shell's pid, so runs at once do not meet. mn_cleanup ends every
# process in the namespaces, removes the namespaces (their links go with them) and the homes.
#
#   mn_can_run              0 when namespaces can be made here; else the reason on stdout
#   mn_setup BUILD          the network and the folder of the homes (MN_DIR); BUILD is the build
#                           folder whose programs the homes get
#   mn_node I               lays out node I's home with replication on, starts its database,
#                           adds its two accounts and starts its service
#   mn_report_setup         sets up and starts the reporting server for both nodes
#   mn_gateway ...          one resuming gateway (see there); run it in the background
#   mn_wait_caught_up SECS  until the reporting server has applied all that both nodes logged
#   mn_compare              every table of every account database: the same rows, sums and
#                           checksums on the reporting server as on its node
#   mn_compare_settled SECS mn_compare until it holds, while the services still run
#   mn_cleanup              everything away (installed as the EXIT trap by mn_setup)

MN_SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
MN_TAG="qxmn$$"
MN_HUB="${MN_TAG}hub"
MN_GW="${MN_TAG}gw"
MN_REP="${MN_TAG}rep"
MN_NET=10.77.0
MN_REPORT_ADDRESS=$MN_NET.3
MN_GATEWAY_ADDRESS=$MN_NET.10
MN_NAMESPACES=()
MN_DIR=
MN_BUILD=
MN_KEEP_ON_FAILURE=${MN_KEEP_ON_FAILURE:-1}

mn_ns() { echo "${MN_TAG}n$1"; }
mn_address() { echo "$MN_NET.$1"; }
mn_root() { echo "$MN_DIR/node$1"; }
mn_prog() { echo "$MN_DIR/node$1/quorvex"; }
mn_report_home() { echo "$MN_DIR/report"; }
mn_log() { printf '[%s] %s\n' "$(date -u +%H:%M:%S)" "$*" >&2; }
mn_fail() {
  echo "FAIL: $*" >&2
  return 1
}

# The two accounts of node I, each on a database of its own; names unique across nodes.
mn_accounts() { echo "n$1a n$1b"; }
mn_database() { echo "qx_$1"; }
mn_password() { echo "pw_$1"; }

mn_can_run() {
  if [ "$(id -u)" != 0 ]; then
    echo "not root"
    return 1
  fi
  if ! command -v ip >/dev/null 2>&1; then
    echo "no ip command (iproute2)"
    return 1
  fi
  local probe="${MN_TAG}probe"
  if ! ip netns add "$probe" 2>/dev/null; then
    echo "ip netns add fails here (no CAP_NET_ADMIN?)"
    return 1
  fi
  if ! ip -n "$probe" link add qxprobe0 type veth peer name qxprobe1 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null || true
    echo "no veth links can be made here"
    return 1
  fi
  if ! ip netns exec "$probe" true 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null || true
    echo "ip netns exec fails here (no CAP_SYS_ADMIN?)"
    return 1
  fi
  if ! ip -n "$probe" link add qxprobe2 type bridge 2>/dev/null; then
    ip netns del "$probe" 2>/dev/null || true
    echo "no bridges can be made here"
    return 1
  fi
  ip netns del "$probe"
  return 0
}

# The environment of every program of a node: the fixed ports (no QX_TEST_ ports of the
# calling suite), the home's stand-in service manager, a scope for the named events, and a
# folder of its own for temporary files (the database server takes TMPDIR for its tmpdir and
# names its temporary tables there by process and thread: servers of other process namespaces
# in one /tmp can meet).
mn_node_env() {
  local i=$1 root
  root=$(mn_root "$i")
  echo env -u QX_TEST_SYNC_PORT -u QX_TEST_MYSQL_PORT -u QX_TEST_CONTROL_PORT -u QX_TEST_MYSQL_HOME \
    -u QX_TEST_MYSQL_PASSWORD -u QX_TEST_DATA_FILE_LIMIT_MIB \
    TMPDIR="$MN_DIR/tmp$i" QX_SYSTEMCTL="$root/standin/systemctl" QX_SYSTEMD_UNIT_DIR="$root/units" \
    QX_TEST_EVENT_SCOPE="${MN_TAG}n$i" QX_TEST_TIME_SCALE="${MN_TIME_SCALE:-0.01}"
}

# in_node I COMMAND...: COMMAND in node I's namespace and program directory, with its environment.
in_node() {
  local i=$1
  shift
  # shellcheck disable=SC2046
  (cd "$(mn_prog "$i")" && ip netns exec "$(mn_ns "$i")" $(mn_node_env "$i") "$@")
}

mn_link() {  # NAMESPACE ADDRESS: a veth pair from the hub's bridge into NAMESPACE
  local ns=$1 address=$2 port="p${#MN_NAMESPACES[@]}"
  ip -n "$MN_HUB" link add "$port" type veth peer name eth0 netns "$ns" &&
    ip -n "$MN_HUB" link set "$port" master br0 up &&
    ip -n "$ns" addr add "$address/24" dev eth0 &&
    ip -n "$ns" link set eth0 up &&
    ip -n "$ns" link set lo up
}

mn_add_ns() {
  ip netns add "$1" || return 1
  MN_NAMESPACES+=("$1")
}

# Namespaces of an earlier run that was killed before it could remove them (its shell, whose
# pid their names and its folder's name carry, is gone): their processes ended, the namespaces
# and the folder removed.
mn_remove_stale() {
  local ns owner pids
  for ns in $(ip netns list 2>/dev/null | awk '{ print $1 }' | grep -E '^qxmn[0-9]+(hub|gw|rep|n[0-9]+)$'); do
    owner=${ns#qxmn}
    owner=${owner%%[a-z]*}
    [ "$owner" != "$$" ] || continue
    ! kill -0 "$owner" 2>/dev/null || continue
    pids=$(ip netns pids "$ns" 2>/dev/null || true)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    sleep 0.2
    ip netns del "$ns" 2>/dev/null && echo "multinode: removed $ns, left by an earlier run" >&2
    rm -rf "/tmp/qxmn.$owner".??????
  done
}

mn_setup() {
  MN_BUILD=$1
  mn_remove_stale
  MN_DIR=$(mktemp -d "/tmp/qxmn.$$.XXXXXX")
  trap mn_cleanup EXIT
  trap 'exit 130' INT TERM
  mn_add_ns "$MN_HUB" || return 1
  ip -n "$MN_HUB" link add br0 type bridge && ip -n "$MN_HUB" link set br0 up && ip -n "$MN_HUB" link set lo up ||
    return 1
  local i
  for i in 1 2; do
    mn_add_ns "$(mn_ns "$i")" && mn_link "$(mn_ns "$i")" "$(mn_address "$i")" || return 1
  done
  mn_add_ns "$MN_REP" && mn_link "$MN_REP" "$MN_REPORT_ADDRESS" || return 1
  mn_add_ns "$MN_GW" && mn_link "$MN_GW" "$MN_GATEWAY_ADDRESS" || return 1
  # Small database servers: three of them beside the rest of the suite.
  export QX_MYSQL_BUFFER_POOL=${QX_MYSQL_BUFFER_POOL:-128}
  export QX_MYSQL_REDO_LOG=${QX_MYSQL_REDO_LOG:-48}
  mn_log "network ready: ${MN_NAMESPACES[*]}; homes in $MN_DIR"
}

# Ends every process in our namespaces (all of them started by us), then the namespaces.
mn_cleanup() {
  local rc=$?
  trap - EXIT
  local ns pids round
  for round in 1 2 3; do
    for ns in "${MN_NAMESPACES[@]}"; do
      pids=$(ip netns pids "$ns" 2>/dev/null || true)
      # shellcheck disable=SC2086
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    done
    sleep 0.2
  done
  for ns in "${MN_NAMESPACES[@]}"; do
    for round in 1 2 3 4 5; do
      ip netns del "$ns" 2>/dev/null && break
      sleep 0.2
    done
  done
  local left
  left=$(ip netns list 2>/dev/null | grep -c "^$MN_TAG" || true)
  [ "$left" = 0 ] || echo "multinode: $left namespaces of $MN_TAG could not be removed" >&2
  if [ -n "$MN_DIR" ] && [ -d "$MN_DIR" ]; then
    if [ "$rc" != 0 ] && [ "$rc" != 77 ] && [ "$MN_KEEP_ON_FAILURE" = 1 ]; then
      local keep="/tmp/qxmn-failed-$$"
      mkdir -p "$keep"
      for i in 1 2; do
        mkdir -p "$keep/node$i"
        cp -r "$(mn_prog "$i")/log" "$(mn_prog "$i")/console.txt" "$keep/node$i/" 2>/dev/null || true
        cp "$(mn_root "$i")/MYSQL/MySQL Server 5.0/data/mariadbd.err" "$keep/node$i/" 2>/dev/null || true
      done
      cp "$(mn_report_home)/MYSQL/MySQL Server 5.0/data/mariadbd.err" "$keep/report.err" 2>/dev/null || true
      cp "$MN_DIR"/*.log "$keep/" 2>/dev/null || true
      echo "multinode: failed; logs kept in $keep" >&2
    fi
    rm -rf "$MN_DIR"
  fi
  exit "$rc"
}

# Plays the service manager for the watchdog: `start` runs the service hidden in the
# background, as systemd starts the unit.
mn_write_standin() {
  local root=$1
  mkdir -p "$root/standin" "$root/units"
  cp "$MN_SRC/tests/system/systemctl-standin" "$root/standin/systemctl"
  chmod 0755 "$root/standin/systemctl"
  printf '[Unit]\n' >"$root/units/quorvex.service"
}

# sql_home ROOT DATABASE SQL: the rows of SQL on the database server of the home ROOT (a
# node's or the reporting server's), tab-separated, no header, as its administrator. The
# client reaches the server by its unix socket, which needs no namespace.
sql_home() {
  local root=$1 pw
  pw=$(awk -F' *= *' '$1 == "AdminPassword" { print $2 }' "$root/quorvex/config/qxsecure.ini")
  MYSQL_PWD="$pw" mariadb --defaults-file="$root/MYSQL/MySQL Server 5.0/my.ini" -uroot -N -B ${2:+-D "$2"} -e "$3"
}
sql_node() { sql_home "$(mn_root "$1")" "$2" "$3"; }
sql_report() { sql_home "$(mn_report_home)" "$1" "$2"; }

# report_server COMMAND ARGS...: scripts/report-server in the reporting server's namespace.
report_server() {
  local command=$1
  shift
  ip netns exec "$MN_REP" env -u QX_TEST_MYSQL_PORT -u QX_TEST_MYSQL_HOME -u QX_TEST_MYSQL_PASSWORD TMPDIR="$MN_DIR/tmp-report" \
    "$MN_SRC/scripts/report-server" "$command" --home "$(mn_report_home)" "$@" </dev/null
}

# The reporting server on 10.77.0.3:811, one connection per node ("node1", "node2"), each with
# the replication password of its node's home.
mn_report_setup() {
  mkdir -p "$MN_DIR/tmp-report"
  if ! report_server setup --port 811 \
      --password-file "$(mn_prog 1)/config/qxrepl.secret" --node "node1=$(mn_address 1):811" \
      --password-file "$(mn_prog 2)/config/qxrepl.secret" --node "node2=$(mn_address 2):811" \
      >"$MN_DIR/report-setup.log" 2>&1; then
    cat "$MN_DIR/report-setup.log" >&2
    mn_fail "report-server setup failed"
    return 1
  fi
  mn_log "reporting server replicating node1 and node2 on $MN_REPORT_ADDRESS:811"
}

mn_node() {
  local i=$1 root prog address
  root=$(mn_root "$i")
  prog=$(mn_prog "$i")
  address=$(mn_address "$i")
  mkdir -p "$root" "$MN_DIR/tmp$i"
  mn_write_standin "$root"
  # layout-home starts the database for a moment (the accfg copies): inside the namespace,
  # where the node address exists.
  # shellcheck disable=SC2046
  if ! ip netns exec "$(mn_ns "$i")" $(mn_node_env "$i") QX_LAYOUT_BUILD="$MN_BUILD" QX_MYSQL_REPLICATION=1 \
      QX_MYSQL_SERVER_ID="$i" QX_MYSQL_NODE_ADDRESS="$address" QX_MYSQL_REPORT_ADDRESS="$MN_REPORT_ADDRESS" \
      "$MN_SRC/scripts/layout-home" "$root" </dev/null >"$MN_DIR/layout$i.log" 2>&1; then
    cat "$MN_DIR/layout$i.log" >&2
    mn_fail "node $i: layout-home failed"
    return 1
  fi
  in_node "$i" ./qx-mysql start </dev/null >>"$MN_DIR/layout$i.log" 2>&1 || {
    cat "$MN_DIR/layout$i.log" >&2
    mn_fail "node $i: its database did not start"
    return 1
  }
  local account
  for account in $(mn_accounts "$i"); do
    in_node "$i" ./qxadmin --home . account add "$account" "$(mn_password "$account")" "$(mn_database "$account")" \
      </dev/null >>"$MN_DIR/layout$i.log" 2>&1 || {
      cat "$MN_DIR/layout$i.log" >&2
      mn_fail "node $i: account add $account failed"
      return 1
    }
  done
  # The service in console mode, as a real process of the namespace; its watchdog follows.
  in_node "$i" setsid -f sh -c 'exec ./quorvex -d </dev/null >>console.txt 2>&1'
  local first
  first=$(mn_accounts "$i" | cut -d' ' -f1)
  local deadline=$((SECONDS + 60))
  until mn_qxgate "$i" login --account "$first" --password "$(mn_password "$first")" --mac 02:00:00:00:0f:0f \
      >/dev/null 2>&1; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      tail -n 20 "$prog/console.txt" >&2 2>/dev/null || true
      mn_fail "node $i: the service does not answer on $address:810 within 60 s"
      return 1
    fi
    sleep 0.3
  done
  mn_log "node $i serving on $address:810 (database on $address:811)"
}

# The pids of node I's programs (service, watchdog, companion) that run now.
mn_node_programs() {
  local prog pid exe
  prog=$(mn_prog "$1")/
  for pid in $(ip netns pids "$(mn_ns "$1")" 2>/dev/null); do
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
    [ "${exe#"$prog"}" = "$exe" ] || echo "$pid"
  done
}

# mn_qxgate I ARGS...: qxgate from the gateways' namespace to node I's address, with the
# transport key of node I's home.
mn_qxgate() {
  local i=$1
  shift
  ip netns exec "$MN_GW" "$(mn_prog "$i")/qxgate" --home "$(mn_prog "$i")" --host "$(mn_address "$i")" --port 810 "$@"
}

# The pid of node I's database server, from its pid file; empty when it does not run.
mn_db_pid() {
  local pidfile pid
  pidfile="$(mn_root "$1")/MYSQL/MySQL Server 5.0/data/mariadbd.pid"
  [ -f "$pidfile" ] || return 0
  pid=$(tr -dc '0-9' <"$pidfile")
  [ -n "$pid" ] && [ -d "/proc/$pid" ] && grep -q mariadbd "/proc/$pid/comm" 2>/dev/null && echo "$pid"
  return 0
}

# mn_gateway I ACCOUNT MAC TABLE TOTAL CHUNK PAUSE SEED: one gateway of node I sending TOTAL
# records of TABLE, CHUNK records a session with PAUSE seconds between sessions. Each session
# starts where the login's sync position says, as a real gateway resumes: after a lost
# session, a database restart or a service restart nothing is sent twice or left out.
# Exits 0 once the login reports everything stored; 1 after MN_GATEWAY_LIMIT seconds.
mn_gateway() {
  local i=$1 account=$2 mac=$3 table=$4 total=$5 chunk=$6 pause=$7 seed=$8
  local password next count out expect=1 deadline=$((SECONDS + ${MN_GATEWAY_LIMIT:-600}))
  password=$(mn_password "$account")
  while [ "$SECONDS" -lt "$deadline" ]; do
    if ! out=$(mn_qxgate "$i" --account "$account" --password "$password" --mac "$mac" login 2>&1); then
      sleep 0.3
      continue
    fi
    next=$(awk -v t="$table" '$3 == t { print $6; exit }' <<<"$out")
    [[ "$next" =~ ^[0-9]+$ ]] && [ "$next" -ge 1 ] || next=1
    # A session that ended before all it sent was stored: this one sends the rest again.
    [ "$next" -ge "$expect" ] || echo "gateway $account: resumed at $next after sending up to $((expect - 1))"
    if [ "$next" -gt "$total" ]; then
      echo "gateway $account: all $total records of $table stored"
      return 0
    fi
    count=$((total - next + 1))
    [ "$count" -le "$chunk" ] || count=$chunk
    mn_qxgate "$i" --account "$account" --password "$password" --mac "$mac" send-logs --table "$table" \
      --first-seq "$next" --count "$count" --batch "${MN_GATEWAY_BATCH:-500}" --seed "$seed" 2>&1 || true
    expect=$((next + count))
    sleep "$pause"
  done
  echo "gateway $account: not everything stored within ${MN_GATEWAY_LIMIT:-600} s" >&2
  return 1
}

# Rows of TABLE in DATABASE on node I now; empty while the server cannot be asked.
mn_rows() { sql_node "$1" "$2" "select count(*) from $3" 2>/dev/null || true; }

# The GTID positions: what node I has logged in its domain (= its server id), and what the
# reporting server has applied of that domain.
mn_node_gtid() { sql_node "$1" "" "select @@gtid_binlog_pos" 2>/dev/null | tr ',' '\n' | awk -F- -v d="$1" '$1 == d { print $3 }'; }
mn_report_gtid() {
  sql_report "" "select @@gtid_slave_pos" 2>/dev/null | tr ',' '\n' | awk -F- -v d="$1" '$1 == d { print $3 }'
}

# Waits, at most SECS seconds, until the reporting server's applied position of each node's
# domain has reached what that node has logged.
mn_wait_caught_up() {
  local limit=$1 deadline=$((SECONDS + $1)) i want got behind
  while :; do
    behind=
    for i in 1 2; do
      want=$(mn_node_gtid "$i")
      got=$(mn_report_gtid "$i")
      if [ -z "$want" ] || [ -z "$got" ] || [ "$got" -lt "$want" ]; then behind+=" node $i: logged ${want:-?}, applied ${got:-none};"; fi
    done
    [ -n "$behind" ] || return 0
    if [ "$SECONDS" -ge "$deadline" ]; then
      mn_fail "the reporting server did not catch up within $limit s:$behind"
      sql_report "" "show all slaves status\\G" >&2 2>&1 || true
      return 1
    fi
    sleep 0.5
  done
}

# The statements that give, for every table of DATABASE as the server of the home ROOT has
# them, one line: its name, rows and the sum of each numeric column; and one line of its
# CHECKSUM TABLE.
mn_figures_sql() {  # ROOT DATABASE
  sql_home "$1" "" "select t.table_name, coalesce(group_concat(c.column_name order by c.ordinal_position), '')
      from information_schema.tables t left join information_schema.columns c
        on c.table_schema = t.table_schema and c.table_name = t.table_name
       and c.data_type in ('tinyint','smallint','mediumint','int','bigint','decimal','float','double')
     where t.table_schema = '$2' group by t.table_name order by t.table_name" |
    awk -F'\t' '{
      n = split($2, cols, ",")
      sums = ""
      for (i = 1; i <= n; i++) sums = sums ", coalesce(sum(`" cols[i] "`), 0)"
      printf "select \"%s\", count(*)%s from `%s`; checksum table `%s`;\n", $1, sums, $1, $1
    }'
}

# Every account database of both nodes: the same tables on the reporting server, each with
# the same rows, column sums and checksum. Prints one summary line per database.
mn_compare() {
  local i account db sql a b ok=0 n differ
  for i in 1 2; do
    for account in $(mn_accounts "$i"); do
      db=$(mn_database "$account")
      if ! sql=$(mn_figures_sql "$(mn_root "$i")" "$db"); then
        mn_fail "node $i: the tables of $db cannot be listed"
        ok=1
        continue
      fi
      n=$(grep -c '^select' <<<"$sql")
      if [ "$n" = 0 ]; then
        mn_fail "node $i: $db holds no tables"
        ok=1
        continue
      fi
      # The reporting server's own list of tables, so that one it lacks or has more shows.
      a=$(sql_home "$(mn_root "$i")" "$db" "$sql" | tr '\t' ' ')
      b=$(sql_home "$(mn_report_home)" "$db" "$(mn_figures_sql "$(mn_report_home)" "$db")" 2>&1 | tr '\t' ' ')
      differ=$(diff <(echo "$a") <(echo "$b") | grep '^[<>]')
      if [ -n "$differ" ]; then
        mn_fail "$db: node $i (<) and the reporting server (>) differ:"
        echo "$differ" | head -n 20 >&2
        ok=1
      fi
      echo "$db: $n tables of node $i compared with the reporting server's, $(grep -c . <<<"$differ" || true) lines differ"
    done
  done
  return $ok
}

# While the services run, their converters and registers may still write after the gateways
# have ended: waits, at most SECS seconds, until the reporting server has caught up and
# mn_compare finds everything equal; the differences of the last try when it never does.
mn_compare_settled() {
  local limit=$1 deadline=$((SECONDS + $1)) out
  while :; do
    if mn_wait_caught_up "$limit" 2>/dev/null && out=$(mn_compare 2>&1); then
      echo "$out"
      return 0
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$out" >&2
      mn_fail "the reporting server did not equal the nodes within $limit s"
      return 1
    fi
    sleep 1
  done
}
