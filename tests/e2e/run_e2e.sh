#!/usr/bin/env bash
# End-to-end test of the development shell on the demo app, run inside run-windowed.sh (fresh
# display, home and data folders). Three launches of the real shell against one development
# server: a fresh start (sign-in, notes, attachment), a relaunch that must still be signed in
# (sign-out, sign-in, a 401 that ends the session), and a relaunch that must be signed out.
# The page is driven by driver.js; the combined output of shell and server must never show
# the token the server issued or its expiry.
#
#   run_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR --api ORIGIN
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_e2e "shell devserver support artifacts api" "$@"
phase_timeout=120

work="$HOME/e2e"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
output="$work/output.log"  # everything shell and server print, in one place
: >"$report"

# A stand-in for the system browser records each URL the shell hands to the desktop.
opened="$work/opened-urls.log"
register_recording_browser "$opened"

canary="zorvi-canary-$(random_hex 12)"
canary_expiry=$(date -u -d '+2 days' +%Y-%m-%dT%H:%M:%SZ)
password="pw-$(random_hex 8)"

source "$support/devserver.sh"
devserver_start "$devserver" "$work/server.log" --demo-password "$password" \
  --canary-token "$canary" --canary-expiry "$canary_expiry" \
  --report "$report" --e2e-driver "$work/driver.js" || exit 1

trap finish EXIT

# One launch: the driver learns its phase, the shell runs until the driver reports "done".
run_phase() {
  local phase="$1"
  { printf 'window.__ZORVI_E2E__ = {phase: %s, password: "%s", api: "%s"};\n' "$phase" "$password" "$api"
    cat "$here/until.js" "$here/driver.js"; } >"$work/driver.js"
  "$shell" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  local done_line="" _
  for _ in $(seq 1 $((phase_timeout * 10))); do
    done_line=$(grep -F "\"phase\":$phase,\"step\":\"done\"" "$report")
    [ -n "$done_line" ] && break
    if ! kill -0 "$shell_pid" 2>/dev/null; then
      fail "phase $phase: the shell exited early"
      break
    fi
    sleep 0.1
  done
  grep -F "\"phase\":$phase," "$report" | sed 's/^/report: /'
  if [ -z "$done_line" ]; then
    fail "phase $phase: no final report within ${phase_timeout}s"
    screenshot "$artifacts/e2e-phase-$phase-failed.png"
  fi
  if [ "$phase" = 1 ] && [ -n "$done_line" ]; then
    screenshot "$artifacts/e2e-signed-in.png" || fail "screenshot"
  fi
  stop_shell
  cat "$work/shell-$phase.log" >>"$output"
}

run_phase 1
check_token_store "after signing in" "the issued token"
# The outside link went to the system browser, not into the shell's window.
for _ in $(seq 1 100); do
  [ -s "$opened" ] && break
  sleep 0.1
done
grep -qxF "https://example.org/" "$opened" 2>/dev/null ||
  fail "the outside link did not reach the system browser (opened: $(cat "$opened" 2>/dev/null))"
run_phase 2
run_phase 3

devserver_stop
cat "$work/server.log" >>"$output"

fail_failed_steps
for phase in 1 2 3; do
  grep -qF "\"phase\":$phase,\"step\":\"done\",\"ok\":true" "$report" || fail "phase $phase did not pass"
done

# The proxy, not the page, talked to the API with the token.
grep -q '^\[devserver\] api GET /api/v1/notes origin=.* auth=yes$' "$work/server.log" ||
  fail "no notes request carried a bearer token"
grep -Eq '^\[devserver\] api POST /api/v1/notes/[0-9]+/attachments origin=.* auth=yes$' "$work/server.log" ||
  fail "the XMLHttpRequest upload did not carry a bearer token"
grep -q '^\[devserver\] api POST /api/v1/auth/sign_in/app ' "$work/server.log" ||
  fail "the password sign-in never reached the app sign-in endpoint"

# Neither the token nor its expiry may show anywhere in what shell and server printed.
check_no_secrets "$output"

if [ "$failures" -gt 0 ]; then
  echo "---- shell and server output ----"
  cat "$output"
  echo "run_e2e: $failures failure(s)"
  exit 1
fi
echo "run_e2e: all phases passed; screenshot in $artifacts/e2e-signed-in.png"
