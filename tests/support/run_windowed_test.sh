#!/usr/bin/env bash
# Checks run-windowed.sh: a private display and home, the exit status passed on, and a hung
# command killed with its children and reported as 124.
set -u
here="$(cd "$(dirname "$0")" && pwd)"
failures=0
check() {  # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL $1: expected '$2', got '$3'" >&2
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

out=$("$here/run-windowed.sh" --timeout 60 -- bash -c '
  xwininfo -root | grep -q "Width: 1920" && echo display-ok
  [ "$HOME" != "'"$HOME"'" ] && [ -z "$(find "$HOME" -type f)" ] && echo fresh-home
  stat -c %a "$XDG_RUNTIME_DIR"
  case "$XDG_DATA_HOME" in "$HOME"/*) echo data-home-inside ;; esac
  exit 7')
status=$?
check "exit status passed on" 7 "$status"
check "display, home and runtime dir" "display-ok fresh-home 700 data-home-inside" "$(echo $out)"

marker="zorvi-windowed-test-$$"
"$here/run-windowed.sh" --timeout 1 -- bash -c "sleep 600 # $marker" 2>/dev/null &
wait $!
check "time-out status" 124 "$?"
pgrep -f "$marker" >/dev/null && leftover=yes || leftover=no
check "hung command killed" no "$leftover"

out=$("$here/run-windowed.sh" --dbus --timeout 60 -- bash -c 'dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.GetId >/dev/null && echo bus-ok' 2>/dev/null)
check "session bus" bus-ok "$out"

exit $((failures > 0))
