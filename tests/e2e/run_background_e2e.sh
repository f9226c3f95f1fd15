#!/usr/bin/env bash
# Background mode in the real development shell, run inside run-windowed.sh --dbus with openbox
# managing the windows. ZORVI_DEV_PRETEND_TRAY_ICON=1 stands in for the page's tray icon (a
# development build alone accepts it). Launches:
#   ask        closing asks "Keep running in the background?" (a screenshot, looked at); Escape
#              dismisses it and nothing changes; Return keeps the program running with the
#              window hidden and the page alive; a second launch shows the window, a later close
#              hides it without asking; a second launch with --background leaves it hidden;
#              Ctrl+Q ends the program.
#   quit       the answer "Quit" (a development answer) ends the program and is remembered;
#   remembered the next close ends it without asking;
#   reset      the page forgets the remembered "Quit" (a settings page's resetCloseChoice), and
#              the next close asks again ("Keep running", a development answer);
#   no-tray    without a tray icon closing ends the program, whatever was answered;
#   broken     a broken settings file is logged and asked again ("Keep running");
#   hidden     --background starts with no visible window while the page loads; the page turns
#              start at login on (the autostart entry, checked and validated) and off again.
#
#   run_background_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR --id APP_ID
#                         --close-window BIN
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_background_e2e "shell devserver support artifacts id close_window" "$@"

work="$HOME/background-e2e"
site="$work/site"
mkdir -p "$site" "$artifacts"
cp "$here/background_page.html" "$site/index.html"
report="$work/report.log"
: >"$report"
settings="$XDG_DATA_HOME/$id/background.json"
entry="$XDG_CONFIG_HOME/autostart/$id.desktop"
question="Keep running in the background?"
# The same title as a pattern for xdotool, which reads window names as regular expressions.
question_pattern='Keep running in the background\?'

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
devserver_start "$devserver" "$work/server.log" --static "$site" --report "$report" || exit 1

reported() { grep -qF "\"phase\":\"$1\",\"step\":\"$2\"" "$report"; }
report_detail() {
  grep -F "\"phase\":\"$1\",\"step\":\"$2\"" "$report" | head -n1 |
    sed 's/.*"detail":"\([^"]*\)".*/\1/'
}
visible() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }
hidden() { ! visible Zorvi; }
main_window() { xdotool search --onlyvisible --name '^Zorvi$' | head -n1; }
shell_running() { kill -0 "$shell_pid" 2>/dev/null; }
shell_ended() { ! shell_running; }
logged() { grep -qF -- "$2" "$work/shell-$1.log"; }
count_logged() { grep -cF -- "$2" "$work/shell-$1.log"; }
command_number=0
page_command() {  # VERB: the page carries it out and reports VERB-N
  command_number=$((command_number + 1))
  printf '%s %s\n' "$command_number" "$1" >"$site/command.txt"
}
# Asks the main window to close, as its close button does.
close_main() {
  local window
  window=$(main_window)
  [ -n "$window" ] || { fail "no visible main window to close"; return 1; }
  "$close_window" "$window"
}
second_launch() {  # ARGS...: a second process, which hands over to the running one and ends
  timeout 60 "$shell" "$@" >>"$work/second-launches.log" 2>&1 || fail "the second launch $* failed"
}

launch() {  # PHASE [ARGS...]
  local phase="$1"
  shift
  printf '{"phase": "%s"}\n' "$phase" >"$site/phase.json"
  "$shell" "$@" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  wait_until "the app page ($phase)" reported "$phase" start || return 1
  [ "$(report_detail "$phase" start)" = object ] || fail "the page API has no background group"
}
# The shell ends by itself; its exit status is 0.
expect_exit() {  # WHAT
  if poll 30 shell_ended; then
    wait "$shell_pid"
    local status=$?
    [ "$status" = 0 ] || fail "$1: the shell exited with $status"
    shell_pid=""
  else
    fail "$1: the shell is still running"
  fi
}
settings_say() { grep -q "\"keepRunning\": $1" "$settings" 2>/dev/null; }

export ZORVI_DEV_PRETEND_TRAY_ICON=1
unset ZORVI_DEV_DIALOG_ANSWERS

# ---- ask: the question, dismissed, then kept; hidden, shown, hidden again; Ctrl+Q ----
rm -f "$settings"
if launch ask; then
  logged ask "the main window is taken to hold a tray icon" ||
    fail "the development build did not take ZORVI_DEV_PRETEND_TRAY_ICON"
  wait_until "the main window" visible Zorvi
  close_main
  if wait_until "the question" visible "$question_pattern"; then
    screenshot "$artifacts/background-question.png" || fail "screenshot"
    press_in "$question_pattern" Escape
    wait_until "the question to go" bash -c "! xdotool search --onlyvisible --name '^$question_pattern\$'"
    wait_until "the dismissal in the log" logged ask "the background question was dismissed"
    visible Zorvi || fail "a dismissed question hid the window"
    shell_running || fail "a dismissed question ended the program"
    [ -e "$settings" ] && fail "a dismissed question was remembered"
  fi
  close_main
  if wait_until "the question again" visible "$question_pattern"; then
    # Return presses the default button, "Keep running".
    press_in "$question_pattern" Return
    wait_until "the window hidden" hidden
    wait_until "the answer in the log" logged ask "keep running in the background: yes, remembered"
    shell_running || fail "the program ended although it was to keep running"
    settings_say true || fail "the answer is not in $settings: $(cat "$settings" 2>/dev/null)"
    [ "$(stat -c %a "$settings" 2>/dev/null)" = 600 ] || fail "$settings is not owner-only"
    page_command ping
    wait_until "the hidden page's answer" reported ask "ping-$command_number"
  fi
  second_launch
  wait_until "the window shown by a second launch" visible Zorvi
  close_main
  wait_until "the window hidden again" hidden
  [ "$(count_logged ask "keep running in the background:")" = 1 ] ||
    fail "the question was asked again after it was answered"
  second_launch --background
  wait_until "the second launch with --background in the log" \
    logged ask "a second launch with --background leaves the window as it is"
  sleep 1
  hidden || fail "a second launch with --background showed the window"
  second_launch
  wait_until "the window shown again" visible Zorvi
  press_in Zorvi ctrl+q
  expect_exit "Ctrl+Q"
fi
cat "$work/shell-ask.log"

# ---- quit: "Quit" ends the program and is remembered ----
rm -f "$settings"
export ZORVI_DEV_DIALOG_ANSWERS=Quit
if launch quit; then
  wait_until "the main window" visible Zorvi && close_main
  expect_exit "the answer Quit"
  logged quit "development answer to \"$question\": Quit" || fail "the question was not asked"
  settings_say false || fail "the answer Quit is not remembered: $(cat "$settings" 2>/dev/null)"
fi
cat "$work/shell-quit.log"

# ---- remembered: closing ends the program without asking ----
unset ZORVI_DEV_DIALOG_ANSWERS
if launch remembered; then
  wait_until "the main window" visible Zorvi && close_main
  expect_exit "a close after the answer Quit"
  logged remembered "keep running in the background:" && fail "the question was asked again"
fi
cat "$work/shell-remembered.log"

# ---- reset: the page forgets the remembered "Quit"; the next close asks again ----
export ZORVI_DEV_DIALOG_ANSWERS="Keep running"
if launch reset; then
  page_command reset-close
  if wait_until "the answer forgotten" reported reset "reset-close-$command_number"; then
    [ "$(report_detail reset "reset-close-$command_number")" = done ] ||
      fail "resetCloseChoice answered '$(report_detail reset "reset-close-$command_number")'"
    grep -q keepRunning "$settings" && fail "the answer is still in $settings: $(cat "$settings")"
    [ "$(stat -c %a "$settings" 2>/dev/null)" = 600 ] || fail "$settings is not owner-only"
  fi
  wait_until "the main window" visible Zorvi && close_main
  wait_until "the window hidden" hidden
  logged reset "development answer to \"$question\": Keep running" ||
    fail "the question was not asked again after the reset"
  settings_say true || fail "the new answer is not remembered: $(cat "$settings" 2>/dev/null)"
  stop_shell
fi
cat "$work/shell-reset.log"
unset ZORVI_DEV_DIALOG_ANSWERS
# Later launches start with no command waiting for their page.
rm -f "$site/command.txt"

# ---- no-tray: without a tray icon, closing ends the program ----
printf '{"keepRunning": true}\n' >"$settings"
unset ZORVI_DEV_PRETEND_TRAY_ICON
if launch no-tray; then
  wait_until "the main window" visible Zorvi && close_main
  expect_exit "a close without a tray icon"
  logged no-tray "main window hidden" && fail "the window was hidden without a tray icon"
fi
cat "$work/shell-no-tray.log"

# ---- broken: an unreadable settings file is logged and asked again ----
export ZORVI_DEV_PRETEND_TRAY_ICON=1
printf '{"keepRunning": tr' >"$settings"
export ZORVI_DEV_DIALOG_ANSWERS="Keep running"
if launch broken; then
  wait_until "the main window" visible Zorvi && close_main
  wait_until "the window hidden" hidden
  logged broken "ignoring the unreadable background settings" ||
    fail "the broken settings file was not logged"
  logged broken "development answer to \"$question\": Keep running" ||
    fail "the question was not asked after a broken file"
  settings_say true || fail "the broken file was not replaced: $(cat "$settings" 2>/dev/null)"
  stop_shell
fi
cat "$work/shell-broken.log"

# ---- hidden: --background, and start at login from the page ----
unset ZORVI_DEV_DIALOG_ANSWERS ZORVI_DEV_PRETEND_TRAY_ICON
rm -f "$entry"
if launch hidden --background; then
  logged hidden "--background: the main window starts hidden" || fail "--background not taken"
  sleep 2
  hidden || fail "--background showed the main window"
  screenshot "$artifacts/background-hidden-start.png" || fail "screenshot"
  page_command login-on
  if wait_until "start at login on" reported hidden "login-on-$command_number"; then
    [ "$(report_detail hidden "login-on-$command_number")" = true ] ||
      fail "start at login reads back '$(report_detail hidden "login-on-$command_number")'"
    cp "$entry" "$artifacts/background-autostart.desktop" 2>/dev/null
    exec_line=$(grep '^Exec=' "$entry")
    expected_exec="Exec=$(readlink -f "$shell") --background"
    [ "$exec_line" = "$expected_exec" ] || fail "the entry's '$exec_line', expected '$expected_exec'"
    grep -qx 'Type=Application' "$entry" || fail "the entry has no Type=Application"
    grep -qx 'X-GNOME-Autostart-enabled=true' "$entry" || fail "the entry is not enabled"
    desktop-file-validate "$entry" || fail "desktop-file-validate refused the autostart entry"
  fi
  page_command login-off
  if wait_until "start at login off" reported hidden "login-off-$command_number"; then
    [ "$(report_detail hidden "login-off-$command_number")" = false ] ||
      fail "start at login reads back '$(report_detail hidden "login-off-$command_number")'"
    [ -e "$entry" ] && fail "the autostart entry is still there"
  fi
  second_launch
  wait_until "the window shown by a second launch" visible Zorvi
  stop_shell
fi
cat "$work/shell-hidden.log"

if [ "$failures" -gt 0 ]; then
  echo "background: $failures check(s) failed"
  exit 1
fi
echo "background: all checks passed"
