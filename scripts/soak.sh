#!/usr/bin/env bash
# A long run of the whole shell under Xvfb: the soak page (bench/soak/page) keeps the bridge busy
# with small calls, large downloads and uploads, sign-in and sign-out cycles and reloads, the
# runner kills the web process once half-way, and every 10 s it samples the PSS of the shell's
# UI, web and network processes and the UI process's open descriptors and threads. It prints a
# table of the samples and a summary of the growth after the warm-up, and draws the series
# (soak.png, with gnuplot when it is installed). A benchmark, not part of the test suite.
#
#   bash scripts/soak.sh [--minutes N] [--warm-up N] [--build-dir DIR] [--skip-build]
# The growth goal: after the warm-up (default 5 minutes) memory grows by at most 5 % and the
# descriptors and threads stay flat.
# shellcheck source-path=SCRIPTDIR
# The build's shell-bench.env sets the binaries' paths and the ports:
# shellcheck disable=SC2154
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
minutes=30
warm_up=5
skip_build=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --warm-up) warm_up="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
case "$minutes$warm_up" in *[!0-9]*) echo "--minutes and --warm-up take whole minutes" >&2; exit 2 ;; esac
[ "$minutes" -gt "$warm_up" ] || { echo "the run must be longer than the warm-up" >&2; exit 2; }

if [ "$skip_build" = 0 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
  fi
  cmake --build "$build" -j2 --target zorvi-bench-shell zorvi-devserver || exit 1
fi
# shellcheck disable=SC1091
source "$build/bench/shell-bench.env" || exit 1
support="$root/tests/support"
work="$build/soak"
rm -rf "$work"
mkdir -p "$work/site/generated"
cp -R "$root/bench/soak/page/." "$work/site/"
report="$work/report.txt"
samples="$work/samples.tsv"
: >"$report"

# A password of this run only: the development server has none built in.
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf 'window.SOAK_CONFIG = {api: "https://127.0.0.1:%s", email: "demo@zorvi.example", password: "%s", reloadSeconds: 300};\n' \
  "$api_port" "$password" >"$work/site/generated/config.js"

# shellcheck source=../tests/support/devserver.sh
source "$support/devserver.sh"
runner=""
cleanup() {
  if [ -n "$runner" ] && kill -0 "$runner" 2>/dev/null; then stop_process "$runner"; fi
  devserver_stop
}
trap cleanup EXIT
devserver_start "$devserver" "$work/devserver.log" --app-port "$app_port" --api-port "$api_port" \
  --foreign-port "$foreign_port" --static "$work/site" --report "$report" \
  --demo-password "$password" || exit 1

"$support/run-windowed.sh" --timeout $((minutes * 60 + 120)) -- "$shell" >"$work/shell.log" 2>&1 &
runner=$!
shell_pid=""
for _ in $(seq 1 600); do
  grep -q "^# loaded" "$report" && shell_pid=$(pgrep -n -f "^$shell\$") && break
  kill -0 "$runner" 2>/dev/null || break
  sleep 0.1
done
[ -n "$shell_pid" ] || { echo "the shell did not load the soak page; see $work/shell.log" >&2; exit 1; }

descendants() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done
}
pss_kib() { awk '/^Pss:/ {s += $2} END {print s + 0}' "$@" /dev/null 2>/dev/null; }

# One line per sample: seconds since start, PSS (KiB) of the UI, web and network processes,
# their sum, the UI process's descriptors and threads.
printf 'seconds\tui_kib\tweb_kib\tnetwork_kib\ttotal_kib\tfds\tthreads\n' >"$samples"
start=$SECONDS
crashed=0
last_network=""
echo "soak: $minutes minutes, sampling every 10 s (log: $work/shell.log)"
while [ $((SECONDS - start)) -lt $((minutes * 60)) ]; do
  kill -0 "$shell_pid" 2>/dev/null || { echo "the shell ended early; see $work/shell.log" >&2; exit 1; }
  web=() network=()
  for pid in $(descendants "$shell_pid"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      WebKitWebProces*) web+=("/proc/$pid/smaps_rollup") ;;
      WebKitNetworkPr*)
        network+=("/proc/$pid/smaps_rollup")
        [ -n "$last_network" ] && [ "$pid" != "$last_network" ] &&
          echo "soak: a new network process ($pid) at $((SECONDS - start)) s"
        last_network="$pid"
        ;;
    esac
  done
  if [ "$crashed" = 0 ] && [ $((SECONDS - start)) -ge $((minutes * 30)) ] && [ ${#web[@]} -gt 0 ]; then
    pid=${web[0]#/proc/}
    kill -KILL "${pid%%/*}" && crashed=1 && echo "soak: killed the web process at $((SECONDS - start)) s"
  fi
  ui=$(pss_kib "/proc/$shell_pid/smaps_rollup")
  web_kib=$(pss_kib "${web[@]}")
  network_kib=$(pss_kib "${network[@]}")
  fds=$(find "/proc/$shell_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  threads=$(awk '/^Threads:/ {print $2}' "/proc/$shell_pid/status")
  printf '%d\t%d\t%d\t%d\t%d\t%d\t%d\n' $((SECONDS - start)) "$ui" "$web_kib" "$network_kib" \
    $((ui + web_kib + network_kib)) "$fds" "$threads" >>"$samples"
  sleep 10
done
stop_process "$runner"
runner=""

echo
echo "== calls per minute (passed/failed) =="
grep "^# calls" "$report" | cut -f3-
reported=$(grep -c "^# calls" "$report")
[ "$reported" -ge $((minutes - minutes / 5 - 1)) ] ||
  echo "WARNING: the page reported its calls in only $reported of $minutes minutes; see $work/shell.log"
echo
echo "== samples (one a minute; all in $samples) =="
awk -F'\t' 'NR == 1 || ($1 % 60) < 10' "$samples" | column -t
echo
echo "== after the $warm_up-minute warm-up =="
# Memory: the median of the minute after the warm-up against the median of the last minute.
awk -F'\t' -v from=$((warm_up * 60)) -v last=$((minutes * 60 - 60)) '
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
    return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  NR == 1 {next}
  $1 >= from && $1 < from + 60 {early[++ne] = $5}
  $1 >= last {late[++nl] = $5}
  $1 >= from {
    if (!seen++) {fmin = fmax = $6; tmin = tmax = $7}
    if ($6 < fmin) fmin = $6; if ($6 > fmax) fmax = $6
    if ($7 < tmin) tmin = $7; if ($7 > tmax) tmax = $7
  }
  END {
    if (!ne || !nl) {print "not enough samples"; exit 1}
    a = median(early, ne); b = median(late, nl); growth = (b - a) * 100 / a
    printf "memory (PSS, all processes): %.0f MiB -> %.0f MiB, %+.1f %% (goal <= 5 %%): %s\n",
      a / 1024, b / 1024, growth, growth <= 5 ? "met" : "MISSED"
    printf "descriptors: %d..%d; threads: %d..%d\n", fmin, fmax, tmin, tmax
  }' "$samples"

if command -v gnuplot >/dev/null; then
  gnuplot <<PLOT
set terminal pngcairo size 1200,700 noenhanced
set output "$work/soak.png"
set datafile separator "\t"
set key autotitle columnhead left top
set xlabel "minutes"
set ylabel "PSS, MiB"
set y2label "descriptors, threads"
set y2tics
set ytics nomirror
plot "$samples" using (\$1/60):(\$2/1024) with lines, \
     "" using (\$1/60):(\$3/1024) with lines, \
     "" using (\$1/60):(\$4/1024) with lines, \
     "" using (\$1/60):(\$5/1024) with lines lw 2, \
     "" using (\$1/60):6 axes x1y2 with lines dt 2, \
     "" using (\$1/60):7 axes x1y2 with lines dt 3
PLOT
  echo "plot: $work/soak.png"
else
  echo "no plot: gnuplot is not installed (sudo apt-get install gnuplot-nox)"
fi
