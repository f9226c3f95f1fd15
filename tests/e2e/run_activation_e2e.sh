#!/usr/bin/env bash
# A second launch of the development shell, and a zorvi:// link opened from the desktop, bring
# the running shell's window forward on Wayland: inside run-windowed.sh --wayland --dbus, each
# case starts a launcher window, which takes the focus; on a key press there it starts the shell
# again (or opens the link) through GTK's launch context, as a dock or a browser would. The compositor hands the
# new process an activation token; the running shell must be raised with it and take the focus
# from the launcher. sway's tree says which window has the focus.
#
#   run_activation_e2e.sh --shell BIN --devserver BIN --support DIR --register SCRIPT
#                         --launcher BIN --artifacts DIR
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_activation_e2e "shell devserver support register launcher artifacts" "$@"
[ -n "${WAYLAND_DISPLAY:-}" ] && [ -n "${SWAYSOCK:-}" ] ||
  { echo "run_activation_e2e: needs the Wayland session of run-windowed.sh --wayland" >&2; exit 2; }

work="$HOME/e2e-activation"
mkdir -p "$work" "$artifacts"
shell_log="$work/shell.log"
source "$support/devserver.sh"
devserver_start "$devserver" "$work/server.log" --demo-password "pw-$(random_hex 8)" || exit 1
launcher_pid=""
stop_launcher() {
  [ -n "$launcher_pid" ] || return 0
  stop_process "$launcher_pid" 100
  launcher_pid=""
}
trap 'stop_launcher; finish' EXIT

"$register" "$shell" >"$work/register.log" 2>&1 || fail "registering the development shell failed"
"$shell" >"$shell_log" 2>&1 &
shell_pid=$!
title_is() { [ "$(focused_title)" = "$1" ]; }
wait_until "the shell's window" title_is Zorvi || { cat "$shell_log"; exit 1; }

# name | how the launcher starts the shell
cases=(
  "second launch|-- $shell"
  "second launch with a link|-- $shell zorvi://notes/5"
  "link from the desktop|--uri zorvi://notes/6"
)
for entry in "${cases[@]}"; do
  name="${entry%%|*}"
  read -ra how <<<"${entry#*|}"
  echo "case: $name"
  before=$failures
  "$launcher" "${how[@]}" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
  # A person presses Return in the launcher, which has the focus.
  wait_until "the launcher's window ($name)" title_is Launcher
  press_in Launcher Return || fail "$name: key press"
  wait_until "the launcher's launch ($name)" grep -q '^launched ' "$work/launcher.log"
  grep -q '^launched with an activation token$' "$work/launcher.log" ||
    fail "$name: the compositor gave the launch no token: $(cat "$work/launcher.log")"
  poll 30 title_is Zorvi || fail "$name: the focus stays on '$(focused_title)', not the shell"
  kill -0 "$shell_pid" 2>/dev/null || fail "$name: the running shell is gone"
  if [ "$failures" -gt "$before" ]; then
    grim "$artifacts/activation-$(echo "$name" | tr ' ' -)-failed.png"
    sway_windows
  fi
  stop_launcher
done
handed=$(grep -c '^\[casement\] a second launch handed over, with an activation token$' "$shell_log")
[ "$handed" = "${#cases[@]}" ] || fail "$handed of ${#cases[@]} launches handed a token over"
stop_shell
devserver_stop

if [ "$failures" -gt 0 ]; then
  echo "---- shell output ----"
  cat "$shell_log"
  echo "run_activation_e2e: $failures failure(s)"
  exit 1
fi
echo "run_activation_e2e: every launch raised the running shell"
