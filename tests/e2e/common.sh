# Sourced by the end-to-end scripts in this folder: the helpers they share. The caller sets
# `work` (its private folder) before using any of them and sources devserver.sh for the
# process helpers; the caller's own EXIT trap runs `finish`.

# Reads the script's "--name value" options into variables of the same name ("--key-dir" sets
# key_dir), each accepted one set empty first; an option not accepted, or one without a value,
# ends the script. Other arguments are refused too, unless "..." is among the accepted names:
# then they are left in `rest`.
read_options() {
  local script="$1" accepted=" $2 " name
  shift 2
  for name in $accepted; do
    [ "$name" = "..." ] || printf -v "$name" '%s' ""
  done
  rest=()
  while [ $# -gt 0 ]; do
    if [[ $1 == --* ]]; then
      name="${1#--}"
      name="${name//-/_}"
      case "$accepted" in
        *" $name "*) ;;
        *) echo "$script: unknown argument $1" >&2; exit 2 ;;
      esac
      [ $# -ge 2 ] || { echo "$script: $1 needs a value" >&2; exit 2; }
      printf -v "$name" '%s' "$2"
      shift 2
    elif [[ $accepted == *" ... "* ]]; then
      rest=("$@")
      break
    else
      echo "$script: unknown argument $1" >&2
      exit 2
    fi
  done
}

# N random bytes as hex, for passwords and tokens that must not show in any output.
random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# A failed check is counted, not fatal: the script goes on and reports them all at the end.
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}

# The shell under test, at most one at a time.
shell_pid=""
stop_shell() {
  [ -n "$shell_pid" ] || return 0
  stop_process "$shell_pid" 200
  shell_pid=""
}
finish() {
  stop_shell
  devserver_stop
}

# The one polling loop of the end-to-end scripts: runs the command every 0.1 s until it
# succeeds (0) or SECONDS have passed (1). With --while-shell-runs it also stops when the shell
# under test ($shell_pid) has exited (2), after one last try, since the shell may have written
# what was awaited just before it ended. It says nothing: each caller words its own failure.
poll() {
  local seconds="$1" watch_shell=false _
  shift
  if [ "$1" = --while-shell-runs ]; then
    watch_shell=true
    shift
  fi
  for _ in $(seq 1 $((seconds * 10))); do
    "$@" && return 0
    if $watch_shell && [ -n "$shell_pid" ] && ! kill -0 "$shell_pid" 2>/dev/null; then
      "$@" && return 0
      return 2
    fi
    sleep 0.1
  done
  return 1
}

# Polls (bounded, 60 s) until the command succeeds; the test fails on the time-out.
wait_until() {
  local what="$1"
  shift
  poll 60 "$@" && return 0
  fail "timed out waiting for $what"
  return 1
}

# The whole screen into FILE (PNG, or PPM by its name): grim in a Wayland session, ImageMagick
# on X11.
capture_screen() {
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    case "$1" in
      *.ppm) grim -t ppm "$1" ;;
      *) grim "$1" ;;
    esac
  else
    import -window root "$1"
  fi
}

# Saves a screenshot once the screen has settled (two captures a second apart agree): a busy
# machine can be a few frames behind the page.
screenshot() {
  local out="$1" previous="$work/shot-previous.ppm" current_shot="$work/shot-current.ppm" _
  capture_screen "$previous" || return 1
  for _ in $(seq 1 15); do
    sleep 1
    capture_screen "$current_shot" || return 1
    cmp -s "$previous" "$current_shot" && break
    mv "$current_shot" "$previous"
  done
  convert "$current_shot" "$out"
}

# The system browser cannot run here: a stand-in registered as this home's default handler for
# web links appends each URL the shell hands to the desktop to the file OPENED.
register_recording_browser() {
  local opened="$1"
  mkdir -p "$XDG_DATA_HOME/applications"
  cat >"$work/record-url.sh" <<EOS
#!/bin/sh
printf '%s\n' "\$1" >>"$opened"
EOS
  chmod +x "$work/record-url.sh"
  cat >"$XDG_DATA_HOME/applications/zorvi-e2e-browser.desktop" <<EOS
[Desktop Entry]
Type=Application
Name=Recording browser
Exec=$work/record-url.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
NoDisplay=true
EOS
  printf '[Default Applications]\nx-scheme-handler/http=zorvi-e2e-browser.desktop\nx-scheme-handler/https=zorvi-e2e-browser.desktop\n' \
    >"$XDG_CONFIG_HOME/mimeapps.list"
}

# Checks the token store after a sign-in: present (kept in `store`), private to the user, and
# holding the issued token `canary`. WHEN ends the message of a missing store, TOKEN names the
# token. False only when there is no store.
check_token_store() {
  local when="$1" token="$2"
  store=$(find "$HOME" -name auth-store.json -print -quit)
  if [ -z "$store" ]; then
    fail "no auth-store.json $when"
    return 1
  fi
  [ "$(stat -c %a "$store")" = 600 ] || fail "auth-store.json has mode $(stat -c %a "$store")"
  grep -qF "$canary" "$store" || fail "auth-store.json does not hold $token"
  return 0
}

# Fails for every step the page reported as not ok.
fail_failed_steps() {
  local line
  while IFS= read -r line; do
    case "$line" in *'"ok":false'*) fail "step failed: $line" ;; esac
  done <"$report"
}

# Neither the issued token (`canary`) nor its expiry may appear in FILE...
check_no_secrets() {
  local secret
  for secret in "$canary" "$canary_expiry"; do
    if grep -nF "$secret" "$@"; then fail "a secret value appears in the output (above)"; fi
  done
}

# ---- the session's display: X11 (xdotool) or Wayland (sway's IPC and wtype) ----------------
# Windows are named by their exact title. Positions are the display's logical pixels.

on_wayland() { [ -n "${WAYLAND_DISPLAY:-}" ]; }

# The windows of the Wayland session's compositor (sway_windows.py says the format).
sway_windows() { swaymsg -t get_tree -r | python3 "$here/sway_windows.py"; }
# The title of the window with the focus, if any (Wayland).
focused_title() { sway_windows | awk -F'\t' '$1 == "focused" { print $4 }'; }
# sway's criteria for the window titled TITLE.
sway_criteria() { printf '[title="^%s$"]' "$(sed 's/[][\\.*^$(){}+?|"]/\\&/g' <<<"$1")"; }

# "X Y WIDTH HEIGHT" of the first visible window titled TITLE; false when there is none.
window_geometry() {
  local title="$1" id X Y WIDTH HEIGHT
  if on_wayland; then
    sway_windows | awk -F'\t' -v title="$title" '$4 == title { print $5; found = 1; exit } END { exit !found }'
    return
  fi
  id=$(xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | head -n1)
  [ -n "$id" ] || return 1
  eval "$(xdotool getwindowgeometry --shell "$id")"
  echo "$X $Y $WIDTH $HEIGHT"
}

# Every visible window, "ID X Y WIDTH HEIGHT" a line.
window_list() {
  local id X Y WIDTH HEIGHT
  if on_wayland; then
    sway_windows | awk -F'\t' '{ print $2, $5 }'
    return
  fi
  for id in $(xdotool search --onlyvisible --name '' 2>/dev/null); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null)" || continue
    echo "$id $X $Y $WIDTH $HEIGHT"
  done
}

# The ids of the windows titled TITLE, mapped or not, one a line.
window_list_titled() {
  if on_wayland; then
    sway_windows | awk -F'\t' -v title="$1" '$4 == title { print $2 }'
  else
    xdotool search --name "^$1\$" 2>/dev/null
  fi
}

# Gives the window titled TITLE the keyboard focus and presses the keys there, as a person
# would. Keys in xdotool's form: ctrl+r, ctrl+plus, Return.
press_in() {
  local title="$1" key id down up
  shift
  if on_wayland; then
    swaymsg -q "$(sway_criteria "$title")" focus || return 1
    for key in "$@"; do
      down=()
      up=()
      while [[ $key == *+* ]]; do
        down+=(-M "${key%%+*}")
        up+=(-m "${key%%+*}")
        key="${key#*+}"
      done
      wtype "${down[@]}" -k "$key" "${up[@]}" || return 1
    done
    return 0
  fi
  id=$(xdotool search --sync --onlyvisible --name "^$title\$" | head -n1)
  [ -n "$id" ] && xdotool windowfocus --sync "$id" key --clearmodifiers "$@"
}

# Types TEXT into the focused window, a character at a time.
type_text() {
  if on_wayland; then
    wtype -d 40 "$1"
  else
    xdotool type --delay 40 "$1"
  fi
}

# Resizes the window titled TITLE, as a person dragging its edge would.
resize_window() {
  local id
  if on_wayland; then
    swaymsg -q "$(sway_criteria "$1")" resize set width "$2" px height "$3" px
    return
  fi
  id=$(xdotool search --sync --onlyvisible --name "^$1\$" | head -n1)
  [ -n "$id" ] && xdotool windowsize --sync "$id" "$2" "$3"
}

# A click with the first button at X Y (X11: the Wayland session's seat has no pointer).
click_at() { xdotool mousemove --sync "$1" "$2" click 1; }
