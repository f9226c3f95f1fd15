#!/usr/bin/env bash
# What a window costs while its page sits idle: launches the shell (and Chromium's app window on
# the same page, when given) with a fresh profile, waits until the page has loaded and settled,
# then counts over a fixed span the CPU time and the wake-ups of every process of the program
# (the UI process and the web, network and helper processes below it), and the wake-ups of the
# shell's own threads: those of its UI process that carry the process's own name (the UI thread
# and the threads the shell starts itself), not the ones GLib and WebKit name for themselves.
# Wake-ups are the times a thread was put on a CPU (/proc/<pid>/task/<tid>/schedstat). Runs
# under run-windowed.sh, whose display the windows take.
#
#   idle.sh --shell BIN --url URL --marker LINE --work DIR [--seconds N] [--settle N]
#           [--chromium BIN --ca PEM]
# Prints "idle <kind> <cpu ms> <wake-ups> <own wake-ups per s>" per program ("-" where a
# figure does not apply) and "thread <kind> <name> <wake-ups>" for the busiest threads.
set -uo pipefail

seconds=60
settle=5
chromium_bin=""
ca=""
while [ $# -gt 0 ]; do
  case "$1" in
    --shell) shell_bin="$2" ;;
    --url) url="$2" ;;
    --marker) marker="$2" ;;
    --work) work="$2" ;;
    --seconds) seconds="$2" ;;
    --settle) settle="$2" ;;
    --chromium) chromium_bin="$2" ;;
    --ca) ca="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

descendants() {
  local pid="$1" child
  echo "$pid"
  for child in $(ps -o pid= --ppid "$pid" 2>/dev/null); do descendants "$child"; done
}

# The program's processes: its tree and its process group (WebKit's helpers may be reparented).
processes() { { descendants "$1"; pgrep -g "$1"; } | sort -un; }

# "<pid>/<tid> <comm> <cpu ticks> <times on a CPU>" for every thread of the given processes.
thread_counts() {
  local pid task
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      [ -r "$task/stat" ] || continue
      # comm may hold spaces; the fields after its closing parenthesis are fixed.
      awk -v id="$pid/${task##*/}" -v comm="$(tr ' ' '_' <"$task/comm" 2>/dev/null)" \
        'NR == 1 {sub(/.*\) /, ""); split($0, f, " "); ticks = f[12] + f[13]}
         NR == 2 {print id, comm, ticks, $3}' "$task/stat" "$task/schedstat" 2>/dev/null
    done
  done
}

stop_group() {
  local pid="$1"
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

measure() {
  local kind="$1" home="$work/$1" log="$work/$1.log" pid own_name
  local command=()
  rm -rf "$home"
  mkdir -p "$home/config" "$home/data" "$home/cache" "$home/state"
  : >"$log"
  case "$kind" in
    shell) command=("$shell_bin") ;;
    chromium)
      mkdir -p "$home/.pki/nssdb" "$home/profile"
      if ! certutil -N -d "sql:$home/.pki/nssdb" --empty-password >>"$log" 2>&1 ||
        ! certutil -A -d "sql:$home/.pki/nssdb" -n zorvi-bench-ca -t "C,," -i "$ca" >>"$log" 2>&1; then
        echo "error: certutil failed" >&2
        return 1
      fi
      command=("$chromium_bin" --user-data-dir="$home/profile" --no-first-run
        --no-default-browser-check --password-store=basic --app="$url")
      [ "$(id -u)" = 0 ] && command+=(--no-sandbox) ;;
  esac
  set -m
  HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" "${command[@]}" >>"$log" 2>&1 &
  pid=$!
  set +m
  if [ "$kind" = shell ]; then
    for _ in $(seq 1 1200); do
      grep -q -- "$marker" "$log" 2>/dev/null && break
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
    grep -q -- "$marker" "$log" || { echo "error: the shell never logged '$marker'" >&2; stop_group "$pid"; return 1; }
  fi
  sleep "$settle"
  own_name=$(tr ' ' '_' <"/proc/$pid/comm")
  # shellcheck disable=SC2046
  thread_counts $(processes "$pid") >"$work/$kind-before.txt"
  sleep "$seconds"
  # shellcheck disable=SC2046
  thread_counts $(processes "$pid") >"$work/$kind-after.txt"
  stop_group "$pid"
  # Threads that ended meanwhile are left out; new ones count from zero.
  awk -v kind="$kind" -v main="$pid" -v own="$own_name" -v seconds="$seconds" \
    -v tick="$(getconf CLK_TCK)" -v shell="$([ "$kind" = shell ] && echo 1 || echo 0)" '
    FILENAME == ARGV[1] {t0[$1] = $3; w0[$1] = $4; next}
    {
      dt = $3 - t0[$1]; dw = $4 - w0[$1]
      cpu += dt; wakes += dw
      split($1, id, "/")
      if (shell && id[1] == main && $2 == own) ownw += dw
      name[$1] = $2; per[$1] = dw
    }
    END {
      printf "idle %s %.0f %d %s\n", kind, cpu * 1000 / tick, wakes,
        shell ? sprintf("%.2f", ownw / seconds) : "-"
      n = 0
      for (t in per) order[++n] = t
      for (i = 2; i <= n; i++)
        for (j = i; j > 1 && per[order[j - 1]] < per[order[j]]; j--) {
          x = order[j]; order[j] = order[j - 1]; order[j - 1] = x
        }
      for (i = 1; i <= n && i <= 8; i++)
        printf "thread %s %s %s %d\n", kind, order[i], name[order[i]], per[order[i]]
    }' "$work/$kind-before.txt" "$work/$kind-after.txt"
}

mkdir -p "$work"
status=0
measure shell || status=1
if [ -n "$chromium_bin" ]; then
  measure chromium || status=1
fi
exit "$status"
