#!/usr/bin/env bash
# The page's notifications and badge on a real desktop session, run inside run-windowed.sh
# --dbus: dunst is the notification server of the test's own session bus, openbox manages the
# windows and dbus-monitor listens for the launcher-entry signal. Two launches:
#   first  a foreign frame's request is refused without a dialog (WebKit leaves such a frame's
#          permission undecided, "default"); the page's is asked once
#          ("Allow", through the development answers) and remembered; its notification reaches
#          dunst, whose default action raises the minimised window and fires the page's click
#          handler; navigator.setAppBadge(3) sends the count to docks and to the window title.
#   again  the answer is read back (Notification.permission) without a dialog; the frame is
#          still refused.
#   permissions, remembered, after-reset  the location, the camera, the microphone, the
#          screen and reading the clipboard (WebKit's mock capture devices stand in for the
#          machine's): a foreign frame's request is refused without a dialog; the page's is asked
#          ("Allow"), remembered and listed, reset by the page, and asked again ("Deny").
#   desk   spell checking in the locale's language (a screenshot of an underlined word), and
#          the print dialog from Ctrl+P and from the page's window.print().
#
#   run_presence_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR --id APP_ID
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_presence_e2e "shell devserver support artifacts id" "$@"

foreign="https://127.0.0.1:47803"
work="$HOME/presence-e2e"
site="$work/site"
mkdir -p "$site" "$artifacts"
cp "$here/presence_page.html" "$site/index.html"
report="$work/report.log"
: >"$report"
permissions="$XDG_DATA_HOME/$id/permissions.json"

source "$support/devserver.sh"
helpers=()
cleanup() {
  finish
  local pid
  for pid in "${helpers[@]}"; do stop_process "$pid" 100; done
}
trap cleanup EXIT

openbox --sm-disable >"$work/openbox.log" 2>&1 &
helpers+=($!)
wait_until "the window manager" wmctrl -m >/dev/null 2>&1 || exit 1
# dunst with its default settings from the fresh home.
dunst >"$work/dunst.log" 2>&1 &
helpers+=($!)
owns_notifications() {
  [ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications)" = "(true,)" ]
}
wait_until "dunst on the session bus" owns_notifications || exit 1
dbus-monitor --session "type='signal',interface='com.canonical.Unity.LauncherEntry'" \
  >"$work/launcher.log" 2>&1 &
helpers+=($!)

devserver_start "$devserver" "$work/server.log" --static "$site" --report "$report" || exit 1

reported() { grep -qF "\"phase\":\"$1\",\"step\":\"$2\"" "$report"; }
report_detail() {
  grep -F "\"phase\":\"$1\",\"step\":\"$2\"" "$report" | head -n1 |
    sed 's/.*"detail":"\([^"]*\)".*/\1/'
}
expect_detail() {  # PHASE STEP EXPECTED WHAT
  [ "$(report_detail "$1" "$2")" = "$3" ] || fail "$4: '$(report_detail "$1" "$2")', expected '$3'"
}
dialogs_answered() { grep -c '^\[casement\] development answer to "Notifications"' "$1"; }
window_titled() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
displayed() { [ "$(dunstctl count displayed 2>/dev/null)" -ge 1 ]; }

launch() {
  local phase="$1"
  rm -f "$site/go.txt"
  printf '{"phase": "%s", "foreign": "%s"}\n' "$phase" "$foreign" >"$site/phase.json"
  "$shell" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  wait_until "the app page ($phase)" reported "$phase" start
}

# ---- first launch ----
export ZORVI_DEV_DIALOG_ANSWERS=Allow
if launch first; then
  expect_detail first start default "Notification.permission before any answer"
  wait_until "the frame's answer" reported first frame &&
    expect_detail first frame "denied default" "the foreign frame's request"
  wait_until "the page's answer" reported first asked &&
    expect_detail first asked "granted granted" "the page's request"
  [ "$(dialogs_answered "$work/shell-first.log")" = 1 ] ||
    fail "expected one notification dialog, the log shows $(dialogs_answered "$work/shell-first.log")"
  grep -q '"granted"' "$permissions" 2>/dev/null || fail "the answer is not in $permissions"
  [ "$(stat -c %a "$permissions" 2>/dev/null)" = 600 ] || fail "$permissions is not owner-only"
  wait_until "the notification's show event" reported first shown
  if wait_until "the notification in dunst" displayed; then
    screenshot "$artifacts/presence-notification.png" || fail "screenshot"
    window=$(xdotool search --onlyvisible --name '^Zorvi$' | head -n1)
    xdotool windowminimize --sync "$window" || fail "the window could not be minimised"
    dunstctl action 0 || fail "dunstctl action"
    wait_until "the page's click handler" reported first clicked &&
      expect_detail first clicked "Buy milk" "the notification whose click event fired"
    grep -q '^\[casement\] notification clicked; window `main` presented' \
      "$work/shell-first.log" || fail "the shell did not present the main window"
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$window" ] ||
      fail "the main window is not the active window after the click"
  fi
  : >"$site/go.txt"
  wait_until "the badge" reported first badge
  badge_sent() {
    grep -q "string \"application://$id.desktop\"" "$work/launcher.log" &&
      grep -q "int64 3" "$work/launcher.log"
  }
  wait_until "the launcher-entry signal with the count" badge_sent
  wait_until "the window title with the count" window_titled '^\(3\) Zorvi$'
  stop_shell
fi
cat "$work/shell-first.log"

# ---- second launch: remembered ----
unset ZORVI_DEV_DIALOG_ANSWERS
if launch again; then
  expect_detail again start granted "Notification.permission read back"
  wait_until "the frame's answer" reported again frame &&
    expect_detail again frame "denied default" "the foreign frame's request after the answer"
  wait_until "the notification's show event" reported again shown
  grep -q '^\[casement\] development answer' "$work/shell-again.log" &&
    fail "the second launch asked again"
  stop_shell
fi
cat "$work/shell-again.log"

# ---- permission prompts: three launches ----
# Each launch: for each permission a foreign frame asks first and is refused without a dialog;
# then the page asks. Only the page's requests are asked about: "Allow" at the first launch,
# nothing at the second (remembered; the page lists, then resets the answers), "Deny" at the
# third.
permission_dialogs() { grep -c '^\[casement\] development answer to "Permission request"' "$1"; }
devices="camera microphone screen clipboard-read"
# Clicks where the page asks for a click (the step's detail: "x y" in the window).
click_for() {  # PHASE STEP
  wait_until "the page's request for a click ($1 $2)" reported "$1" "$2" || return
  local window
  window=$(xdotool search --onlyvisible --name '^Zorvi$' | head -n1)
  # shellcheck disable=SC2046
  xdotool windowactivate --sync "$window" mousemove --window "$window" \
    $(report_detail "$1" "$2") click 1 || fail "the click for $2 ($1)"
}
devices_asked() {  # PHASE EXPECTED-PAGE-ANSWER
  local phase="$1" name answer
  for name in $devices; do
    case "$name" in screen | clipboard-read) click_for "$phase" "click-frame-$name" ;; esac
    if wait_until "the foreign frame's $name ($phase)" reported "$phase" "frame-$name"; then
      answer=$(report_detail "$phase" "frame-$name")
      [[ $answer == refused* ]] || fail "the foreign frame's $name was not refused ($phase): $answer"
    fi
    case "$name" in screen | clipboard-read) click_for "$phase" "click-$name" ;; esac
    wait_until "the page's $name ($phase)" reported "$phase" "$name" || continue
    answer=$(report_detail "$phase" "$name")
    case "$2" in
      allowed) [ "$answer" = allowed ] || fail "the page's $name was refused ($phase): $answer" ;;
      *) [ "$answer" = "refused NotAllowedError" ] ||
        fail "the page's $name: '$answer', expected 'refused NotAllowedError' ($phase)" ;;
    esac
  done
}
locate_launch() {  # PHASE ANSWERS EXPECTED-LOCATION EXPECTED-LIST DIALOGS EXPECTED-LIST-ALL
  local phase="$1" log="$work/shell-$1.log" name
  export ZORVI_DEV_DIALOG_ANSWERS="$2"
  launch "$phase" || return
  wait_until "the foreign frame's location ($phase)" reported "$phase" frame-location &&
    expect_detail "$phase" frame-location "located code 1" "the foreign frame's location ($phase)"
  wait_until "the page's location ($phase)" reported "$phase" location &&
    case "$3" in
      allowed) [ "$(report_detail "$phase" location)" != "code 1" ] ||
        fail "the page's location was refused ($phase)" ;;
      *) expect_detail "$phase" location "code 1" "the page's location ($phase)" ;;
    esac
  devices_asked "$phase" "$3"
  wait_until "the listed answers ($phase)" reported "$phase" listed &&
    expect_detail "$phase" listed "$4" "the listed answers ($phase)"
  expect_detail "$phase" listed-all "$6" "all the listed answers ($phase)"
  [ "$phase" != remembered ] || wait_until "the reset" reported "$phase" reset
  [ "$(permission_dialogs "$log")" = "$5" ] ||
    fail "expected $5 permission dialog(s) ($phase), the log shows $(permission_dialogs "$log")"
  # The frames' requests reach the shell (screen and clipboard with the user's click in the
  # frame) and are refused by it without asking.
  for name in geolocation $devices; do
    grep -qF "[casement] $name refused without asking in window \`main\`" "$log" ||
      fail "the frame's $name request was not refused by the shell ($phase)"
  done
  stop_shell
  cat "$log"
}
app="https://127.0.0.1:47801"
export ZORVI_DEV_MOCK_CAPTURE=1
# The listed answers ("permission answer;..." in byte order, as the page sorts them): ANSWER for
# every permission these launches ask for, and the further entries given.
every() {  # ANSWER [ENTRY...]
  local answer="$1" name
  shift
  {
    for name in $devices geolocation; do echo "$name $answer"; done
    [ $# -eq 0 ] || printf '%s\n' "$@"
  } | LC_ALL=C sort | paste -sd';'
}
locate_launch permissions Allow,Allow,Allow,Allow,Allow allowed "$app granted" 5 \
  "$(every granted "notifications granted")"
for name in geolocation $devices; do
  grep -qF "\"$name\": \"granted\"" "$permissions" || fail "the $name answer is not remembered"
done
locate_launch remembered "" allowed "$app granted" 0 \
  "$(every granted "notifications granted")"
for name in geolocation $devices notifications; do
  grep -qF "\"$name\"" "$permissions" && fail "the reset $name answer is still in $permissions"
done
locate_launch after-reset Deny,Deny,Deny,Deny,Deny refused "$app denied" 5 "$(every denied)"
unset ZORVI_DEV_MOCK_CAPTURE

# ---- spelling and printing ----
# The locale names the spelling language; the misspelt word typed into the page's field is
# underlined (a screenshot, looked at). Ctrl+P and the page's window.print() open the print
# dialog.
print_dialog() { xdotool search --onlyvisible --name '^Print$' >/dev/null 2>&1; }
close_print_dialog() {
  local dialog
  dialog=$(xdotool search --onlyvisible --name '^Print$' | head -n1)
  [ -n "$dialog" ] && xdotool windowactivate --sync "$dialog" key --clearmodifiers Escape
  poll 30 bash -c '! xdotool search --onlyvisible --name "^Print\$" >/dev/null 2>&1'
}
unset ZORVI_DEV_DIALOG_ANSWERS
export LANG=en_US.UTF-8 LANGUAGE= LC_ALL=
if launch desk; then
  grep -q '^\[casement\] spell checking: en_US' "$work/shell-desk.log" ||
    fail "spell checking is not on for en_US: $(grep 'spell checking' "$work/shell-desk.log")"
  if wait_until "the page's field" reported desk field; then
    window=$(xdotool search --onlyvisible --name '^Zorvi$' | head -n1)
    xdotool windowactivate --sync "$window" type --delay 50 'A wrold of notes '
    screenshot "$artifacts/presence-spelling.png" || fail "screenshot"
    xdotool windowactivate --sync "$window" key --clearmodifiers ctrl+p
    wait_until "the print dialog (Ctrl+P)" print_dialog &&
      screenshot "$artifacts/presence-print.png"
    grep -q '^\[casement\] print dialog opened' "$work/shell-desk.log" ||
      fail "Ctrl+P did not reach the shell"
    close_print_dialog || fail "the print dialog did not close"
    : >"$site/go.txt"
    wait_until "the print dialog (window.print)" print_dialog
    close_print_dialog || fail "the print dialog did not close"
  fi
  stop_shell
fi
cat "$work/shell-desk.log"

if [ "$failures" -gt 0 ]; then
  echo "presence: $failures check(s) failed"
  exit 1
fi
echo "presence: all checks passed"
