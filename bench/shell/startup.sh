#!/usr/bin/env bash
# Cold start and memory of the shell against a bare window of the same runtime and, when
# given, Chromium's app window on the same page. Runs inside one private display
# (run-windowed.sh); launches the programs in turn, each with a fresh home (and Chromium a fresh
# profile) so that no web data of an earlier launch is reused, and prints one line per launch:
#   start <shell|bare|chromium> <ms to the marker line> <total PSS in KiB> <ms to the load event>
#         [<ms to each further mark>...]
# The marker is the bridge's installation line for the shell, the load-committed line of the
# bare window and the load event for Chromium; the load event is the page's own, reported with
# its clock. A page may report further marks after its load time on the same line ("# loaded"
# and tab-separated epoch milliseconds); each becomes one more column, "-" where it is empty.
# PSS is summed over the program and every process under it or in its process group once the
# page settled. A launch that ran under load (see load.sh) is made once more, with a
# "note" line.
#
#   startup.sh --shell BIN --bare BIN --report FILE --launches N --work DIR
#              [--chromium BIN --url URL --ca FILE]
set -uo pipefail

launches=5
chromium_bin=""
url=""
ca=""
while [ $# -gt 0 ]; do
  case "$1" in
    --shell) shell_bin="$2" ;;
    --bare) bare_bin="$2" ;;
    --chromium) chromium_bin="$2" ;;
    --url) url="$2" ;;
    --ca) ca="$2" ;;
    --report) report="$2" ;;
    --launches) launches="$2" ;;
    --work) work="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done
# shellcheck source=SCRIPTDIR/load.sh
source "$(dirname "${BASH_SOURCE[0]}")/load.sh"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

descendants() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

# Chromium's helpers (its crash handler) may leave the tree but stay in the process group.
total_pss_kib() {
  local sum=0 pid pss
  for pid in $({ descendants "$1"; pgrep -g "$1"; } | sort -u); do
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

# The page's load time (epoch ms) of the launch that follows `before` earlier loads.
load_time() {
  grep '^# loaded' "$report" 2>/dev/null | sed -n "$(($1 + 1))p" | cut -f2
}

# That launch's further marks, in ms after its start ($2), separated by spaces.
further_marks() {
  grep '^# loaded' "$report" 2>/dev/null | sed -n "$(($1 + 1))p" | cut -f3- |
    awk -F'\t' -v t0="$2" '{for (i = 1; i <= NF; i++) printf " %s", ($i == "") ? "-" : $i - t0}'
}

# A fresh Chromium profile whose NSS database trusts the development server's test CA.
chromium_profile() {
  local home="$1"
  mkdir -p "$home/.pki/nssdb" "$home/profile"
  certutil -N -d "sql:$home/.pki/nssdb" --empty-password &&
    certutil -A -d "sql:$home/.pki/nssdb" -n zorvi-bench-ca -t "C,," -i "$ca"
}

stop_group() {
  local pid="$1"
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

# Prints the launch's line, then how loaded the machine was while it ran ("loaded ..." or
# "quiet ..."); fails when it never got to its marker.
launch_once() {
  local kind="$1" n="$2"
  local home="$work/$kind-$n" log="$work/$kind-$n.log" t0 t1 t_load pid pss before marker a b how
  local command=()
  # A launch made once more starts from nothing, its log included.
  rm -rf "$home"
  : >"$log"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/state"
  case "$kind" in
    shell) command=("$shell_bin") marker="installed API fetch/XHR bridge" ;;
    bare) command=("$bare_bin") marker="^\[bare\] page committed" ;;
    chromium)
      chromium_profile "$home" >"$log" 2>&1 || { echo "error: certutil failed" >&2; return 1; }
      command=("$chromium_bin" --user-data-dir="$home/profile" --no-first-run
        --no-default-browser-check --password-store=basic --app="$url")
      # Chromium refuses to run as root with its sandbox.
      [ "$(id -u)" = 0 ] && command+=(--no-sandbox)
      marker="" ;;
  esac
  before=$(grep -c '^# loaded' "$report" 2>/dev/null)
  a=$(load_snapshot)
  set -m
  t0=$(now_ms)
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" "${command[@]}" >>"$log" 2>&1 &
  pid=$!
  set +m
  if [ -n "$marker" ] && ! wait_for "$log" "$marker" 60000; then
    echo "error $kind launch $n: no marker line; last output:" >&2
    tail -n 20 "$log" >&2
    stop_group "$pid"
    return 1
  fi
  t1=$(now_ms)
  t_load=""
  for _ in $(seq 1 1200); do
    t_load=$(load_time "$before")
    [ -n "$t_load" ] && break
    sleep 0.05
  done
  if [ -z "$t_load" ]; then
    echo "warning: $kind launch $n never reported its page loaded" >&2
    [ -z "$marker" ] && { stop_group "$pid"; return 1; }
  fi
  [ -z "$marker" ] && t1="$t_load"
  # Settled: the page has loaded, then two quiet seconds.
  sleep 2
  pss=$(total_pss_kib "$pid")
  # Before the programs stop: processes they leave behind are no longer counted as ours.
  b=$(load_snapshot)
  echo "start $kind $((t1 - t0)) $pss $((${t_load:-$t0} - t0))$(further_marks "$before" "$t0")"
  if how=$(load_between "$a" "$b"); then echo "loaded $how"; else echo "quiet $how"; fi
  stop_group "$pid"
  return 0
}

launch() {
  local kind="$1" n="$2" out
  out=$(launch_once "$kind" "$n") || return 1
  if [ "$(sed -n 2p <<<"$out" | cut -d' ' -f1)" = loaded ]; then
    echo "note $kind launch $n ran under load ($(sed -n '2s/^loaded //p' <<<"$out"));" \
      "made once more"
    out=$(launch_once "$kind" "$n") || return 1
    [ "$(sed -n 2p <<<"$out" | cut -d' ' -f1)" = loaded ] &&
      echo "note $kind launch $n ran under load again ($(sed -n '2s/^loaded //p' <<<"$out"))"
  fi
  sed -n 1p <<<"$out"
}

mkdir -p "$work"
kinds=(shell bare)
[ -n "$chromium_bin" ] && kinds+=(chromium)
status=0
for n in $(seq 1 "$launches"); do
  # Rotating order, so that no program always runs on a machine just warmed by another.
  for i in "${!kinds[@]}"; do
    kind=${kinds[$(((i + n - 1) % ${#kinds[@]}))]}
    launch "$kind" "$n" || status=1
  done
done
exit "$status"
