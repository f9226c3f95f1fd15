#!/usr/bin/env bash
# Benchmarks of the whole shell against the webview's own network stack, and of the native hot
# paths. Builds the benchmark targets (Release, build/bench), runs the native suite, starts the
# development server and the shell under Xvfb on a benchmark page that times bridged and direct
# requests interleaved, measures cold start and memory against a bare window of the same
# runtime, and prints one table of ratios and their goals.
#
#   bash scripts/bench.sh [--build-dir DIR] [--samples N] [--launches N] [--only REGEX]
#                         [--skip-build] [--skip-native]
# --only picks page measures by id (for example 'P3|P4'); --samples is per variant (at least 7).
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
samples=9
launches=5
only=""
skip_build=0
skip_native=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --samples) samples="$2"; shift 2 ;;
    --launches) launches="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --skip-native) skip_native=1; shift ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done

if [ "$skip_build" = 0 ]; then
  if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
  fi
  cmake --build "$build" -j2 --target zorvi-bench-shell zorvi-bench-bare zorvi-devserver \
    bridge_bench url_bench || exit 1
fi
# shellcheck disable=SC1091
source "$build/bench/shell-bench.env" || exit 1
app="https://127.0.0.1:$app_port"
api="https://127.0.0.1:$api_port"
support="$root/tests/support"
work="$build/bench/run"
rm -rf "$work"
mkdir -p "$work/site/generated"
cp -R "$root/bench/shell/page/." "$work/site/"
report="$work/report.txt"
: >"$report"

write_page_config() {
  printf 'window.BENCH_CONFIG = {mode: "%s", app: "%s", api: "%s", samples: %d, only: "%s"};\n' \
    "$1" "$app" "$api" "$samples" "$only" >"$work/site/generated/config.js"
}

rows=()
add_row() { rows+=("$(printf '%s\t' "$@")"); }

# ---- native suite ----
if [ "$skip_native" = 0 ]; then
  echo "== native suite (bridge_bench) =="
  "$bridge_bench" --benchmark_out="$work/bridge_bench.csv" --benchmark_out_format=csv || exit 1
  # Real time in microseconds of one benchmark from the CSV.
  bench_time() { awk -F, -v name="\"$1\"" '$1 == name {print $3}' "$work/bridge_bench.csv"; }
  for direction in Download Upload; do
    cost=$(bench_time "BM_BridgeCost_${direction}1MiB/real_time")
    curl_time=$(bench_time "BM_CurlTransfer_${direction}1MiB/real_time")
    if [ -n "$cost" ] && [ -n "$curl_time" ]; then
      ratio=$(awk -v a="$cost" -v b="$curl_time" 'BEGIN {printf "%.2f", a / b}')
      verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.5) ? "met" : "MISSED"}')
      add_row P8 "native cost / curl time, 1 MiB $(echo "$direction" | tr A-Z a-z), us" "-" \
        "$(printf '%.0f' "$cost")" "-" "$(printf '%.0f' "$curl_time")" "-" "$ratio" "-" \
        "<=0.5" "$verdict"
    fi
  done
  echo "== native suite (url_bench) =="
  "$(dirname "$bridge_bench")/url_bench" --benchmark_min_time=0.05 || true
fi

# ---- the page run: bridged and direct, interleaved ----
# shellcheck source=../tests/support/devserver.sh
source "$support/devserver.sh"
shell_runner=""
perf_pid=""
cleanup() {
  [ -n "$perf_pid" ] && kill -INT "$perf_pid" 2>/dev/null
  if [ -n "$shell_runner" ] && kill -0 "$shell_runner" 2>/dev/null; then
    kill -TERM "$shell_runner" 2>/dev/null
    wait "$shell_runner" 2>/dev/null
  fi
  devserver_stop
}
trap cleanup EXIT

devserver_start "$devserver" "$work/devserver.log" --app-port "$app_port" --api-port "$api_port" \
  --foreign-port "$foreign_port" --static "$work/site" --report "$report" || exit 1
trap cleanup EXIT

write_page_config run
echo "== page run ($samples samples per variant, more for P1) =="
"$support/run-windowed.sh" --timeout 1500 -- "$shell" >"$work/shell.log" 2>&1 &
shell_runner=$!

# The shell process itself (not the web processes): its HTTP engine thread makes the proxied
# connections, counted from the moment the bridge is installed.
shell_pid=""
for _ in $(seq 1 600); do
  grep -q "installed API fetch/XHR bridge" "$work/shell.log" 2>/dev/null && break
  kill -0 "$shell_runner" 2>/dev/null || break
  sleep 0.05
done
shell_pid=$(pgrep -n -f "^$shell\$" || true)
descendants() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done
}
# The webview's own connections, for comparison: its network process, started by the shell.
network_pid=""
if [ -n "$shell_pid" ]; then
  for pid in $(descendants "$shell_pid"); do
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in WebKitNetwork*) network_pid="$pid" ;; esac
  done
fi
network_perf_pid=""
if [ -n "$shell_pid" ] && command -v perf >/dev/null; then
  perf stat -e syscalls:sys_enter_connect -x, -o "$work/connects.csv" -p "$shell_pid" \
    >/dev/null 2>&1 &
  perf_pid=$!
  if [ -n "$network_pid" ]; then
    perf stat -e syscalls:sys_enter_connect -x, -o "$work/network-connects.csv" \
      -p "$network_pid" >/dev/null 2>&1 &
    network_perf_pid=$!
  fi
fi
api_before=$(grep -c "^\[devserver\] api .* ua=ZorviDesktopWrapper" "$work/devserver.log")
direct_before=$(grep -c "^\[devserver\] api GET\|^\[devserver\] api POST" "$work/devserver.log")

for _ in $(seq 1 14000); do
  grep -q "^# done" "$report" && break
  kill -0 "$shell_runner" 2>/dev/null || break
  sleep 0.1
done
grep -q "^# done" "$report" || echo "the page run did not finish; see $work/shell.log" >&2
for pid in $perf_pid $network_perf_pid; do
  kill -INT "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
done
perf_pid=""
kill -TERM "$shell_runner" 2>/dev/null
wait "$shell_runner" 2>/dev/null
shell_runner=""

while IFS=$'\t' read -r kind id name n bmed bp90 dmed dp90 rmed rp90 goal verdict; do
  [ "$kind" = row ] && add_row "$id" "$name" "$n" "$bmed" "$bp90" "$dmed" "$dp90" "$rmed" \
    "$rp90" "$goal" "$verdict"
done <"$report"
grep "^info" "$report" | cut -f2- | tr '\t' ';'
grep "^error" "$report" >&2

api_after=$(grep -c "^\[devserver\] api .* ua=ZorviDesktopWrapper" "$work/devserver.log")
proxied=$((api_after - api_before))
direct_after=$(grep -c "^\[devserver\] api GET\|^\[devserver\] api POST" "$work/devserver.log")
direct=$((direct_after - direct_before - proxied))
connects=$(awk -F, '/sys_enter_connect/ {print $1}' "$work/connects.csv" 2>/dev/null)
network_connects=$(awk -F, '/sys_enter_connect/ {print $1}' "$work/network-connects.csv" \
  2>/dev/null)
if [ -n "$connects" ] && [ "$proxied" -gt 0 ]; then
  ratio=$(awk -v a="$connects" -v b="$proxied" 'BEGIN {printf "%.4f", a / b}')
  verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.02) ? "met" : "MISSED"}')
  direct_ratio="-"
  if [ -n "$network_connects" ] && [ "$direct" -gt 0 ]; then
    direct_ratio=$(awk -v a="$network_connects" -v b="$direct" 'BEGIN {printf "%.4f", a / b}')
  fi
  add_row P7 "new TLS connections per request: bridged $connects/$proxied, direct ${network_connects:--}/$direct" \
    "-" "$ratio" "-" "$direct_ratio" "-" "$ratio" "-" "<=0.02" "$verdict"
fi

# ---- cold start and memory: the shell against a bare window ----
if [ -z "$only" ] || [[ P6 =~ $only ]]; then
  write_page_config startup
  echo "== start-up and memory ($launches launches each) =="
  "$support/run-windowed.sh" --timeout 900 -- bash "$root/bench/shell/startup.sh" \
    --shell "$shell" --bare "$bare" --report "$report" --launches "$launches" \
    --work "$work/startup" >"$work/startup.txt" 2>"$work/startup.log"
  median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
  p90() { sort -n | awk '{v[NR] = $1} END {if (NR) {i = int(0.9 * NR + 0.999); print v[i]}}'; }
  for what in start pss; do
    col=3
    [ "$what" = pss ] && col=4
    s=$(awk -v c="$col" '$2 == "shell" {print $c}' "$work/startup.txt")
    b=$(awk -v c="$col" '$2 == "bare" {print $c}' "$work/startup.txt")
    [ -n "$s" ] && [ -n "$b" ] || continue
    sm=$(median <<<"$s") sp=$(p90 <<<"$s") bm=$(median <<<"$b") bp=$(p90 <<<"$b")
    ratio=$(awk -v a="$sm" -v b="$bm" 'BEGIN {printf "%.2f", a / b}')
    rp=$(awk -v a="$sp" -v b="$bp" 'BEGIN {printf "%.2f", a / b}')
    verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 1.1) ? "met" : "MISSED"}')
    name="cold start to the bridge's install line, ms"
    [ "$what" = pss ] && name="total PSS after the page settled, KiB"
    add_row P6 "$name (shell / bare)" "$(wc -w <<<"$s")" "$sm" "$sp" "$bm" "$bp" "$ratio" "$rp" \
      "<=1.1" "$verdict"
  done
  grep -v '^$' "$work/startup.log" >&2
fi

echo
echo "== results (bridged = through the shell's bridge; direct = the webview's own fetch) =="
{
  printf 'id\tmeasure\tn\tbridged med\tbridged p90\tdirect med\tdirect p90\tratio med\tratio p90\tgoal\tresult\n'
  for row in "${rows[@]}"; do printf '%s\n' "$row"; done | sort -s -t$'\t' -k1,1
} | awk -F'\t' '{for (i = 1; i <= NF; i++) {cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i)}
    if (NF > cols) cols = NF}
  END {for (r = 1; r <= NR; r++) {line = ""; for (i = 1; i <= cols; i++) line = line sprintf("%-" w[i] + 2 "s", cell[r, i]); sub(/ +$/, "", line); print line}}'
echo "(P6: bridged = shell, direct = bare window; P8: bridged = native cost, direct = curl time;"
echo " raw lines in $work)"
