#!/usr/bin/env bash
# End-to-end test of "Continue with Google" in the development shell built to sign in through
# the system browser, inside run-windowed.sh --dbus (fresh display, home and session bus). The
# shell is this home's zorvi:// handler (registered as a developer does it) and a stand-in
# browser (stand_in_browser.sh) its https handler. The page clicks "Continue with Google"; the
# shell hands the start URL to the browser through the desktop; the browser goes through the
# identity provider and hands the zorvi:// callback back with `gio open`; the shell, which
# started that sign-in, takes the link without asking and the page lands signed in. No sign-in
# window may appear. Nothing that shell, server or browser print may show the token or expiry.
#
#   run_browser_sign_in_e2e.sh --shell BIN --devserver BIN --support DIR --register SCRIPT
#                              --artifacts DIR --ca PEM
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_browser_sign_in_e2e "shell devserver support register artifacts ca" "$@"

work="$HOME/browser-sign-in-e2e"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
output="$work/output.log"  # everything shell, server, browser and tools print, in one place
shell_log="$work/shell.log"
browser_log="$work/browser.log"
: >"$report"
: >"$output"
: >"$browser_log"

canary="zorvi-canary-$(random_hex 12)"
canary_expiry=$(date -u -d '+3 days' +%Y-%m-%dT%H:%M:%SZ)

source "$support/devserver.sh"
{ printf 'window.__ZORVI_E2E__ = {phase: "browser"};\n'
  cat "$here/until.js" "$here/sign_in_driver.js"; } \
  >"$work/driver.js"
devserver_start "$devserver" "$work/server.log" --canary-token "$canary" \
  --canary-expiry "$canary_expiry" --report "$report" --e2e-driver "$work/driver.js" || exit 1

trap finish EXIT

# Polls (bounded, 120 s) until the command succeeds; the test fails on the time-out, or when
# the shell has gone, and photographs the screen as it was.
wait_until() {
  local what="$1" waited
  shift
  poll 120 --while-shell-runs "$@"
  waited=$?
  [ "$waited" -eq 0 ] && return 0
  [ "$waited" -eq 2 ] && { fail "the shell exited while waiting for $what"; return 1; }
  fail "timed out waiting for $what"
  capture_screen "$artifacts/browser-sign-in-timeout.png"
  return 1
}
reported() { grep -qF "{\"phase\":\"browser\",\"step\":\"$1\"" "$report"; }
reported_ok() { grep -qF "{\"phase\":\"browser\",\"step\":\"$1\",\"ok\":true" "$report"; }

# --- the desktop of the test home: the shell for zorvi://, the stand-in for https ----------
"$register" "$shell" >>"$output" 2>&1 || fail "registering the shell failed"
applications="$XDG_DATA_HOME/applications"
cat >"$applications/stand-in-browser.desktop" <<EOS
[Desktop Entry]
Type=Application
Name=Stand-in Browser
Exec="$here/stand_in_browser.sh" --ca "$ca" --log "$browser_log" %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/https;x-scheme-handler/http;
EOS
update-desktop-database "$applications" >>"$output" 2>&1
xdg-mime default stand-in-browser.desktop x-scheme-handler/https >>"$output" 2>&1
[ "$(xdg-mime query default x-scheme-handler/zorvi)" = zorvi-dev.desktop ] ||
  fail "the shell is not the zorvi:// handler"
[ "$(xdg-mime query default x-scheme-handler/https)" = stand-in-browser.desktop ] ||
  fail "the stand-in browser is not the https handler"

# --- the sign-in ------------------------------------------------------------------------------
"$shell" >"$shell_log" 2>&1 &
shell_pid=$!
wait_until "the click" reported clicked
reported_ok clicked || fail "the page could not start the sign-in: $(grep -F '"step":"clicked"' "$report")"
wait_until "the landing page" reported landed
reported_ok landed || fail "the page did not land signed in: $(grep -F '"step":"landed"' "$report")"
screenshot "$artifacts/browser-sign-in-landed.png" || fail "screenshot"

grep -q '^stand-in browser: GET https://[^ ]*/api/v1/auth/sign_in/google/app -> 302$' "$browser_log" ||
  fail "the browser was not given the app variant of the start URL"
grep -q '^stand-in browser: handing zorvi://auth/callback to the desktop$' "$browser_log" ||
  fail "the browser did not hand the callback link to the desktop"
[ -z "$(window_list_titled 'Continue with Google')" ] ||
  fail "a sign-in window appeared in the system-browser build"
grep -qF "[bridge] sign-in goes through the system browser for " "$shell_log" ||
  fail "the shell did not log the hand-off to the browser"
grep -qF "[bridge] stored bearer token from auth callback deep link" "$shell_log" ||
  fail "the callback's token was not stored"
grep -qF "sign-in link from the desktop declined" "$shell_log" &&
  fail "the shell asked about the callback of its own sign-in"
grep -q '^\[devserver\] api GET /api/v1/notes origin=.* auth=yes$' "$work/server.log" ||
  fail "no API call carried the token after the sign-in"
check_token_store "after signing in" "the issued token"

stop_shell
devserver_stop
cat "$shell_log" "$browser_log" "$work/server.log" >>"$output"
sed 's/^/report: /' "$report"

check_no_secrets "$output" "$report"

if [ "$failures" -gt 0 ]; then
  echo "---- shell, browser and server output ----"
  cat "$output"
  echo "run_browser_sign_in_e2e: $failures failure(s)"
  exit 1
fi
echo "run_browser_sign_in_e2e: passed; screenshot in $artifacts/browser-sign-in-landed.png"
