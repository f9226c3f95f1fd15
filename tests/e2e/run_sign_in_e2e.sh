#!/usr/bin/env bash
# End-to-end test of "Continue with Google" in the development shell, run inside run-windowed.sh
# (fresh display, home and data folders). Three launches of the real shell share one home and
# one development server: the user cancels at the provider, closes the sign-in window by hand,
# and finally signs in. The page is driven by sign_in_driver.js; the sign-in window gets real
# key presses (xdotool on X11, wtype on Wayland). The consent page carries a frame that sends itself to the callback
# link with a planted token: the shell drops it. Nothing that shell and server print may show
# the token or its expiry.
#
#   run_sign_in_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR
#                      --close-window BIN (X11; on Wayland the compositor asks the window)
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_sign_in_e2e "shell devserver support artifacts close_window" "$@"

work="$HOME/sign-in-e2e"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
output="$work/output.log"
: >"$report"

canary="zorvi-canary-$(random_hex 12)"
canary_expiry=$(date -u -d '+3 days' +%Y-%m-%dT%H:%M:%SZ)
planted="planted-$(random_hex 8)"

source "$support/devserver.sh"
devserver_start "$devserver" "$work/server.log" --canary-token "$canary" \
  --canary-expiry "$canary_expiry" --consent-frame-token "$planted" \
  --report "$report" --e2e-driver "$work/driver.js" || exit 1

trap finish EXIT

reported() { grep -qF "{\"phase\":\"$1\",\"step\":\"$2\",\"ok\":true" "$report"; }
step_failed() { grep -F "{\"phase\":\"$1\",\"step\":\"$2\",\"ok\":false" "$report"; }
sign_in_title="Continue with Google"
sign_in_windows() { window_list_titled "$sign_in_title"; }
sign_in_window_open() { [ -n "$(sign_in_windows)" ]; }
sign_in_window_gone() { [ -z "$(sign_in_windows)" ]; }
consent_pages() { grep -c '^\[devserver\] foreign GET /__idp/consent ' "$work/server.log"; }
consent_served() { [ "$(consent_pages)" -gt "$1" ]; }
shell_logged() { grep -qF -- "$2" "$work/shell-$1.log"; }

# Starts the shell with the driver for this phase and waits until the page has clicked
# "Continue with Google" and the provider's consent page is in the sign-in window.
launch_and_click() {
  local phase="$1" served
  served=$(consent_pages)
  { printf 'window.__ZORVI_E2E__ = {phase: "%s"};\n' "$phase"
    cat "$here/until.js" "$here/sign_in_driver.js"; } \
    >"$work/driver.js"
  "$shell" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  wait_until "the $phase click" reported "$phase" clicked || { step_failed "$phase" clicked; return 1; }
  wait_until "the sign-in window ($phase)" sign_in_window_open || return 1
  wait_until "the consent page ($phase)" consent_served "$served" || return 1
}

# Key presses go to the focused sign-in window; the consent page focuses its first button.
press_in_sign_in_window() { press_in "$sign_in_title" "$@"; }
# What the window's close button does.
close_sign_in_window() {
  if on_wayland; then
    swaymsg -q "$(sway_criteria "$sign_in_title")" kill
  else
    "$close_window" "$(sign_in_windows | head -n1)"
  fi
}

end_phase() {
  stop_shell
  cat "$work/shell-$1.log" >>"$output"
}

store_file() { find "$HOME" -name auth-store.json -print -quit; }
no_token_stored() {
  local store
  store=$(store_file)
  [ -z "$store" ] || ! grep -qF "$canary" "$store"
}

# 1. The user cancels at the provider: the callback carries no token, nobody is signed in.
if launch_and_click cancel; then
  screenshot "$work/consent-cancel.png" >/dev/null
  press_in_sign_in_window Tab Return || fail "key presses (cancel)"
  wait_until "the sign-in window to close after the refusal" sign_in_window_gone
  wait_until "the landing page after the refusal" reported cancel landed || step_failed cancel landed
  shell_logged cancel "[bridge] auth callback deep link did not contain a supported access token + expiry pair" ||
    fail "the refusal did not reach the callback handler"
  no_token_stored || fail "a refused sign-in stored a token"
fi
end_phase cancel

# 2. The user closes the sign-in window by hand: nothing else changes, and the sign-in is
# over: a callback link that then arrives from the desktop (a second launch hands it over) is
# asked about, and the user (the development dialog answer) refuses it.
export ZORVI_DEV_DIALOG_ANSWERS=Cancel
if launch_and_click close; then
  close_sign_in_window || fail "close request"
  wait_until "the sign-in window to close by hand" sign_in_window_gone
  kill -0 "$shell_pid" 2>/dev/null || fail "the shell ended when the sign-in window closed"
  shell_logged close "[bridge] captured macOS platform auth callback" && fail "a callback after a manual close"
  shell_logged close "[bridge] navigating deep link" && fail "the main window navigated after a manual close"
  no_token_stored || fail "closing the sign-in window stored a token"
  unsolicited="desktop-$(random_hex 8)"
  timeout 60 "$shell" "zorvi://auth/callback?access_token=$unsolicited&expires_at=2099-01-01T00:00:00Z&next=%2Fnotes" \
    >"$work/second-launch.log" 2>&1 || fail "the second launch with a callback link failed"
  cat "$work/second-launch.log" >>"$output"
  wait_until "the question about the link from the desktop" shell_logged close \
    "[bridge] sign-in link from the desktop declined; nothing stored"
  ! grep -rqF "$unsolicited" "$HOME" --include=auth-store.json ||
    fail "a callback link from the desktop signed in without asking after a manual close"
fi
unset ZORVI_DEV_DIALOG_ANSWERS
end_phase close

# 3. The user signs in. The page clicked twice: one window, reused. Before the user answers,
# the frame inside the consent page has tried to end the sign-in with its own token.
if launch_and_click allow; then
  wait_until "the frame's callback to be dropped" shell_logged allow \
    "[bridge] dropped a sign-in callback from a subframe of the sign-in window: "
  no_planted_token() { ! grep -rqF "$planted" "$HOME" --include=auth-store.json; }
  no_planted_token || fail "the frame's planted token was stored"
  sign_in_window_open || fail "the frame's callback closed the sign-in window"
  wait_until "the reuse of the sign-in window" shell_logged allow "[bridge] reusing macOS platform auth window for " 
  [ "$(sign_in_windows | wc -l)" = 1 ] || fail "more than one sign-in window: $(sign_in_windows | wc -l)"
  geometry=$(window_geometry "$sign_in_title" | awk '{ print $3 "x" $4 }')
  echo "sign-in window geometry: $geometry"
  [ "$geometry" = 520x760 ] || fail "the sign-in window is $geometry, not 520x760"
  screenshot "$artifacts/sign-in-window.png" || fail "screenshot"
  press_in_sign_in_window Return || fail "key presses (allow)"
  wait_until "the sign-in window to close after the callback" sign_in_window_gone
  wait_until "the landing page signed in" reported allow landed || step_failed allow landed
  grep -q '^\[devserver\] api GET /api/v1/auth/sign_in/google/app ' "$work/server.log" ||
    fail "the sign-in window did not load the app variant of the start URL"
  grep -q '^\[devserver\] api GET /api/v1/notes origin=.* auth=yes$' "$work/server.log" ||
    fail "no API call carried the token after the sign-in"
  shell_logged allow "[bridge] stored bearer token from auth callback deep link" ||
    fail "the callback's token was not stored"
  if check_token_store "after signing in" "the issued token"; then
    grep -qF "$planted" "$store" && fail "auth-store.json holds the frame's planted token"
  fi
  grep -q '^\[devserver\] app GET /planted' "$work/server.log" &&
    fail "the main window went to the frame's landing page"
  screenshot "$artifacts/sign-in-landed.png" || fail "screenshot"
fi
end_phase allow

devserver_stop
cat "$work/server.log" >>"$output"
sed 's/^/report: /' "$report"

check_no_secrets "$output"

if [ "$failures" -gt 0 ]; then
  echo "---- shell and server output ----"
  cat "$output"
  echo "run_sign_in_e2e: $failures failure(s)"
  exit 1
fi
echo "run_sign_in_e2e: passed; screenshots in $artifacts/sign-in-window.png and sign-in-landed.png"
