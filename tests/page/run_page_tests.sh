#!/usr/bin/env bash
# Runs the bridge page tests in the real development shell under Xvfb: starts the development
# server with the test site on the app origin, opens the shell on it, waits for the page's
# summary line in the report file and fails on any failed test, a missing summary or a time-out.
#
#   run_page_tests.sh --shell BIN --devserver BIN --print-bridge BIN --site DIR --work DIR
#                     --app ORIGIN --api ORIGIN --foreign ORIGIN --windowed SCRIPT [--timeout S]
# SCRIPT is tests/support/run-windowed.sh; its folder also holds devserver.sh.
set -uo pipefail

timeout_s=360
while [ $# -gt 0 ]; do
  case "$1" in
    --shell) shell_bin="$2" ;;
    --devserver) devserver_bin="$2" ;;
    --print-bridge) print_bridge_bin="$2" ;;
    --site) site_src="$2" ;;
    --work) work="$2" ;;
    --app) app="$2" ;;
    --api) api="$2" ;;
    --foreign) foreign="$2" ;;
    --windowed) windowed="$2" ;;
    --timeout) timeout_s="$2" ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

rm -rf "$work"
mkdir -p "$work/site"
cp -R "$site_src/." "$work/site/"
mkdir -p "$work/site/generated"
"$print_bridge_bin" > "$work/site/generated/bridge-under-test.js" || exit 1
printf 'window.TEST_ORIGINS = {app: "%s", api: "%s", foreign: "%s"};\n' "$app" "$api" "$foreign" \
  > "$work/site/generated/config.js"
# The strict policy of csp.html: the development server sends a file's .csp neighbour as its
# Content-Security-Policy.
printf "default-src 'self'; connect-src 'self' %s\n" "$foreign" > "$work/site/csp.html.csp"
report="$work/report.txt"
: > "$report"

support_dir="$(dirname "$windowed")"
# shellcheck source=../support/devserver.sh
source "$support_dir/devserver.sh"

shell_pid=""
cleanup() {
  if [ -n "$shell_pid" ] && kill -0 "$shell_pid" 2>/dev/null; then
    kill -TERM "$shell_pid" 2>/dev/null
    wait "$shell_pid" 2>/dev/null
  fi
  devserver_stop
}

# Waits (bounded) until the file holds a line matching the pattern or the process has ended.
wait_for_line() {
  local file="$1" pattern="$2" pid="$3" seconds="$4" i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { grep -q -- "$pattern" "$file" 2>/dev/null; return; }
    sleep 0.1
  done
  return 1
}

devserver_start "$devserver_bin" "$work/devserver.log" --static "$work/site" --report "$report" ||
  exit 1
trap cleanup EXIT

# The windowed runner gives the shell a private display and a fresh home, so no web data or
# token file of an earlier run leaks in.
"$windowed" --timeout "$((timeout_s + 30))" -- "$shell_bin" > "$work/shell.log" 2>&1 &
shell_pid=$!

status=0
if ! wait_for_line "$report" "^# summary " "$shell_pid" "$timeout_s"; then
  echo "FAIL: no summary line from the page within ${timeout_s}s (or the shell ended)" >&2
  status=1
fi

echo "---- page report ----"
cat "$report"
if grep -q "^not ok" "$report"; then
  echo "---- failures ----"
  grep "^not ok" "$report"
  status=1
fi
if ! grep -q "^# summary passed=[1-9][0-9]* failed=0$" "$report"; then
  status=1
fi

# The end-to-end proof: API calls from app pages reached the server through the native proxy,
# with the shell's User-Agent and the page's Origin, and the bridge's install line reached the
# native log.
expect_log() {
  local file="$1" text="$2"
  if ! grep -qF -- "$text" "$file"; then
    echo "FAIL: missing in $(basename "$file"): $text" >&2
    status=1
  fi
}
expect_log "$work/devserver.log" "[devserver] api GET /__diag/echo origin=$app ua=ZorviDesktopWrapper/0.9.4"
expect_log "$work/devserver.log" "[devserver] api POST /__diag/echo origin=$app ua=ZorviDesktopWrapper/0.9.4"
expect_log "$work/shell.log" "[webview] [log] installed API fetch/XHR bridge for $api"

if [ "$status" -ne 0 ]; then
  echo "---- shell output (last 80 lines) ----"
  tail -n 80 "$work/shell.log"
  echo "---- development server (last 40 lines) ----"
  tail -n 40 "$work/devserver.log"
fi
exit "$status"
