# Helpers shared by the replication tests; sourced, not run. The caller sets `failures=0`
# before it uses fail or check, and exits non-zero when it is above 0 at the end.

fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
quiet() { "$@" >/dev/null; }
# wait_for SECONDS COMMAND...: polls until the command succeeds.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 4; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.25
  done
  return 1
}
# free_port P: P, or the next port above it that no socket of any state uses.
free_port() {
  local p=$1
  while ss -Hlan "sport = :$p" 2>/dev/null | grep -q .; do p=$((p + 1)); done
  echo "$p"
}
