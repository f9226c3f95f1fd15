#!/usr/bin/env bash
# Cold start and memory of the shell against a bare window of the same runtime. Runs inside one
# private display (run-windowed.sh); launches the two programs in turn, each with a fresh home so
# that no web data of an earlier launch is reused, and prints one line per launch:
#   start <shell|bare> <milliseconds to the marker line> <total PSS in KiB>
# The marker is the bridge's installation line for the shell and the load-committed line of the
# bare window. PSS is summed over the program and every process under it once the page settled.
#
#   startup.sh --shell BIN --bare BIN --report FILE --launches N --work DIR
set -uo pipefail

launches=5
while [ $# -gt 0 ]; do
  case "$1" in
    --shell) shell_bin="$2" ;;
    --bare) bare_bin="$2" ;;
    --report) report="$2" ;;
    --launches) launches="$2" ;;
    --work) work="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

now_ms() { echo $(($(date +%s%N) / 1000000)); }

descendants() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

total_pss_kib() {
  local sum=0 pid pss
  for pid in $(descendants "$1"); do
    pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null)
    sum=$((sum + ${pss:-0}))
  done
  echo "$sum"
}

# Waits (bounded) for a line matching the pattern; prints nothing, fails on time-out.
wait_for() {
  local file="$1" pattern="$2" limit_ms="$3" start
  start=$(now_ms)
  while ! grep -q -- "$pattern" "$file" 2>/dev/null; do
    (($(now_ms) - start > limit_ms)) && return 1
    sleep 0.005
  done
}

launch() {
  local kind="$1" binary="$2" marker="$3" n="$4"
  local home="$work/$kind-$n" log="$work/$kind-$n.log" t0 t1 loaded pid pss
  rm -rf "$home"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/state"
  local before
  before=$(grep -c '^# loaded' "$report" 2>/dev/null)
  set -m
  t0=$(now_ms)
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" "$binary" >"$log" 2>&1 &
  pid=$!
  set +m
  if ! wait_for "$log" "$marker" 60000; then
    echo "error $kind launch $n: no marker line; last output:" >&2
    tail -n 20 "$log" >&2
    kill -TERM -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 1
  fi
  t1=$(now_ms)
  # Settled: the page has loaded, then two quiet seconds.
  loaded=0
  for _ in $(seq 1 600); do
    [ "$(grep -c '^# loaded' "$report" 2>/dev/null)" -gt "$before" ] && { loaded=1; break; }
    sleep 0.05
  done
  [ "$loaded" = 1 ] || echo "warning: $kind launch $n never reported its page loaded" >&2
  sleep 2
  pss=$(total_pss_kib "$pid")
  echo "start $kind $((t1 - t0)) $pss"
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

mkdir -p "$work"
status=0
for n in $(seq 1 "$launches"); do
  # Alternating order, so that neither program always runs on a machine just warmed by the other.
  if ((n % 2)); then order="shell bare"; else order="bare shell"; fi
  for kind in $order; do
    if [ "$kind" = shell ]; then
      launch shell "$shell_bin" "installed API fetch/XHR bridge" "$n" || status=1
    else
      launch bare "$bare_bin" "^\[bare\] page committed" "$n" || status=1
    fi
  done
done
exit "$status"
