#!/usr/bin/env bash
# Runs one command in a fresh, private desktop session: its own Xvfb display, a new HOME and
# XDG folders, and optionally its own D-Bus session bus. Kills the command's whole process
# group and fails with 124 when it runs longer than the time-out; otherwise passes on its
# exit status.
#
#   run-windowed.sh [--dbus] [--timeout SECONDS] -- command args...
set -uo pipefail

usage() {
  echo "usage: run-windowed.sh [--dbus] [--timeout SECONDS] -- command args..." >&2
  exit 2
}

use_dbus=0
timeout=300
while [ $# -gt 0 ]; do
  case "$1" in
    --dbus) use_dbus=1; shift ;;
    --timeout) [ $# -ge 2 ] || usage; timeout="$2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
case "$timeout" in '' | *[!0-9]*) usage ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-windowed-XXXXXX") || exit 1
xvfb_pid=""
child=""
watchdog=""

cleanup() {
  [ -n "$watchdog" ] && kill -KILL -- "-$watchdog" 2>/dev/null
  # Whatever the command left behind (web processes, a bus daemon) goes with it.
  [ -n "$child" ] && kill -KILL -- "-$child" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

# A fresh home: nothing from the developer's own settings, caches or stored tokens leaks in.
export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export GDK_BACKEND=x11
# No accessibility bus: it would be started on demand and outlive nothing useful in a test.
export GTK_A11Y="${GTK_A11Y:-none}" NO_AT_BRIDGE=1

# The display only admits clients holding our cookie. The server loads every cookie in its
# file whatever display number it names; clients look theirs up by number, added below once
# the server is up.
export XAUTHORITY="$work/Xauthority"
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

# A random free display number, never the first free one: runs in their own network namespace
# (unshare -n) each see every abstract X socket free and would all take :0, while the socket
# file in /tmp/.X11-unix, which WebKit's sandboxed web process uses, is shared between them.
start_xvfb() {
  local n
  for _ in $(seq 1 50); do
    n=$((RANDOM % 30000 + 1000))
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    : >"$work/display"
    Xvfb ":$n" -displayfd 3 -screen 0 1920x1400x24 -nolisten tcp -auth "$XAUTHORITY" \
      3>"$work/display" 2>"$work/xvfb.log" &
    xvfb_pid=$!
    for _ in $(seq 1 200); do
      display=$(head -n1 "$work/display" 2>/dev/null)
      [ -n "$display" ] && return 0
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
    xvfb_pid=""
  done
  return 1
}
display=""
if ! start_xvfb; then
  echo "run-windowed: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
xauth -q -f "$XAUTHORITY" add ":$display" MIT-MAGIC-COOKIE-1 "$cookie"
export DISPLAY=":$display"

command=("$@")
if [ "$use_dbus" = 1 ]; then
  command=(dbus-run-session -- "${command[@]}")
else
  # No bus at all: with the variable unset, GLib would auto-launch a session bus daemon that
  # detaches from this process group and outlives the test.
  export DBUS_SESSION_BUS_ADDRESS="disabled:"
fi

# Job control gives the command and the watchdog process groups of their own, so each can be
# killed with everything it started.
set -m
"${command[@]}" &
child=$!
(
  sleep "$timeout" &
  wait $!
  touch "$work/timed-out"
  echo "run-windowed: time-out after ${timeout}s, killing: ${command[*]}" >&2
  kill -TERM -- "-$child" 2>/dev/null
  sleep 5 &
  wait $!
  kill -KILL -- "-$child" 2>/dev/null
) &
watchdog=$!
set +m

wait "$child"
status=$?
if [ -e "$work/timed-out" ]; then status=124; fi
exit "$status"
