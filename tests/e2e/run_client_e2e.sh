#!/usr/bin/env bash
# End-to-end tests of the desktop client behaviour of the development shell, run inside
# run-windowed.sh (fresh display, home and data folders). Each case is a function; every wait
# is for an event (a page report, a log line, a file) and fails on a time-out.
#
#   run_client_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR --api ORIGIN
#                     [--close-window BIN] [CASE...]
# --close-window (tests/e2e/close_window.c) closes windows on X11 for the accessibility cases.
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_client_e2e "shell devserver support artifacts api close_window ..." "$@"
wait_seconds=90

work="$HOME/client-e2e"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
password="pw-$(random_hex 8)"
downloads="$HOME/Downloads"

source "$support/devserver.sh"

current=""
# Failures name the case they happened in.
fail() {
  echo "FAIL [$current] $*"
  failures=$((failures + 1))
}

shell_log=""
start_shell() {
  shell_log="$work/shell-$current-$1.log"
  "$shell" >"$shell_log" 2>&1 &
  shell_pid=$!
}
# A window manager, for the cases that need one (maximising); the others run without.
wm_pid=""
start_wm() {
  openbox --sm-disable >"$work/openbox.log" 2>&1 &
  wm_pid=$!
  local _
  for _ in $(seq 1 $((wait_seconds * 10))); do
    wmctrl -m >/dev/null 2>&1 && return 0
    kill -0 "$wm_pid" 2>/dev/null || break
    sleep 0.1
  done
  fail "the window manager did not start"
  return 1
}
stop_wm() {
  [ -n "$wm_pid" ] || return 0
  stop_process "$wm_pid" 200
  wm_pid=""
}
trap 'stop_shell; devserver_stop; stop_wm' EXIT

start_server() {
  devserver_start "$devserver" "$work/server-$current.log" --demo-password "$password" \
    --report "$report" --e2e-driver "$work/driver.js" "$@"
}

# Writes the driver for the current case; SPIN (ms, -1 for ever) keeps the page busy after the
# sign-in. Pages fetch it at every load, so a case may change it between loads.
driver_for() {
  { printf 'window.__ZORVI_E2E__ = {case: "%s", password: "%s", api: "%s", spin: %d};\n' \
      "$1" "$password" "$api" "${2:-0}"
    cat "$here/until.js" "$here/client_driver.js"; } >"$work/driver.js"
}

shell_gone() {
  [ -n "$shell_pid" ] && ! kill -0 "$shell_pid" 2>/dev/null && fail "the shell exited early"
}

# Waits until `grep -E PATTERN FILE` finds at least COUNT lines; fails after the time-out.
await_lines() {
  local file="$1" pattern="$2" count="${3:-1}" what="$4"
  poll "$wait_seconds" --while-shell-runs has_lines "$file" "$pattern" "$count" && return 0
  shell_gone || fail "no $what within ${wait_seconds}s"
  return 1
}
has_lines() { [ "$(grep -cE "$2" "$1" 2>/dev/null)" -ge "$3" ]; }
# Reports of the current case since the last `mark`.
since=0
mark() { since=$(cat "$report" 2>/dev/null | wc -l); }
reports() { tail -n +$((since + 1)) "$report" 2>/dev/null | grep -F "\"case\":\"$current\""; }
await_report() {
  local pattern="$1" count="${2:-1}" what="$3"
  poll "$wait_seconds" --while-shell-runs has_reports "$pattern" "$count" && return 0
  shell_gone || fail "no $what within ${wait_seconds}s"
  return 1
}
has_reports() { [ "$(reports | grep -cE "$1")" -ge "$2" ]; }
last_report() { reports | grep -E "$1" | tail -n1; }
field() { sed -nE "s/.*\"$2\":(\"[^\"]*\"|[^,}]*).*/\\1/p" <<<"$1" | tr -d '"'; }

# Key presses go to the focused shell window, as a person's would.
press() { press_in Zorvi "$@"; }
shell_window() { xdotool search --sync --onlyvisible --name '^Zorvi$' | head -n1; }

# Kills every live WebKit web process the shell started (a descendant, whatever sits in
# between), as a crash would. Processes killed before are left out: until their parent reaps
# them they still show, and killing them again proves nothing.
killed_web=" "
kill_web_processes() {
  local victims
  victims=$(ps -e -o pid=,ppid=,stat=,comm= | awk -v root="$shell_pid" -v killed="$killed_web" '
    { parent[$1] = $2; state[$1] = $3; name[$1] = $4 }
    END {
      for (pid in parent) {
        if (name[pid] != "WebKitWebProces" || state[pid] ~ /^Z/) continue
        if (index(killed, " " pid " ")) continue
        for (p = parent[pid]; p > 1; p = parent[p]) if (p == root) { print pid; break }
      }
    }')
  [ -n "$victims" ] || { fail "no live web process of the shell to kill"; return 1; }
  kill -KILL $victims
  killed_web="$killed_web$(echo $victims) "
}

# The live WebKit network process of the shell (a child of it).
network_process() {
  ps -e -o pid=,ppid=,stat=,comm= |
    awk -v root="$shell_pid" '$2 == root && $4 == "WebKitNetworkPr" && $3 !~ /^Z/ { print $1 }'
}

# The not-responding prompt on screen.
prompt_shown() { xdotool search --onlyvisible --name '^Zorvi is not responding$' >/dev/null 2>&1; }
prompt_gone() { ! prompt_shown; }
download_message_shown() {
  xdotool search --onlyvisible --name '^Zorvi could not save the download$' >/dev/null 2>&1
}

# ---- cases ----

# The server is down at launch: our error page, then the app by itself once the server is up.
case_offline_then_recovers() {
  driver_for "$current"
  start_shell 1
  await_lines "$shell_log" '^\[casement\] cannot load 127\.0\.0\.1:[0-9]+: The connection was refused\.' 1 \
    "error page for the refused connection" || return
  await_lines "$shell_log" '^\[casement\] the error page is shown' 1 "error page on screen" || return
  screenshot "$artifacts/client-error-page.png" || fail "screenshot"
  [ -z "$(reports)" ] || fail "the app reported while the server was down"
  start_server || { fail "the development server did not start"; return; }
  await_report '"step":"loaded"' 1 "app page after the server came up" || return
  grep -qE '^\[casement\] 127\.0\.0\.1:[0-9]+ is reachable again' "$shell_log" ||
    fail "the shell did not log the recovery"
  stop_shell
  devserver_stop
}

# A certificate nobody vouches for: our error page, without any way past it.
case_tls_error_has_no_bypass() {
  local pki="$work/untrusted"
  mkdir -p "$pki"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$pki/key.pem" -out "$pki/cert.pem" 2>/dev/null ||
    { fail "openssl"; return; }
  driver_for "$current"
  start_server --cert "$pki/cert.pem" --key "$pki/key.pem" || { fail "server"; return; }
  start_shell 1
  await_lines "$shell_log" '^\[casement\] cannot load 127\.0\.0\.1:[0-9]+: The server.s certificate is not valid' 1 \
    "error page for the untrusted certificate" || return
  await_lines "$shell_log" '^\[casement\] the error page is shown' 1 "error page on screen" || return
  screenshot "$artifacts/client-tls-error.png" || fail "screenshot"
  # The page cannot be reached past the certificate: not at once, nor by the first retry.
  await_lines "$shell_log" 'certificate is not valid' 2 "retry of the untrusted server" || return
  [ -z "$(reports)" ] || fail "the app loaded over an untrusted certificate"
  grep '^\[casement\] cannot load' "$shell_log" | grep -v 'certificate is not valid' &&
    fail "the certificate failure was reported as something else (above)"
  stop_shell
  devserver_stop
}

# The app server is up but answers its page with 503: our error page, then the app by itself
# once the page is served again.
case_server_error_page() {
  driver_for "$current"
  start_server --page-status 503 || { fail "server"; return; }
  start_shell 1
  await_lines "$shell_log" '^\[casement\] cannot load 127\.0\.0\.1:[0-9]+: The server had a problem \(HTTP 503\)\.' 1 \
    "error page for HTTP 503" || return
  await_lines "$shell_log" '^\[casement\] the error page is shown' 1 "error page on screen" || return
  screenshot "$artifacts/client-server-error.png" || fail "screenshot"
  [ -z "$(reports)" ] || fail "the app reported from a 503 answer"
  devserver_stop
  start_server || { fail "the development server did not start again"; return; }
  await_report '"step":"loaded"' 1 "app page once the server answers again" || return
  grep -qE '^\[casement\] 127\.0\.0\.1:[0-9]+ is reachable again' "$shell_log" ||
    fail "the shell did not log the recovery"
  stop_shell
  devserver_stop
}

# kill -9 of the web process: the page comes back by itself, still signed in; a second crash
# within a minute shows the crash page instead.
case_web_process_crash() {
  driver_for crash
  current=crash
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"signed-in"' 1 "sign-in" || return
  local store before first_kill
  store=$(find "$HOME" -name auth-store.json -print -quit)
  [ -n "$store" ] || { fail "no token store after the sign-in"; return; }
  before=$(sha256sum <"$store")
  first_kill=$(date +%s)
  kill_web_processes || return
  await_lines "$shell_log" '^\[casement\] the web process stopped; reloading the page' 1 \
    "notice of the crash" || return
  await_report '"step":"loaded"' 1 "page after the crash" || return
  [ "$(field "$(last_report '"step":"loaded"')" auth)" = true ] || fail "signed out after the crash"
  [ "$(sha256sum <"$store")" = "$before" ] || fail "the token store changed"
  kill_web_processes || return
  await_lines "$shell_log" '^\[casement\] the web process stopped' 2 "notice of the second crash" ||
    return
  grep -qF '[casement] the web process stopped again; showing the crash page' "$shell_log" ||
    fail "the second crash, $(($(date +%s) - first_kill)) s after the first, was not taken as a repeat"
  await_lines "$shell_log" '^\[casement\] the crash page is shown' 1 "crash page" || return
  screenshot "$artifacts/client-crash-page.png" || fail "screenshot"
  [ "$(sha256sum <"$store")" = "$before" ] || fail "the token store changed after the second crash"
  # Reload on the crash page brings the app back, still signed in.
  press ctrl+r || fail "key press"
  await_report '"step":"loaded"' 2 "page reloaded from the crash page" || return
  [ "$(field "$(last_report '"step":"loaded"')" auth)" = true ] ||
    fail "signed out after reloading from the crash page"
  stop_shell
  devserver_stop
  current=web_process_crash
}

# The attachment download, twice, and a name that tries to leave the folder.
case_downloads() {
  driver_for download
  current=download
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"downloads-clicked"' 1 "download clicks" || return
  await_lines "$shell_log" '^\[casement\] download saved: ' 3 "three saved downloads" || return
  python3 -c 'import sys; sys.stdout.buffer.write(bytes(i % 256 for i in range(261)))' >"$work/expected.bin"
  cmp "$downloads/bytes.bin" "$work/expected.bin" || fail "bytes.bin differs from the upload"
  cmp "$downloads/bytes (1).bin" "$work/expected.bin" || fail "the second download differs or is missing"
  [ "$(printf 'outside?\n')" = "$(cat "$downloads/escaped.txt" 2>/dev/null)" ] ||
    fail "the ../ name was not saved inside the folder"
  [ ! -e "$HOME/escaped.txt" ] && [ ! -e "$(dirname "$HOME")/escaped.txt" ] ||
    fail "a download left the folder"
  local loaded
  loaded=$(last_report '"step":"downloads-clicked"')
  case "$(field "$loaded" url)" in https://127.0.0.1:*/) ;; *) fail "the page navigated away" ;; esac
  stop_shell
  devserver_stop
  current=downloads
}

# Size and zoom survive a relaunch (Ctrl+Q, Ctrl+plus); a reload counts; garbage is ignored.
case_window_state_and_shortcuts() {
  driver_for state
  current=state
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"loaded"' 1 "first page" || return
  local first
  first=$(last_report '"step":"loaded"')
  [ "$(field "$first" width)" = 1600 ] || fail "first launch is not 1600 wide: $first"
  press ctrl+r || fail "key press"
  await_report '"step":"loaded"' 2 "reload by Ctrl+R" || return
  [ "$(field "$(last_report '"step":"loaded"')" count)" -gt "$(field "$first" count)" ] ||
    fail "the load counter did not grow"
  resize_window Zorvi 1000 700 || fail "resize"
  await_report '"step":"resized".*"width":1000,' 1 "resize to 1000" || return
  # WebKitGTK keeps devicePixelRatio at 1 when zooming; the page sees the zoom as fewer CSS
  # pixels across: 1000 / 1.1.
  press ctrl+plus || fail "key press"
  await_report '"step":"resized".*"width":909,' 1 "zoom in by Ctrl+plus" || return
  press ctrl+q || fail "key press"
  local _
  for _ in $(seq 1 $((wait_seconds * 10))); do
    kill -0 "$shell_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$shell_pid" 2>/dev/null; then fail "Ctrl+Q did not quit"; fi
  wait "$shell_pid" 2>/dev/null
  shell_pid=""
  local state
  state=$(find "$HOME" -name window-state-main.json -print -quit)
  [ -n "$state" ] || { fail "no window state file"; return; }
  cat "$state"

  mark
  start_shell 2
  await_report '"step":"loaded"' 1 "page after relaunch" || return
  local again
  again=$(last_report '"step":"loaded"')
  [ "$(field "$again" width)" = 909 ] || fail "size or zoom not remembered: $again"
  press ctrl+0
  await_report '"step":"resized".*"width":1000,' 1 "zoom reset by Ctrl+0" || return
  stop_shell

  for garbage in 'not json at all' '{"width":-5,"height":1e308,"maximized":"yes"}' \
    '{"width":99999999999999999999,"height":700}'; do
    printf '%s' "$garbage" >"$state"
    mark
    start_shell garbage
    await_report '"step":"loaded"' 1 "page despite a broken state file ($garbage)" || return
    [ "$(field "$(last_report '"step":"loaded"')" width)" = 1600 ] ||
      fail "broken state file not ignored ($garbage)"
    grep -qF '[casement] ignoring the window state file' "$shell_log" || fail "no warning logged"
    stop_shell
  done
  devserver_stop
  current=window_state_and_shortcuts
}

# Ctrl+F opens the find bar; what is typed there is found in the page, which sees the match
# as its selection.
case_find_in_page() {
  driver_for find
  current=find
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"loaded"' 1 "page" || return
  press ctrl+f || fail "key press"
  type_text "inside the zorvi shell" || fail "typing"
  await_report '"step":"selection".*"text":"inside the Zorvi shell"' 1 "the typed text found in the page" ||
    return
  screenshot "$artifacts/client-find-in-page.png" || fail "screenshot"
  stop_shell
  devserver_stop
  current=find_in_page
}

# Maximised by the window manager, then Ctrl+Q: the next launch opens maximised, and leaving
# that state gives back the remembered size. X11 only: sway, the Wayland session's compositor,
# has no maximised state (it tiles instead).
case_maximized_state() {
  start_wm || return
  find "$HOME" -name window-state-main.json -delete
  driver_for maximized
  current=maximized
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"loaded"' 1 "first page" || return
  wmctrl -i -r "$(printf '0x%x' "$(shell_window)")" -b add,maximized_vert,maximized_horz ||
    fail "wmctrl"
  # The display is 1920 wide: a maximised window is wider than the 1600 of a first launch.
  await_report '"step":"resized".*"width":19[0-9][0-9],' 1 "maximised page" || return
  press ctrl+q || fail "key press"
  local _ state
  for _ in $(seq 1 $((wait_seconds * 10))); do
    kill -0 "$shell_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$shell_pid" 2>/dev/null && fail "Ctrl+Q did not quit"
  wait "$shell_pid" 2>/dev/null
  shell_pid=""
  state=$(find "$HOME" -name window-state-main.json -print -quit)
  grep -q '"maximized":true' "$state" 2>/dev/null || fail "maximised state not saved: $(cat "$state")"
  grep -q '"width":1600' "$state" 2>/dev/null ||
    fail "the size before maximising was not kept: $(cat "$state")"

  mark
  start_shell 2
  await_report '"step":"loaded".*"width":19[0-9][0-9],' 1 "maximised page after relaunch" || return
  wmctrl -i -r "$(printf '0x%x' "$(shell_window)")" -b remove,maximized_vert,maximized_horz ||
    fail "wmctrl"
  await_report '"step":"resized".*"width":1600,' 1 "remembered size after unmaximising" || return
  stop_shell
  devserver_stop
  stop_wm
  current=maximized_state
}

# A page busy for 8 s: the prompt comes after 5 s and goes by itself when the page answers.
case_hung_page_recovers() {
  driver_for hang 8000
  current=hang
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"spinning"' 1 "busy page" || return
  await_lines "$shell_log" '^\[casement\] the page has not answered for 5 s; asking whether to wait or reload' 1 \
    "not-responding prompt" || return
  poll "$wait_seconds" prompt_shown || fail "the prompt logged but is not on screen"
  await_lines "$shell_log" '^\[casement\] the page answers again; the not-responding prompt is closed' 1 \
    "prompt closed by the page's recovery" || return
  await_report '"step":"recovered"' 1 "page after its busy spell" || return
  poll 10 prompt_gone || fail "the prompt is still on screen"
  grep -qF "ending the page's web process" "$shell_log" && fail "the page was reloaded though it recovered"
  stop_shell
  devserver_stop
  current=hung_page_recovers
}

# A page busy for ever: the prompt's Reload (Alt+R) ends its web process and loads the page
# again, still signed in.
case_hung_page_reload() {
  driver_for hang -1
  current=hang
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"spinning".*"auth":"true"' 1 "busy page, signed in" || return
  await_lines "$shell_log" '^\[casement\] the page has not answered for 5 s' 1 "not-responding prompt" ||
    return
  poll "$wait_seconds" prompt_shown || { fail "the prompt is not on screen"; return; }
  screenshot "$artifacts/client-not-responding.png" || fail "screenshot"
  # The page loaded next is not busy.
  driver_for hang
  local prompt
  prompt=$(xdotool search --onlyvisible --name '^Zorvi is not responding$' | head -n1)
  xdotool windowfocus --sync "$prompt" key --clearmodifiers alt+r || fail "xdotool"
  await_lines "$shell_log" "^\[casement\] ending the page's web process and loading the page again" 1 \
    "Reload from the prompt" || return
  await_report '"step":"loaded"' 1 "page after Reload" || return
  [ "$(field "$(last_report '"step":"loaded"')" auth)" = true ] || fail "signed out after Reload"
  poll 10 prompt_gone || fail "the prompt is still on screen"
  stop_shell
  devserver_stop
  current=hung_page_reload
}

# kill -9 of WebKit's network process: the shell applies its session settings again (the
# development certificate among them) and reloads once; the app comes back signed in.
case_network_process_crash() {
  driver_for network
  current=network
  start_server || { fail "server"; return; }
  start_shell 1
  await_report '"step":"signed-in"' 1 "sign-in" || return
  local victim
  victim=$(network_process)
  [ -n "$victim" ] || { fail "no network process of the shell"; return; }
  kill -KILL $victim
  await_lines "$shell_log" "^\[casement\] WebKit's network process \($victim\) stopped; applying the network settings again and reloading" 1 \
    "notice of the network process's end" || return
  await_report '"step":"loaded"' 1 "page after the network process ended" || return
  [ "$(field "$(last_report '"step":"loaded"')" auth)" = true ] ||
    fail "signed out after the network process ended"
  grep -E '^\[casement\] (certificate refused|cannot load)' "$shell_log" &&
    fail "the reload failed (above)"
  stop_shell
  devserver_stop
  current=network_process_crash
}

# Downloads to a full disk (a 1 MiB tmpfs on the Downloads folder, in the shell's own mount
# namespace): a message names the file and the lack of space, and no partial file stays.
case_full_disk_download() {
  driver_for full-disk
  current=full-disk
  start_server || { fail "server"; return; }
  mkdir -p "$downloads"
  shell_log="$work/shell-$current-1.log"
  unshare -m sh -c 'mount -t tmpfs -o size=1m tmpfs "$1" && exec "$2"' sh "$downloads" "$shell" \
    >"$shell_log" 2>&1 &
  shell_pid=$!
  await_report '"step":"downloads-clicked"' 1 "download click" || return
  await_lines "$shell_log" '^\[casement\] download failed: big-export\.bin: There is not enough space on the disk\.' 1 \
    "download failure for want of space" || return
  poll "$wait_seconds" download_message_shown || fail "no message on screen"
  screenshot "$artifacts/client-download-disk-full.png" || fail "screenshot"
  # The shell's view of the folder, through its own mount namespace.
  local seen="/proc/$shell_pid/root$downloads"
  grep -qF " $downloads " "/proc/$shell_pid/mountinfo" ||
    fail "the Downloads folder of the shell is not the small disk"
  [ -z "$(ls -A "$seen")" ] || fail "files left in the full Downloads folder: $(ls -A "$seen")"
  stop_shell
  devserver_stop
  current=full_disk_download
}

# ---- accessibility: the shell's own surfaces read and used over AT-SPI, as a screen reader
# does, on the accessibility bus of the test's own session ----

atspi() { /usr/bin/python3 "$here/atspi_tree.py" "$@"; }
has_element() { atspi find "$1" "$2" >/dev/null 2>&1; }
lacks_element() { ! has_element "$@"; }
# Runs COMMAND... until it succeeds for at most SECONDS of the clock: each look at the tree
# takes a while itself, so the count of tries says little.
within() {
  local deadline=$(($(date +%s) + $1))
  shift
  while [ "$(date +%s)" -lt "$deadline" ]; do
    "$@" && return 0
    [ -n "$shell_pid" ] && ! kill -0 "$shell_pid" 2>/dev/null && return 1
    sleep 0.2
  done
  return 1
}
# Waits for a showing element of ROLE named NAME; on a time-out the tree goes to the artifacts.
await_element() {
  within "$wait_seconds" has_element "$1" "$2" && return 0
  shell_gone || fail "no $1 \"$2\" ($3) in the accessibility tree within ${wait_seconds}s"
  atspi dump >"$artifacts/a11y-$current-tree.txt" 2>&1
  return 1
}
focused() { atspi focused; }
# A screenshot of the focus ring a key has just drawn: GTK takes it away 3 s after the last key,
# sooner than `screenshot` can see the screen settle. The ring fades in over 0.2 s; the capture
# a second after the key is kept.
ring_screenshot() {
  sleep 0.5
  capture_screen "$work/ring-1.ppm" || return 1
  sleep 0.5
  capture_screen "$work/ring-2.ppm" || return 1
  convert "$work/ring-2.ppm" "$1"
}
# Whether the screenshots BEFORE and AFTER differ only round the element ROLE NAME, as a focus
# ring on its edge would. GTK 4.8 gives the size of a button's content, without its padding and
# border: the ring's box is at least that, and less than twice it.
ring_drawn() {
  local before="$1" after="$2" size changed width height
  size=$(atspi size "$3" "$4") || return 1
  read -r width height <<<"$size"
  changed=$(convert "$before" "$after" -compose difference -composite -threshold 0 \
    -format '%@' info:) || return 1
  [[ $changed =~ ^([0-9]+)x([0-9]+) ]] || return 1
  echo "focus ring: ${BASH_REMATCH[1]}x${BASH_REMATCH[2]} px changed, on a ${width}x${height} $3"
  [ "${BASH_REMATCH[1]}" -ge "$width" ] && [ "${BASH_REMATCH[1]}" -lt $((width * 2)) ] &&
    [ "${BASH_REMATCH[2]}" -ge "$height" ] && [ "${BASH_REMATCH[2]}" -lt $((height * 2)) ]
}
# The other cases run without an accessibility bus; these start the shell with one.
start_accessible_shell() {
  shell_log="$work/shell-$current-$1.log"
  env -u GTK_A11Y -u NO_AT_BRIDGE "$shell" >"$shell_log" 2>&1 &
  shell_pid=$!
}

# The error page is native: its title, why and "Try again" are read, the keyboard starts on
# the button, and pressing it through its action loads the app.
case_a11y_error_page() {
  driver_for "$current"
  start_accessible_shell 1
  await_lines "$shell_log" '^\[casement\] the error page is shown' 1 "error page on screen" || return
  await_element "push button" "Try again" "the error page's button" || return
  atspi dump >"$artifacts/a11y-error-page-tree.txt"
  has_element heading "Zorvi cannot reach the service" || fail "no heading naming the page"
  local button
  button=$(atspi find "push button" "Try again")
  [[ $(cut -f3 <<<"$button") == *"The connection was refused."* ]] ||
    fail "the button does not say why the page failed: $button"
  [ "$(focused)" = $'push button\tTry again' ] || fail "the focus is on \"$(focused)\", not the button"
  # No ring until a key is used, so a pointer user sees none; Tab stays on the page's one
  # control and shows where the focus is.
  screenshot "$artifacts/a11y-error-page-before-tab.png" || fail "screenshot"
  press Tab || fail "key press"
  ring_screenshot "$artifacts/a11y-error-page-focus.png" || fail "screenshot"
  [ "$(focused)" = $'push button\tTry again' ] || fail "Tab left the button for \"$(focused)\""
  ring_drawn "$artifacts/a11y-error-page-before-tab.png" "$artifacts/a11y-error-page-focus.png" \
    "push button" "Try again" || fail "Tab drew no focus ring round the button"
  # Late enough that the next retry of its own is 16 s away: what loads the page is the press.
  await_lines "$shell_log" '^\[casement\] cannot load .* Trying again in 16 s\.' 1 "fourth attempt" ||
    return
  start_server || { fail "the development server did not start"; return; }
  atspi press "push button" "Try again" || fail "the button has no working action"
  await_lines "$shell_log" '^\[casement\] "Try again" pressed' 1 "the press" || return
  await_report '"step":"loaded"' 1 "app page after Try again" || return
  grep -A1000 -F '"Try again" pressed' "$shell_log" | grep -qE 'is reachable again' ||
    fail "the app came back before the press"
  within 10 lacks_element "push button" "Try again" || fail "the error page is still in the tree"
  stop_shell
  devserver_stop
}

# The not-responding prompt: a dialog whose buttons are found by name; its Reload, pressed
# through AT-SPI, loads the page again.
case_a11y_not_responding() {
  driver_for hang -1
  current=hang
  start_server || { fail "server"; return; }
  start_accessible_shell 1
  await_report '"step":"spinning".*"auth":"true"' 1 "busy page, signed in" || return
  await_lines "$shell_log" '^\[casement\] the page has not answered for 5 s' 1 "not-responding prompt" ||
    return
  await_element "push button" "Wait" "the prompt's Wait" || return
  atspi dump >"$artifacts/a11y-not-responding-tree.txt"
  has_element "push button" "Reload" || fail "no Reload button on the prompt"
  has_element alert "Zorvi is not responding" || has_element dialog "Zorvi is not responding" ||
    fail "the prompt is not a dialog named by its title"
  driver_for hang
  atspi press "push button" "Reload" || fail "Reload has no working action"
  await_lines "$shell_log" "^\[casement\] ending the page's web process and loading the page again" 1 \
    "Reload through AT-SPI" || return
  await_report '"step":"loaded"' 1 "page after Reload" || return
  stop_shell
  devserver_stop
  current=a11y_not_responding
}

# The crash page is native too: its Reload, pressed through AT-SPI, brings the app back.
case_a11y_crash_page() {
  driver_for crash
  current=crash
  start_server || { fail "server"; return; }
  start_accessible_shell 1
  await_report '"step":"signed-in"' 1 "sign-in" || return
  kill_web_processes || return
  await_report '"step":"loaded"' 1 "page after the first crash" || return
  kill_web_processes || return
  await_lines "$shell_log" '^\[casement\] the crash page is shown' 1 "crash page" || return
  await_element "push button" "Reload" "the crash page's button" || return
  has_element heading "Zorvi stopped unexpectedly" || fail "no heading naming the crash page"
  atspi press "push button" "Reload" || fail "Reload has no working action"
  await_lines "$shell_log" '^\[casement\] "Reload" pressed' 1 "the press" || return
  await_report '"step":"loaded"' 2 "page after Reload" || return
  stop_shell
  devserver_stop
  current=a11y_crash_page
}

# The shell's dialogs and windows, raised one after another on one running shell, each row
#   NAME|ROLE|TITLE|RAISED|CONTROLS|BUTTON|TAKEN
# found as ROLE named TITLE once RAISED ("page": by the page, after the row before; "close:T":
# by closing the window titled T), Tab leading round CONTROLS (role:name, comma-separated, in
# order), BUTTON pressed through its action (none: the window is closed as its frame's close
# button would), TAKEN what shows the press arrived ("report:" a page report, "log:" a log line).
a11y_surfaces=(
  'page_message|dialog|Note saved|page|push button:Close,push button:Open|Open|report:"step":"message-answered".*"answer":true'
  'permission_prompt|dialog|Permission request|page|check box:Remember,push button:Deny,push button:Allow|Deny|report:"step":"permission-answered".*"answer":"refused 1"'
  'sign_in_window|frame|Continue with Google|page|||'
  'background_question|dialog|Keep running in the background?|close:Zorvi|push button:Quit,push button:Keep running|Keep running|log:keep running in the background: yes'
)
# TITLE as an xdotool name pattern on X11; sway's criteria escape it themselves.
title_pattern() { if on_wayland; then echo "$1"; else sed 's/[][\\.*^$(){}+?|]/\\&/g' <<<"$1"; fi; }
# Asks the window TITLE to close, as its frame's close button does.
close_titled() {
  if on_wayland; then
    swaymsg -q "$(sway_criteria "$1")" kill
    return
  fi
  local id
  id=$(xdotool search --onlyvisible --name "^$(title_pattern "$1")\$" | head -n1)
  [ -n "$id" ] && "$close_window" "$id"
}
focused_is() { [ "$(focused | tr '\t' :)" = "$1" ]; }
# Walks the focus round the window TITLE with Tab: from the control that has it, each Tab goes
# on to the next of CONTROLS, and the last leads back to the first.
tab_walk() {
  local title="$1" controls at i n _
  IFS=',' read -r -a controls <<<"$2"
  n=${#controls[@]}
  at=$(focused | tr '\t' :)
  for ((i = 0; i < n; i++)); do [ "${controls[i]}" = "$at" ] && break; done
  [ "$i" -lt "$n" ] || { fail "the focus starts on \"$at\", none of $2"; return 1; }
  for _ in "${controls[@]}"; do
    i=$(((i + 1) % n))
    press_in "$(title_pattern "$title")" Tab || { fail "key press"; return 1; }
    within 5 focused_is "${controls[i]}" ||
      { fail "Tab went to \"$(focused)\", not ${controls[i]}"; return 1; }
  done
}

case_a11y_dialogs() {
  driver_for dialogs
  current=dialogs
  start_server || { fail "server"; return; }
  ZORVI_DEV_PRETEND_TRAY_ICON=1 start_accessible_shell 1
  await_report '"step":"loaded"' 1 "page" || return
  local row name role title raised controls button taken
  for row in "${a11y_surfaces[@]}"; do
    IFS='|' read -r name role title raised controls button taken <<<"$row"
    echo "  $name"
    [[ $raised == close:* ]] && { close_titled "${raised#close:}" || fail "$name: no window to close"; }
    await_element "$role" "$title" "$name" || return
    atspi dump >"$artifacts/a11y-$name-tree.txt"
    [ -z "$controls" ] || tab_walk "$title" "$controls" || fail "$name: the Tab order is not $controls"
    if [ -n "$button" ]; then
      atspi press "push button" "$button" || fail "$name: \"$button\" has no working action"
    else
      close_titled "$title" || fail "$name: the window did not take the close"
    fi
    case "$taken" in
      report:*) await_report "${taken#report:}" 1 "$name answered" ;;
      log:*) await_lines "$shell_log" "${taken#log:}" 1 "$name answered" ;;
    esac
    within 10 lacks_element "$role" "$title" || fail "$name is still in the tree"
  done
  stop_shell
  devserver_stop
  current=a11y_dialogs
}

# The find bar: a named search entry and a named Close button, both reached by Tab.
case_a11y_find_bar() {
  driver_for find
  current=find
  start_server || { fail "server"; return; }
  start_accessible_shell 1
  await_report '"step":"loaded"' 1 "page" || return
  press ctrl+f || fail "key press"
  # A search region is a "form" to AT-SPI.
  within 10 has_element form "Find in page" || fail "the find bar is not a named search region"
  [ "$(focused | cut -f2)" = "Find in page" ] || fail "the focus is on \"$(focused)\", not the entry"
  press Tab || fail "key press"
  ring_screenshot "$artifacts/a11y-find-bar-focus.png" || fail "screenshot"
  [ "$(focused)" = $'push button\tClose' ] || fail "Tab went to \"$(focused)\", not Close"
  atspi dump >"$artifacts/a11y-find-bar-tree.txt"
  press Return || fail "key press"
  within 10 lacks_element form "Find in page" || fail "Close did not close the find bar"
  stop_shell
  devserver_stop
  current=a11y_find_bar
}

all_cases=(offline_then_recovers server_error_page tls_error_has_no_bypass web_process_crash
  downloads window_state_and_shortcuts find_in_page)
if on_wayland; then
  echo "run_client_e2e: maximized_state skipped: the Wayland session's compositor cannot maximise"
else
  all_cases+=(maximized_state)
fi
# The faults of a user's day, run as their own test.
fault_cases=(hung_page_recovers hung_page_reload network_process_crash full_disk_download)
# What assistive technology reads, run as their own test too.
accessibility_cases=(a11y_error_page a11y_not_responding a11y_crash_page a11y_find_bar a11y_dialogs)
selected=("${rest[@]}")
[ "${selected[*]:-}" = faults ] && selected=("${fault_cases[@]}")
# "accessibility" alone runs them all; followed by names, only those.
if [ "${selected[0]:-}" = accessibility ]; then
  selected=("${selected[@]:1}")
  [ ${#selected[@]} -gt 0 ] || selected=("${accessibility_cases[@]}")
fi
[ ${#selected[@]} -gt 0 ] || selected=("${all_cases[@]}")
for name in "${selected[@]}"; do
  current="$name"
  mark
  echo "---- case $name"
  before=$failures
  "case_$name"
  # What the window showed when the case failed, before the shell is stopped.
  [ "$failures" -gt "$before" ] && screenshot "$artifacts/client-$name-failed.png"
  stop_shell
  devserver_stop
  stop_wm
  if [ "$failures" -gt "$before" ]; then
    echo "== page reports"
    tail -n 10 "$report"
    for log in "$work"/shell-*.log "$work"/server-*.log; do
      [ -e "$log" ] && { echo "== $log"; tail -n 40 "$log"; }
    done
  fi
  rm -f "$work"/shell-*.log "$work"/server-*.log
done

if [ "$failures" -gt 0 ]; then
  echo "run_client_e2e: $failures failure(s)"
  exit 1
fi
echo "run_client_e2e: all cases passed; screenshots in $artifacts"
