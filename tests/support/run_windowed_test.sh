#!/usr/bin/env bash
# Checks run-windowed.sh: a private display and home, the exit status passed on, and a hung
# command killed with its children and reported as 124; the Wayland session's compositor at
# its scale, never running as root, and gone afterwards.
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

out=$("$here/run-windowed.sh" --wayland --scale 1.5 --timeout 60 -- bash -c '
  swaymsg -t get_outputs -r | grep -q "\"scale\": 1.5" && echo scaled-output
  [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && echo socket-in-runtime
  [ -z "${DISPLAY:-}${GDK_BACKEND:-}" ] && echo no-x11
  compositor=${SWAYSOCK%.sock}
  compositor=${compositor##*.}
  [ "$(ps -o user= -p "$compositor")" != root ] && echo compositor-not-root
  echo "$compositor"' 2>/dev/null)
out=$(echo $out)
compositor=${out##* }
out=${out% *}
check "wayland session" "scaled-output socket-in-runtime no-x11 compositor-not-root" "$out"
kill -0 "$compositor" 2>/dev/null && leftover=yes || leftover=no
check "compositor stopped" no "$leftover"

exit $((failures > 0))
