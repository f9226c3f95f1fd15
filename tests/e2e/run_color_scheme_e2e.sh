#!/usr/bin/env bash
# The desktop's light or dark preference in the real shell, run inside run-windowed.sh --dbus.
# The page reports what `prefers-color-scheme` matches at start and at each change.
#   gtk     no settings portal on the bus: GTK's own setting (settings.ini, dark preferred)
#           decides, and the page sees dark.
#   portal  a settings portal (settings_portal, on the test's session bus) says dark; GTK's
#           setting says light. The page sees dark and the shell's permission dialog is dark.
#           Switched live: light (page and dialog light), no preference (GTK's light: no
#           change), dark again, then the portal ends and GTK's light stands again.
#   first   a portal of the first version (Read only, its value wrapped twice) says dark.
# Screenshots of the page with the dialog both ways, and of the dialog alone.
#
#   run_color_scheme_e2e.sh --shell BIN --devserver BIN --portal BIN --support DIR --artifacts DIR
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_color_scheme_e2e "shell devserver portal support artifacts" "$@"

work="$HOME/color-scheme-e2e"
site="$work/site"
mkdir -p "$site" "$artifacts"
cp "$here/color_scheme_page.html" "$site/index.html"
report="$work/report.log"
: >"$report"
gtk_settings="$XDG_CONFIG_HOME/gtk-4.0/settings.ini"

source "$support/devserver.sh"
helpers=()
portal_pid=""
cleanup() {
  finish
  local pid
  [ -n "$portal_pid" ] && stop_process "$portal_pid" 100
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
expect_detail() {  # PHASE STEP EXPECTED WHAT
  [ "$(report_detail "$1" "$2")" = "$3" ] || fail "$4: '$(report_detail "$1" "$2")', expected '$3'"
}
logged() { grep -qF "[casement] colour scheme: $2" "$work/shell-$1.log"; }
expect_logged() {  # PHASE TEXT
  wait_until "the shell's \"colour scheme: $2\" ($1)" logged "$1" "$2"
}

launch() {
  local phase="$1"
  rm -f "$site/go.txt"
  printf '{"phase": "%s"}\n' "$phase" >"$site/phase.json"
  "$shell" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  wait_until "the app page ($phase)" reported "$phase" start
}

# The shell's one window besides the main window: the permission dialog.
dialog_window() {
  local id
  for id in $(xdotool search --onlyvisible --pid "$shell_pid" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = Zorvi ] || { echo "$id"; return 0; }
  done
  return 1
}
# The mean brightness of a window, 0 (black) to 100 (white).
brightness() {
  import -window "$1" "$work/window.png" 2>/dev/null &&
    convert "$work/window.png" -colorspace Gray -format '%[fx:int(mean*100)]' info:
}
expect_dialog() {  # light|dark WHEN
  local dialog level
  dialog=$(dialog_window) || { fail "no permission dialog on screen ($2)"; return; }
  level=$(brightness "$dialog") || { fail "the dialog could not be captured ($2)"; return; }
  case "$1" in
    dark) [ "$level" -lt 40 ] || fail "the dialog is not dark ($2): brightness $level" ;;
    light) [ "$level" -gt 60 ] || fail "the dialog is not light ($2): brightness $level" ;;
  esac
  cp "$work/window.png" "$artifacts/color-scheme-dialog-$1.png"
}
set_portal() {
  gdbus call --session --dest org.freedesktop.portal.Desktop \
    --object-path /org/freedesktop/portal/desktop \
    --method org.zorvi.test.PortalControl.SetColorScheme "$1" >/dev/null ||
    fail "the portal's value could not be set to $1"
}

# ---- no portal: GTK's own setting ----
mkdir -p "$(dirname "$gtk_settings")"
printf '[Settings]\ngtk-application-prefer-dark-theme=true\n' >"$gtk_settings"
if launch gtk; then
  expect_detail gtk start dark "the page's scheme from GTK's dark preference"
  expect_logged gtk "dark (GTK settings)"
  stop_shell
fi
cat "$work/shell-gtk.log"
rm -f "$gtk_settings"

# ---- a portal of the first version ----
"$portal" 1 --first-version >"$work/portal-first.log" 2>&1 &
portal_pid=$!
wait_until "the first version's portal" grep -q "portal ready" "$work/portal-first.log"
if launch first; then
  expect_detail first start dark "the page's scheme from the first version's dark"
  expect_logged first "dark (settings portal)"
  stop_shell
fi
cat "$work/shell-first.log"
stop_process "$portal_pid" 100
portal_pid=""

# ---- the settings portal, switched live ----
"$portal" 1 >"$work/portal.log" 2>&1 &
portal_pid=$!
wait_until "the settings portal" grep -q "portal ready" "$work/portal.log"
if launch portal; then
  expect_detail portal start dark "the page's scheme from the portal's dark"
  expect_logged portal "dark (settings portal)"
  : >"$site/go.txt"
  if wait_until "the permission dialog" eval "dialog_window >/dev/null"; then
    screenshot "$artifacts/color-scheme-dark.png" || fail "screenshot"
    expect_dialog dark "portal dark"
  fi
  set_portal 2
  wait_until "the page's first change" reported portal change-1 &&
    expect_detail portal change-1 light "the page's scheme after the portal's light"
  expect_logged portal "light (settings portal)"
  screenshot "$artifacts/color-scheme-light.png" || fail "screenshot"
  expect_dialog light "portal light"
  # No preference: GTK's own setting, light here, so the page sees no change.
  set_portal 0
  expect_logged portal "light (GTK settings)"
  set_portal 1
  wait_until "the page's second change" reported portal change-2 &&
    expect_detail portal change-2 dark "the page's scheme after the portal's dark again"
  reported portal change-3 && fail "the page saw a change at the portal's 'no preference'"
  # The portal ends: GTK's setting stands again.
  stop_process "$portal_pid" 100
  portal_pid=""
  wait_until "the page's third change" reported portal change-3 &&
    expect_detail portal change-3 light "the page's scheme once the portal has gone"
  stop_shell
fi
cat "$work/shell-portal.log"

if [ "$failures" -gt 0 ]; then
  echo "color scheme: $failures check(s) failed"
  exit 1
fi
echo "color scheme: all checks passed"
