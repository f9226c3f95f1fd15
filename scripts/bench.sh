#!/usr/bin/env bash
# Benchmarks of the whole shell against the webview's own network stack, and of the native hot
# paths. Builds the benchmark targets (Release, build/bench), runs the native suite, starts the
# development server and the shell under Xvfb on a benchmark page that times bridged and direct
# requests interleaved, samples the shell's memory during concurrent downloads, measures cold
# start and memory against a bare window of the same runtime and Chromium's app window, counts
# CPU time and wake-ups with the page left idle, times the cold start of a heavy real app
# (bench/heavy-app) to its first render and its first API answer against the same two, and
# prints one table of ratios and their goals beside the machine's load. A row that ran while
# other processes kept the machine busy is measured once more (bench/shell/load.sh).
#
#   bash scripts/bench.sh [--build-dir DIR] [--samples N] [--launches N] [--only REGEX]
#                         [--origins 'dev nginx'] [--heavy-operations N] [--skip-build]
#                         [--skip-native]
# --only picks measures by id (for example 'P3|P4'); --samples is per variant (at least 7).
# The page rows run against each API origin of --origins: "dev", the development server as it
# is (HTTP/1.1, its own compression), and "nginx", Debian's nginx in front of it on the API port
# (tests/support/nginx-origin.sh: HTTP/2, gzip and brotli), whose rows say [nginx] and whose
# access log gives P12 (bytes on the wire) and P13's connection count.
# P15 serves the heavy app from the development server, its API description of
# --heavy-operations operations (300) on the API origin.
# Chromium's side of P11 and P15 needs the chromium and libnss3-tools packages; without them
# it is skipped, and P14 (idle CPU time and wake-ups, bench/shell/idle.sh) gives the shell's
# figures only.
# shellcheck source-path=SCRIPTDIR
# The build's shell-bench.env sets the binaries' paths and the ports:
# shellcheck disable=SC2154
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
samples=9
launches=5
heavy_operations=300
only=""
origins="dev nginx"
skip_build=0
skip_native=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --samples) samples="$2"; shift 2 ;;
    --launches) launches="$2"; shift 2 ;;
    --heavy-operations) heavy_operations="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    --origins) origins="$2"; shift 2 ;;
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
# shellcheck source=../bench/shell/load.sh
source "$root/bench/shell/load.sh"
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
app="https://127.0.0.1:$app_port"
api="https://127.0.0.1:$api_port"
support="$root/tests/support"
work="$build/bench/run"
rm -rf "$work"
mkdir -p "$work/site/generated"
cp -R "$root/bench/shell/page/." "$work/site/"
report="$work/report.txt"
: >"$report"

# $2: the names of the measures to run, as a JSON array (a repeat run), else all.
write_page_config() {
  printf 'window.BENCH_CONFIG = {mode: "%s", app: "%s", api: "%s", origin: "%s", samples: %d, only: "%s", names: %s};\n' \
    "$1" "$app" "$api" "${origin:-dev}" "$samples" "$only" "${2:-null}" >"$work/site/generated/config.js"
}

# Rows: id, measure, n, bridged med, bridged p90, direct med, direct p90, ratio med, ratio p90,
# goal, result, load (the cores other processes kept busy meanwhile; "*": measured again).
rows=()
add_row() { rows+=("$(printf '%s\t' "$@")"); }
# Whether --only picks the measure id.
wanted() { [ -z "$only" ] || [[ $1 =~ ^($only)$ ]]; }
# The cores column of load_between's line.
other_cores() { awk '{print $3}' <<<"$1"; }

# ---- native suite ----
if [ "$skip_native" = 0 ]; then
  echo "== native suite (bridge_bench) =="
  for attempt in 1 2; do
    before=$(load_snapshot)
    "$bridge_bench" --benchmark_out="$work/bridge_bench.csv" --benchmark_out_format=csv || exit 1
    how=$(load_between "$before" "$(load_snapshot)") || break
    [ "$attempt" = 1 ] && echo "the native suite ran under load ($how); running it once more"
  done
  native_load="$(other_cores "$how")"
  [ "$attempt" = 2 ] && native_load+="*"
  # Real time in microseconds of one benchmark from the CSV.
  bench_time() { awk -F, -v name="\"$1\"" '$1 == name {print $3}' "$work/bridge_bench.csv"; }
  for direction in Download Upload; do
    cost=$(bench_time "BM_BridgeCost_${direction}1MiB/real_time")
    curl_time=$(bench_time "BM_CurlTransfer_${direction}1MiB/real_time")
    if [ -n "$cost" ] && [ -n "$curl_time" ]; then
      ratio=$(awk -v a="$cost" -v b="$curl_time" 'BEGIN {printf "%.2f", a / b}')
      verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.5) ? "met" : "MISSED"}')
      add_row P8 "native cost / curl time, 1 MiB ${direction,,}, us" "-" \
        "$(printf '%.0f' "$cost")" "-" "$(printf '%.0f' "$curl_time")" "-" "$ratio" "-" \
        "<=0.5" "$verdict" "$native_load"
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
network_perf_pid=""
sampler_pid=""
nginx_pid=""
cleanup() {
  for pid in $perf_pid $network_perf_pid $sampler_pid; do kill -INT "$pid" 2>/dev/null; done
  [ -n "$nginx_pid" ] && stop_process "$nginx_pid"
  if [ -n "$shell_runner" ] && kill -0 "$shell_runner" 2>/dev/null; then
    kill -TERM "$shell_runner" 2>/dev/null
    wait "$shell_runner" 2>/dev/null
  fi
  devserver_stop
}
trap cleanup EXIT

devserver_log="$work/devserver.log"
devserver_start "$devserver" "$devserver_log" --app-port "$app_port" --api-port "$api_port" \
  --foreign-port "$foreign_port" --static "$work/site" --report "$report" || exit 1
trap cleanup EXIT

descendants() {
  local child
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$child"; done
}

# The P10 row from the memory samples and the page's marks (report lines of one measure):
# each batch's baseline is the median of the samples in the quiet half second before it (memory
# the page freed since an earlier batch must not count as negative growth), its peak the largest
# sample between its start and a moment after its end.
memory_row() {
  local name="$1" marks="$2" samples="$3" load="$4"
  awk -F'\t' -v name="$name" -v load="$load" -v per=4 -v body_mib=10 '
    function sorted_median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function p90(a, n) {return a[int(0.9 * n + 0.999)]}
    FILENAME == ARGV[1] {if ($2 == "start") {k++; from[k] = $3; variant[k] = $4}
                         else if ($2 == "end") to[k] = $3
                         next}
    {split($0, f, " "); t[++m] = f[1]; v[m] = f[2]}
    END {
      if (!k) {print "error\tP10\tno batches"; exit}
      for (b = 1; b <= k; b++) {
        nb = 0
        delete base
        for (i = 1; i <= m; i++)
          if (t[i] <= from[b] && t[i] > from[b] - 500) base[++nb] = v[i]
        if (!nb) {print "error\tP10\tno memory samples before a batch"; exit}
        before = sorted_median(base, nb)
        baselines[b] = before
        peak = before
        for (i = 1; i <= m; i++)
          if (t[i] >= from[b] && t[i] <= to[b] + 100 && v[i] > peak) peak = v[i]
        extra = (peak - before) / per / 1024
        if (variant[b] == "bridged") bridged[++nbr] = extra; else direct[++ndi] = extra
      }
      if (!nbr || !ndi) {print "error\tP10\tno batches"; exit}
      baseline = sorted_median(baselines, k)
      bm = sorted_median(bridged, nbr); bp = p90(bridged, nbr)
      dm = sorted_median(direct, ndi); dp = p90(direct, ndi)
      printf "row\tP10\t%s (baseline %.0f MiB; x body: bridged %.2f, direct %.2f)\t%d\t%.1f\t%.1f\t%.1f\t%.1f\t%.2f\t%.2f\t%s\t%s\t%s\n",
        name, baseline / 1024, bm / body_mib, dm / body_mib, nbr, bm, bp, dm, dp,
        (dm > 0 ? bm / dm : 0), (dp > 0 ? bp / dp : 0),
        "median<=1.0", (dm > 0 && bm / dm <= 1.0) ? "met" : "MISSED", load
    }' <(printf '%s' "$marks") "$samples"
}

# Page rows by measure name, in the page's order; a repeat run replaces them.
declare -A page_rows=()
page_order=()
loaded_names=()
set_page_row() {
  [ -n "${page_rows[$1]+set}" ] || page_order+=("$1")
  page_rows["$1"]="$2"
}

# Runs the page once in a new shell: all measures, or those named in $1 (a JSON array) for a
# repeat. Notes the load of each measure between its begin and end lines, and samples the
# shell's memory during P10. The first run also counts connections (P7).
run_page() {
  local names="${1:-}" repeat="${2:-0}" run_log="$work/shell-$3.log"
  local seen from_line line begin_snapshot="" how name measure_lines="" pid
  seen=$(wc -l <"$report")
  from_line=$((seen + 1))
  write_page_config run "$names"
  "$support/run-windowed.sh" --timeout 1500 -- "$shell" >"$run_log" 2>&1 &
  shell_runner=$!

  # The shell process itself (not the web processes): its HTTP engine thread makes the proxied
  # connections, counted from the moment the bridge is installed.
  shell_pid=""
  for _ in $(seq 1 600); do
    grep -q "installed API fetch/XHR bridge" "$run_log" 2>/dev/null && break
    kill -0 "$shell_runner" 2>/dev/null || break
    sleep 0.05
  done
  shell_pid=$(pgrep -n -f "^$shell\$" || true)
  if [ "$repeat" = 0 ] && [ -n "$shell_pid" ] && command -v perf >/dev/null; then
    # The webview's own connections, for comparison: its network process, started by the shell.
    network_pid=""
    for pid in $(descendants "$shell_pid"); do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in WebKitNetwork*) network_pid="$pid" ;; esac
    done
    perf stat -e syscalls:sys_enter_connect -x, -o "$work/connects.csv" -p "$shell_pid" \
      >/dev/null 2>&1 &
    perf_pid=$!
    if [ -n "$network_pid" ]; then
      perf stat -e syscalls:sys_enter_connect -x, -o "$work/network-connects.csv" \
        -p "$network_pid" >/dev/null 2>&1 &
      network_perf_pid=$!
    fi
  fi
  if [ "$repeat" = 0 ]; then
    api_before=$(grep -c "^\[devserver\] api .* ua=ZorviDesktopWrapper" "$devserver_log")
    direct_before=$(grep -c "^\[devserver\] api GET\|^\[devserver\] api POST" "$devserver_log")
  fi

  local finished=0
  for _ in $(seq 1 14000); do
    while IFS= read -r line; do
      seen=$((seen + 1))
      case "$line" in
        "# begin"*)
          begin_snapshot=$(load_snapshot)
          measure_lines=""
          if [ "$(cut -f2 <<<"$line")" = P10 ] && [ -n "$shell_pid" ]; then
            # UI process, web process and network process.
            # shellcheck disable=SC2046
            bash "$root/bench/shell/pss_sampler.sh" 20 "$work/pss-$3.txt" \
              $(descendants "$shell_pid") &
            sampler_pid=$!
          fi
          ;;
        "# mark"*) measure_lines+="$line"$'\n' ;;
        "# end"*)
          name=$(cut -f3 <<<"$line")
          how=$(load_between "$begin_snapshot" "$(load_snapshot)") && loaded_names+=("$name")
          row_load["$name"]="$(other_cores "$how")"
          [ "$repeat" = 1 ] && row_load["$name"]+="*"
          if [ -n "$sampler_pid" ]; then
            kill "$sampler_pid" 2>/dev/null
            wait "$sampler_pid" 2>/dev/null
            sampler_pid=""
            set_page_row "$name" "$(memory_row "$name" "$measure_lines" "$work/pss-$3.txt" \
              "${row_load[$name]}")"
          fi
          ;;
        "# done"*) finished=1 ;;
      esac
    done < <(tail -n +"$((seen + 1))" "$report")
    [ "$finished" = 1 ] && break
    kill -0 "$shell_runner" 2>/dev/null || break
    sleep 0.1
  done
  [ "$finished" = 1 ] || echo "the page run did not finish; see $run_log" >&2
  if [ "$repeat" = 0 ]; then
    for pid in $perf_pid $network_perf_pid; do
      kill -INT "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    done
    perf_pid="" network_perf_pid=""
    api_after=$(grep -c "^\[devserver\] api .* ua=ZorviDesktopWrapper" "$devserver_log")
    direct_after=$(grep -c "^\[devserver\] api GET\|^\[devserver\] api POST" "$devserver_log")
  fi
  kill -TERM "$shell_runner" 2>/dev/null
  wait "$shell_runner" 2>/dev/null
  shell_runner=""

  local kind
  while IFS= read -r line; do
    kind=$(cut -f1 <<<"$line")
    name=$(cut -f3 <<<"$line")
    case "$kind" in
      row) set_page_row "$name" "$line	${row_load[$name]:-}" ;;
      info) cut -f2- <<<"$line" | tr '\t' ';' ;;
      error) echo "$line" >&2 ;;
    esac
  done < <(tail -n +"$from_line" "$report" | head -n $((seen - from_line + 1)))
}

declare -A row_load=()
api_before=0 api_after=0 direct_before=0 direct_after=0
page_run=0
for id in P1 P2 P3 P4 P5 P7 P10 P12 P13; do wanted "$id" && page_run=1; done

# One pass of the page rows against the current API origin ($origin): a run, a repeat of the
# measures that ran under load, then the rows and the connection count (P7).
page_pass() {
  local label="" json row_name
  [ "$origin" = nginx ] && label=" [nginx]"
  echo "== page run against the $origin origin ($samples samples per variant, more for P1) =="
  run_page "" 0 "$origin-1"
  if [ "${#loaded_names[@]}" -gt 0 ]; then
    repeat_names=("${loaded_names[@]}")
    loaded_names=()
    echo "ran under load, measuring once more: $(printf '%s; ' "${repeat_names[@]}")"
    json=$(printf '%s\n' "${repeat_names[@]}" |
      awk 'BEGIN {printf "["}
        {gsub(/["\\]/, "\\\\&"); printf "%s\"%s\"", (NR > 1 ? ", " : ""), $0}
        END {printf "]"}')
    run_page "$json" 1 "$origin-2"
    [ "${#loaded_names[@]}" -gt 0 ] &&
      echo "under load again (kept, marked): $(printf '%s; ' "${loaded_names[@]}")"
  fi

  proxied=$((api_after - api_before))
  direct=$((direct_after - direct_before - proxied))
  connects=$(awk -F, '/sys_enter_connect/ {print $1}' "$work/connects.csv" 2>/dev/null)
  network_connects=$(awk -F, '/sys_enter_connect/ {print $1}' "$work/network-connects.csv" \
    2>/dev/null)
  if wanted P7 && [ -n "$connects" ] && [ "$proxied" -gt 0 ]; then
    ratio=$(awk -v a="$connects" -v b="$proxied" 'BEGIN {printf "%.4f", a / b}')
    verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 0.02) ? "met" : "MISSED"}')
    direct_ratio="-"
    if [ -n "$network_connects" ] && [ "$direct" -gt 0 ]; then
      direct_ratio=$(awk -v a="$network_connects" -v b="$direct" 'BEGIN {printf "%.4f", a / b}')
    fi
    row_name="new TLS connections per request: bridged $connects/$proxied, direct"
    add_row P7 "$row_name ${network_connects:--}/$direct$label" \
      "-" "$ratio" "-" "$direct_ratio" "-" "$ratio" "-" "<=0.02" "$verdict" "-"
  fi
  rm -f "$work/connects.csv" "$work/network-connects.csv"
}

# The rows read from nginx's access log (tests/support/nginx-origin.sh's format: client is
# "engine" for the shell's requests): P12, the median bytes sent for the 1 MiB JSON answer,
# and P13's connections per request of the engine, beside the webview's own.
nginx_rows() {
  local log="$work/nginx/access.log"
  [ -f "$log" ] || return 0
  if wanted P12; then
    awk -v load="${row_load["bytes on the wire, 1 MiB JSON answer [nginx]"]:-}" '
      function median(a, n,   i, j, t) {
        for (i = 2; i <= n; i++)
          for (j = i; j > 1 && a[j - 1] > a[j]; j--) {t = a[j]; a[j] = a[j - 1]; a[j - 1] = t}
        return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
      }
      /__diag\/json\?n=1048576&via=bridged/ && $9 == "engine" {b[++nb] = $6; be = $8}
      /__diag\/json\?n=1048576&via=direct/ && $9 == "other" {d[++nd] = $6; de = $8}
      END {
        if (!nb || !nd) exit
        bm = median(b, nb); dm = median(d, nd)
        printf "P12\tbytes on the wire, 1 MiB JSON answer (%s / %s) [nginx]\t%d\t%d\t-\t%d\t-\t%.3f\t-\t<=1.05\t%s\t%s\n",
          be, de, nb, bm, dm, bm / dm, (bm / dm <= 1.05) ? "met" : "MISSED", load
      }' "$log" >"$work/p12.row"
    if [ -s "$work/p12.row" ]; then
      IFS=$'\t' read -r -a cells <"$work/p12.row"
      add_row "${cells[@]}"
    else
      echo "P12: no bridged or no direct request in nginx's log" >&2
    fi
  fi
  if wanted P13; then
    awk '
      $9 == "engine" {n[1]++; if (!seen[1, $1]++) c[1]++}
      $9 == "other" && $0 ~ /"GET \/__diag\// {n[2]++; if (!seen[2, $1]++) c[2]++}
      END {
        if (!n[1]) exit
        r = c[1] / n[1]; o = n[2] ? sprintf("%.4f", c[2] / n[2]) : "-"
        printf "P13\tnew TLS connections per request over HTTP/2: bridged %d/%d, direct %d/%d [nginx]\t-\t%.4f\t-\t%s\t-\t%.4f\t-\t<=0.01\t%s\t-\n",
          c[1], n[1], c[2], n[2], r, o, r, (r <= 0.01) ? "met" : "MISSED"
      }' "$log" >"$work/p13.row"
    if [ -s "$work/p13.row" ]; then
      IFS=$'\t' read -r -a cells <"$work/p13.row"
      add_row "${cells[@]}"
    fi
  fi
}

if [ "$page_run" = 1 ]; then
  for origin in $origins; do
    case "$origin" in
      dev) ;;
      nginx)
        if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
          echo "the nginx pass is skipped: nginx is not installed (bash scripts/install-deps.sh)"
          continue
        fi
        # The development server's API moves to a port of its own, and nginx takes the API
        # port the shell was built with, in front of it.
        devserver_stop
        upstream_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
        devserver_log="$work/devserver-nginx.log"
        devserver_start "$devserver" "$devserver_log" --app-port "$app_port" \
          --api-port "$upstream_port" --foreign-port "$foreign_port" --static "$work/site" \
          --report "$report" || exit 1
        rm -rf "$work/nginx"
        bash "$support/nginx-origin.sh" "$work/nginx" "$api_port" \
          "https://127.0.0.1:$upstream_port" "$pki" >"$work/nginx.out" 2>&1 &
        nginx_pid=$!
        for _ in $(seq 1 200); do
          curl -s -o /dev/null --cacert "$pki/ca.pem" "$api/__diag/echo" && break
          sleep 0.05
        done
        ;;
      *) echo "unknown origin: $origin" >&2; exit 2 ;;
    esac
    page_pass
    if [ "$origin" = nginx ]; then
      nginx_rows
      stop_process "$nginx_pid"
      nginx_pid=""
    fi
  done
fi
for name in "${page_order[@]}"; do
  IFS=$'\t' read -r kind id measure n bmed bp90 dmed dp90 rmed rp90 goal verdict load \
    <<<"${page_rows[$name]}"
  if [ "$kind" = row ]; then
    add_row "$id" "$measure" "$n" "$bmed" "$bp90" "$dmed" "$dp90" "$rmed" "$rp90" "$goal" \
      "$verdict" "$load"
  else
    echo "${page_rows[$name]}" >&2
  fi
done

# ---- cold start and memory: the shell against a bare window and Chromium's app window ----
median() { sort -n | awk '{v[NR] = $1} END {if (NR) print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
p90() { sort -n | awk '{v[NR] = $1} END {if (NR) {i = int(0.9 * NR + 0.999); print v[i]}}'; }

# Rows from startup.sh's launch lines in $1, one per line of standard input:
#   id|other program|column|goal|measure
# A launch whose column is "-" (a mark the page never reached) is left out of that row.
start_rows() {
  local file="$1" id other col goal name s o sm sp om op ratio rp verdict
  # The launches of a kind that were made once more because they ran under load.
  repeated() { grep -c "^note $1 launch [0-9]* ran under load (" "$file"; }
  while IFS='|' read -r id other col goal name; do
    wanted "$id" || continue
    s=$(awk -v c="$col" '$1 == "start" && $2 == "shell" && $c != "-" {print $c}' "$file")
    o=$(awk -v c="$col" -v k="$other" '$1 == "start" && $2 == k && $c != "-" {print $c}' "$file")
    if [ -z "$s" ] || [ -z "$o" ]; then continue; fi
    sm=$(median <<<"$s") sp=$(p90 <<<"$s") om=$(median <<<"$o") op=$(p90 <<<"$o")
    ratio=$(awk -v a="$sm" -v b="$om" 'BEGIN {printf "%.2f", a / b}')
    rp=$(awk -v a="$sp" -v b="$op" 'BEGIN {printf "%.2f", a / b}')
    verdict=$(awk -v r="$ratio" -v g="$goal" 'BEGIN {print (r <= g) ? "met" : "MISSED"}')
    add_row "$id" "$name (shell / $other)" "$(wc -w <<<"$s")" "$sm" "$sp" "$om" "$op" "$ratio" \
      "$rp" "<=$goal" "$verdict" "$(($(repeated shell) + $(repeated "$other"))) again"
  done
}

chromium_args=()
if ! wanted P11 && ! wanted P15; then
  :
elif ! command -v chromium >/dev/null; then
  echo "Chromium's side of P11 and P15 is skipped: chromium is not installed" \
    "(apt-get install chromium libnss3-tools)"
elif ! command -v certutil >/dev/null; then
  echo "Chromium's side of P11 and P15 is skipped: certutil is not installed" \
    "(apt-get install libnss3-tools)"
else
  chromium_args=(--chromium "$(command -v chromium)" --url "$app/" --ca "$pki/ca.pem")
fi
if wanted P6 || wanted P11; then
  write_page_config startup
  echo "== start-up and memory ($launches launches each) =="
  "$support/run-windowed.sh" --timeout 1500 -- bash "$root/bench/shell/startup.sh" \
    --shell "$shell" --bare "$bare" --report "$report" --launches "$launches" \
    --work "$work/startup" "${chromium_args[@]}" >"$work/startup.txt" 2>"$work/startup.log"
  grep '^note' "$work/startup.txt" | cut -d' ' -f2-
  start_rows "$work/startup.txt" <<'ROWS'
P6|bare|3|1.1|cold start to the bridge's install line, ms
P6|bare|4|1.1|total PSS after the page settled, KiB
P11|chromium|5|1.0|cold start to the page's load event, ms
P11|chromium|4|1.0|total PSS after the page settled, KiB
ROWS
  grep -v '^$' "$work/startup.log" >&2
fi

# ---- idle: CPU time and wake-ups with the page open and nothing happening ----
if wanted P14; then
  idle_args=()
  if command -v chromium >/dev/null && command -v certutil >/dev/null; then
    idle_args=(--chromium "$(command -v chromium)" --ca "$pki/ca.pem")
  else
    echo "P14: chromium or certutil is not installed; the shell's figures only"
  fi
  write_page_config startup
  echo "== idle (60 s with the page open) =="
  "$support/run-windowed.sh" --timeout 600 -- bash "$root/bench/shell/idle.sh" \
    --shell "$shell" --url "$app/" --marker "installed API fetch/XHR bridge" --seconds 60 \
    --work "$work/idle" "${idle_args[@]}" >"$work/idle.txt" 2>"$work/idle.log"
  grep '^thread' "$work/idle.txt" | cut -d' ' -f2-
  read -r _ _ s_cpu s_wakes s_own < <(grep '^idle shell' "$work/idle.txt")
  read -r _ _ c_cpu c_wakes _ < <(grep '^idle chromium' "$work/idle.txt")
  if [ -n "${s_own:-}" ]; then
    verdict=$(awk -v r="$s_own" 'BEGIN {print (r <= 1) ? "met" : "MISSED"}')
    add_row P14 "idle 60 s: the shell's own threads' wake-ups per second" "1" "$s_own" "-" "-" \
      "-" "$s_own" "-" "<=1" "$verdict" "-"
    for pair in "CPU time, ms|$s_cpu|${c_cpu:-}" "wake-ups of all processes|$s_wakes|${c_wakes:-}"; do
      IFS='|' read -r what shell_value chromium_value <<<"$pair"
      if [ -n "$chromium_value" ]; then
        ratio=$(awk -v a="$shell_value" -v b="$chromium_value" 'BEGIN {printf "%.2f", a / b}')
        verdict=$(awk -v r="$ratio" 'BEGIN {print (r <= 1) ? "met" : "MISSED"}')
      else
        chromium_value="-" ratio="-" verdict="no Chromium"
      fi
      add_row P14 "idle 60 s: $what (shell / chromium)" "1" "$shell_value" "-" \
        "$chromium_value" "-" "$ratio" "-" "<=1.0" "$verdict" "-"
    done
  else
    grep -v '^$' "$work/idle.log" >&2
  fi
fi

# ---- a heavy real app: cold start of the vendored single-page app (bench/heavy-app) ----
# The app origin serves the app, its page carrying the marks' script before the app's own; the
# API origin serves the API description the app fetches first (through the bridge in the
# shell, the webview's or Chromium's own fetch elsewhere). The development server starts again
# for it, and the devserver log tells whether the shell's request went through the bridge.
if wanted P15; then
  heavy="$work/heavy"
  mkdir -p "$heavy/site" "$heavy/api"
  cp -R "$root/bench/heavy-app/app/." "$root/bench/heavy-app/measure.js" "$heavy/site/"
  printf 'window.HEAVY_APP_API_URL = "%s";\n' "$api/__files/openapi.json" \
    >"$heavy/site/heavy-config.js"
  sed -i 's|<head>|<head>\n    <script src="/heavy-config.js"></script>\n    <script src="/measure.js"></script>|' \
    "$heavy/site/index.html"
  python3 "$root/bench/heavy-app/make_openapi.py" "$heavy_operations" "$heavy/api/openapi.json"
  : >"$heavy/report.txt"
  devserver_stop
  devserver_log="$work/devserver-heavy.log"
  devserver_start "$devserver" "$devserver_log" --app-port "$app_port" --api-port "$api_port" \
    --foreign-port "$foreign_port" --static "$heavy/site" --api-files "$heavy/api" \
    --report "$heavy/report.txt" || exit 1
  echo "== heavy app: swagger-ui-dist, $(du -k "$heavy/site/swagger-ui-bundle.js" | cut -f1) KiB" \
    "bundle, API description of $heavy_operations operations" \
    "($(du -k "$heavy/api/openapi.json" | cut -f1) KiB), $launches launches each =="
  "$support/run-windowed.sh" --timeout 1500 -- bash "$root/bench/shell/startup.sh" \
    --shell "$shell" --bare "$bare" --report "$heavy/report.txt" --launches "$launches" \
    --work "$heavy/startup" "${chromium_args[@]}" >"$heavy/startup.txt" 2>"$heavy/startup.log"
  grep '^note' "$heavy/startup.txt" | cut -d' ' -f2-
  echo "the shell's requests for the description through the bridge:" \
    "$(grep -c '^\[devserver\] api GET /__files/openapi.json .* ua=ZorviDesktopWrapper' \
      "$devserver_log")"
  # The phases of a launch, medians in ms after it started, to see where a slow one loses.
  for kind in shell bare chromium; do
    phases=""
    for pair in "bundle fetched|10" "load event|9" "first render|6" "API request|7" \
      "API headers|11" "API answer|8" "described|5"; do
      value=$(awk -v c="${pair#*|}" -v k="$kind" '$1 == "start" && $2 == k && $c != "-" {print $c}' \
        "$heavy/startup.txt" | median)
      phases+="${pair%|*} ${value:--}; "
    done
    grep -q "^start $kind " "$heavy/startup.txt" && echo "$kind: ${phases%; }"
  done
  start_rows "$heavy/startup.txt" <<'ROWS'
P15|bare|6|1.05|heavy app: cold start to its first render, ms
P15|chromium|6|1.0|heavy app: cold start to its first render, ms
P15|bare|8|1.05|heavy app: cold start to its first API answer, ms
P15|chromium|8|1.0|heavy app: cold start to its first API answer, ms
P15|bare|5|1.05|heavy app: cold start to the API description rendered, ms
P15|chromium|5|1.0|heavy app: cold start to the API description rendered, ms
ROWS
  grep -v '^$' "$heavy/startup.log" >&2
fi

echo
echo "== results (bridged = through the shell's bridge; direct = the webview's own fetch) =="
echo "machine: $load_cores cores; load average (1, 5, 15 min) $load_at_start at the start," \
  "$(cut -d' ' -f1-3 /proc/loadavg) at the end"
{
  printf 'id\tmeasure\tn\tbridged med\tbridged p90\tdirect med\tdirect p90\tratio med\tratio p90\tgoal\tresult\tload\n'
  for row in "${rows[@]}"; do printf '%s\n' "$row"; done | sort -s -t$'\t' -k1,1V
} | awk -F'\t' '{for (i = 1; i <= NF; i++) {cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i)}
    if (NF > cols) cols = NF}
  END {for (r = 1; r <= NR; r++) {line = ""; for (i = 1; i <= cols; i++) line = line sprintf("%-" w[i] + 2 "s", cell[r, i]); sub(/ +$/, "", line); print line}}'
echo "(P6: bridged = shell, direct = bare window; P11: bridged = shell, direct = Chromium's app"
echo " window; P15: bridged = shell, direct = the bare window or Chromium's app window; P8:"
echo " bridged = native cost, direct = curl time; P14: bridged = shell, direct = Chromium's app"
echo " window; P10: MiB of extra PSS per download, ratio = bridged / direct, and each as a"
echo " multiple of the 10 MiB body in the measure. load: cores other processes kept busy during"
echo " the row, '*' when it ran under load and was measured once more; for P6, P11 and P15, how"
echo " many launches were made again. [nginx]: against nginx in front of the development server;"
echo " P12: bytes nginx sent,"
echo " median; P13: 200 concurrent GETs over HTTP/2, and distinct connections / requests, from"
echo " nginx's log. raw lines in $work)"
