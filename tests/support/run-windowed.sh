#!/usr/bin/env bash
# Runs one command in a fresh, private desktop session: its own display, a new HOME and XDG
# folders, and optionally its own D-Bus session bus. Kills the command's whole process group
# and fails with 124 when it runs longer than the time-out; otherwise passes on its exit
# status.
#
# The display is an Xvfb X server, or with --wayland a headless sway compositor with one
# output (HEADLESS-1) at the given scale (1 unless --scale says otherwise). There the command
# gets WAYLAND_DISPLAY and SWAYSOCK, and neither DISPLAY nor GDK_BACKEND: GTK finds the
# compositor by itself, as on a desktop. sway refuses to run as root; run as root, this script
# starts it as the system user zorvi-test (created when missing), whose only access is to the
# session's runtime folder. The command itself runs as the caller.
#
#   run-windowed.sh [--dbus] [--wayland [--scale S]] [--timeout SECONDS] -- command args...
set -uo pipefail

usage() {
  echo "usage: run-windowed.sh [--dbus] [--wayland [--scale S]] [--timeout SECONDS] -- command args..." >&2
  exit 2
}

use_dbus=0
use_wayland=0
scale=1
timeout=300
while [ $# -gt 0 ]; do
  case "$1" in
    --dbus) use_dbus=1; shift ;;
    --wayland) use_wayland=1; shift ;;
    --scale) [ $# -ge 2 ] || usage; scale="$2"; shift 2 ;;
    --timeout) [ $# -ge 2 ] || usage; timeout="$2"; shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
[ $# -gt 0 ] || usage
case "$timeout" in '' | *[!0-9]*) usage ;; esac
case "$scale" in '' | *[!0-9.]*) usage ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-windowed-XXXXXX") || exit 1
xvfb_pid=""
sway_pid=""
keyboard_pid=""
runtime=""
child=""
watchdog=""

cleanup() {
  if [ -n "$watchdog" ]; then
    kill -KILL -- "-$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
  fi
  # Whatever the command left behind (web processes, a bus daemon) goes with it.
  [ -n "$child" ] && kill -KILL -- "-$child" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  [ -n "$keyboard_pid" ] && kill -TERM "$keyboard_pid" 2>/dev/null
  if [ -n "$sway_pid" ]; then
    kill -TERM "$sway_pid" 2>/dev/null
    wait "$sway_pid" 2>/dev/null
  fi
  rm -rf "$work"
  [ -n "$runtime" ] && rm -rf "$runtime"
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
unset DBUS_SESSION_BUS_ADDRESS
# No accessibility bus: it would be started on demand and outlive nothing useful in a test.
export GTK_A11Y="${GTK_A11Y:-none}" NO_AT_BRIDGE=1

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

start_x11() {
  # The display only admits clients holding our cookie. The server loads every cookie in its
  # file whatever display number it names; clients look theirs up by number, added below once
  # the server is up.
  export XAUTHORITY="$work/Xauthority"
  cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

  display=""
  if ! start_xvfb; then
    echo "run-windowed: Xvfb did not start" >&2
    cat "$work/xvfb.log" >&2
    exit 1
  fi
  xauth -q -f "$XAUTHORITY" add ":$display" MIT-MAGIC-COOKIE-1 "$cookie"
  export DISPLAY=":$display"
}

# The compositor's user: the caller, or when that is root an unprivileged system user that can
# reach nothing but the runtime folder handed to it.
compositor_user=""
choose_compositor_user() {
  [ "$(id -u)" -eq 0 ] || return 0
  compositor_user=zorvi-test
  # Sessions started side by side may both find the user missing; useradd then fails in the
  # one that does not hold the lock on /etc/passwd, which finds the user on its next look.
  for _ in $(seq 1 50); do
    id -u "$compositor_user" >/dev/null 2>&1 && return 0
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$compositor_user" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_wayland() {
  local socket ipc run_as=()
  choose_compositor_user || return 1
  # The compositor's own runtime folder, outside $work, which stays private to the caller.
  # Clients keep theirs and reach the socket through a link in it.
  runtime=$(mktemp -d "${TMPDIR:-/tmp}/zorvi-wayland-XXXXXX") || return 1
  cat >"$runtime/sway.config" <<EOF
output HEADLESS-1 resolution 1920x1200 scale $scale
xwayland disable
# Windows keep the size they ask for, as on a stacking desktop, and draw their own title bars
# (GTK does on Wayland).
for_window [app_id=".*"] floating enable
default_border none
default_floating_border none
# A window whose client holds an activation token is raised and focused.
focus_on_window_activation focus
EOF
  if [ -n "$compositor_user" ]; then
    chown -R "$compositor_user:" "$runtime"
    run_as=(setpriv --reuid "$compositor_user" --regid "$compositor_user" --clear-groups)
  fi
  (cd "$runtime" && exec "${run_as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$runtime" XDG_RUNTIME_DIR="$runtime" WLR_BACKENDS=headless WLR_RENDERER=pixman \
    WLR_LIBINPUT_NO_DEVICES=1 sway --config "$runtime/sway.config") >"$work/sway.log" 2>&1 &
  sway_pid=$!
  for _ in $(seq 1 200); do
    socket=$(cd "$runtime" && ls -d wayland-* 2>/dev/null | grep -v '\.lock$' | head -n1)
    ipc=$(ls "$runtime"/sway-ipc.*.sock 2>/dev/null | head -n1)
    if [ -n "$socket" ] && [ -n "$ipc" ] && SWAYSOCK="$ipc" swaymsg -t get_outputs >/dev/null 2>&1; then
      ln -s "$runtime/$socket" "$XDG_RUNTIME_DIR/$socket" || return 1
      export WAYLAND_DISPLAY="$socket" SWAYSOCK="$ipc"
      # The headless seat has no input devices, so windows would never get the keyboard focus
      # (nor a key event that wtype sends before they notice a keyboard came): a virtual
      # keyboard that types nothing stays plugged in, as a real one would be.
      wtype -s 2000000000 &
      keyboard_pid=$!
      return 0
    fi
    kill -0 "$sway_pid" 2>/dev/null || break
    sleep 0.05
  done
  return 1
}

if [ "$use_wayland" = 1 ]; then
  unset DISPLAY XAUTHORITY GDK_BACKEND
  if ! start_wayland; then
    echo "run-windowed: sway did not start" >&2
    cat "$work/sway.log" >&2
    exit 1
  fi
else
  unset WAYLAND_DISPLAY SWAYSOCK
  export GDK_BACKEND=x11
  start_x11 || exit 1
fi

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
