#!/usr/bin/env bash
# End-to-end test of zorvi:// links in the development shell, inside run-windowed.sh --dbus
# (fresh display, home and session bus; X11 or Wayland), against the development server. The shell is
# registered as this home's zorvi:// handler the way a developer registers it, then:
#   1. launched with zorvi://notes/7?tab=2#top: the main window opens that page;
#   2. while it runs, `gio open` of a sign-in link (token issued by the demo API, next=/notes)
#      goes through the registered desktop entry; the user confirms the sign-in dialog; the
#      page hears "deep-link", lands on /notes signed in, and API calls carry the token;
#   3. a second launch with zorvi://notes/9 ends at once, and the running shell routes the
#      link exactly once.
# Neither the token nor its expiry may appear in anything shell, server or tools printed.
#
#   run_deep_links.sh --shell BIN --devserver BIN --support DIR --register SCRIPT
#                     --artifacts DIR --api ORIGIN --app ORIGIN --ca PEM
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_deep_links "shell devserver support register artifacts api app ca" "$@"
step_timeout=120

work="$HOME/e2e-links"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
output="$work/output.log"  # everything shell, server and tools print, in one place
shell_log="$work/shell.log"
: >"$report"
: >"$output"

canary="zorvi-canary-$(random_hex 12)"
canary_expiry=$(date -u -d '+2 days' +%Y-%m-%dT%H:%M:%SZ)
password="pw-$(random_hex 8)"

source "$support/devserver.sh"
{ printf 'window.__ZORVI_E2E__ = {phase: "links", password: "%s", api: "%s"};\n' "$password" "$api"
  cat "$here/until.js" "$here/driver.js"; } >"$work/driver.js"
devserver_start "$devserver" "$work/server.log" --demo-password "$password" \
  --canary-token "$canary" --canary-expiry "$canary_expiry" \
  --report "$report" --e2e-driver "$work/driver.js" || exit 1

trap finish EXIT

# Waits until the driver reported the step (ok or not), the shell died, or the time is up.
wait_report() {
  local step="$1" waited
  poll "$step_timeout" --while-shell-runs grep -qF "\"step\":\"$step\"" "$report"
  waited=$?
  [ "$waited" -eq 0 ] && return 0
  [ "$waited" -eq 2 ] && { fail "the shell exited while waiting for $step"; return 1; }
  fail "no report of $step within ${step_timeout}s"
  capture_screen "$artifacts/e2e-links-$step-missing.png"
  return 1
}

# --- registration, as a developer does it --------------------------------------------------
"$register" "$shell" >>"$output" 2>&1 || fail "registering the development shell failed"
handler=$(xdg-mime query default x-scheme-handler/zorvi)
[ "$handler" = zorvi-dev.desktop ] || fail "x-scheme-handler/zorvi opens '$handler'"
gio mime x-scheme-handler/zorvi >>"$output" 2>&1 || fail "gio knows no handler for zorvi://"

# --- 1. launched with a link ------------------------------------------------------------------
"$shell" 'zorvi://notes/7?tab=2#top' >"$shell_log" 2>&1 &
shell_pid=$!
wait_report waiting-for-sign-in-link

# --- 2. a sign-in link from the desktop -------------------------------------------------------
# The demo API issues the token an identity provider would hand to the callback (with the
# canary option it is the canary); curl prints only the status.
status=$(curl -sS -o /dev/null -w '%{http_code}' --cacert "$ca" -H 'Content-Type: application/json' \
  -H "Origin: $app" --data "{\"email\":\"demo@zorvi.example\",\"password\":\"$password\"}" \
  "$api/api/v1/auth/sign_in/app" 2>>"$output")
[ "$status" = 200 ] || fail "the demo API did not issue a token (status $status)"
windows_before=" $(window_list | cut -d' ' -f1 | tr '\n' ' ')"
gio open "zorvi://auth/callback?access_token=$canary&expires_at=$canary_expiry&next=/notes" \
  >>"$output" 2>&1 || fail "gio open of the sign-in link failed"

# Nothing this shell started is waiting for a sign-in, so it asks first. A person would click
# "Sign in"; here the test does, once the dialog has appeared.
# GTK keeps 1x1 helper windows off-screen on X11; the dialog is the new window of real size.
dialog=""
for _ in $(seq 1 $((step_timeout * 10))); do
  while read -r id x y width height; do
    case "$windows_before " in *" $id "*) continue ;; esac
    [ "${width:-0}" -gt 50 ] && [ "${height:-0}" -gt 50 ] && dialog="$id $x $y $width $height"
  done < <(window_list)
  [ -n "$dialog" ] && break
  sleep 0.1
done
if [ -z "$dialog" ]; then
  fail "no sign-in dialog appeared"
else
  capture_screen "$artifacts/e2e-links-sign-in-dialog.png"
  read -r id _ <<<"$dialog"
  # Where it is now: it may have moved since it appeared.
  read -r id x y width height < <(window_list | grep "^$id ")
  if on_wayland; then
    # The headless compositor has no pointer; "Sign in" is the dialog's default button, which
    # has the focus.
    swaymsg -q "[con_id=$id] focus" && wtype -k Return
  else
    # Without a window manager nothing keeps the dialog above the main window, which the link
    # brings forward. "Sign in" is the right-hand one of the two buttons along the bottom edge.
    xdotool windowraise "$id"
    click_at $((x + width * 3 / 4)) $((y + height - 15))
  fi
fi
wait_report deep-link-event
wait_report waiting-for-second-launch
check_token_store "after the sign-in link" "the token of the link"

# --- 3. a second launch with a link -----------------------------------------------------------
timeout 60 "$shell" 'zorvi://notes/9' >"$work/second.log" 2>&1
second_status=$?
[ "$second_status" = 0 ] || fail "the second launch ended with status $second_status"
wait_report done
kill -0 "$shell_pid" 2>/dev/null || fail "the running shell is gone after the second launch"
stop_shell
devserver_stop
cat "$shell_log" "$work/second.log" "$work/server.log" >>"$output"

grep -F '"phase":"links"' "$report" | sed 's/^/report: /'
fail_failed_steps
grep -qF '"step":"done","ok":true' "$report" || fail "the run did not pass"
# Each road delivers its link once: the launch's own, the hand-over of `gio open`'s launch and
# the second launch's. Routed twice, a page opens twice or a sign-in link is asked about again.
for link in 'zorvi://notes/7?tab=2#top' 'zorvi://auth/callback?next=%2Fnotes' 'zorvi://notes/9'; do
  routed=$(grep -cF "[bridge] navigating deep link $link -> " "$shell_log")
  [ "$routed" = 1 ] || fail "$link was routed $routed times"
done
handed=$(grep -c '^\[casement\] a second launch handed over' "$shell_log")
[ "$handed" = 2 ] || fail "$handed launches were handed over, not 2"
grep -q '^\[bridge\]' "$work/second.log" && fail "the second launch routed the link itself"
grep -q '^\[bridge\] stored bearer token from auth callback deep link$' "$shell_log" ||
  fail "the shell did not store the token of the sign-in link"
# The proxy, not the page, talked to the API with the token of the link.
grep -q '^\[devserver\] api GET /api/v1/notes origin=.* auth=yes$' "$work/server.log" ||
  fail "no notes request carried the bearer token"

# Neither the token nor its expiry may show anywhere.
check_no_secrets "$output"

if [ "$failures" -gt 0 ]; then
  echo "---- shell, server and tool output ----"
  cat "$output"
  echo "run_deep_links: $failures failure(s)"
  exit 1
fi
echo "run_deep_links: all steps passed; the dialog is in $artifacts/e2e-links-sign-in-dialog.png"
