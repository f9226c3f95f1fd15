#!/usr/bin/env bash
# HiDPI on Wayland, inside run-windowed.sh --wayland --dbus: the development shell's error page,
# its main window on the demo app and the sign-in window, each at output scale 1, 1.5 and 2
# (changed while the shell runs, as a person moving to another monitor would). At 1.5 and 2
# each window must be drawn at the output's resolution, not drawn at scale 1 and enlarged:
#   - the page sees a devicePixelRatio of 2 (GTK 4.8 draws fractional scales at the next whole
#     one, which the compositor then reduces);
#   - the screenshot has detail finer than a logical pixel: shrinking it to logical pixels and
#     enlarging it again loses clearly more (twice at 2, 1.5 times at 1.5) than the same round
#     trip loses on an enlarged copy of itself, which is what a blurry upscale would look like.
# Then window state at scale 2: a window resized to 700x500 is remembered as 700x500 (logical
# pixels) and reopens at that size.
#
#   run_scaling_e2e.sh --shell BIN --devserver BIN --support DIR --artifacts DIR --api ORIGIN
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_scaling_e2e "shell devserver support artifacts api" "$@"
on_wayland || { echo "run_scaling_e2e: needs the Wayland session of run-windowed.sh --wayland" >&2; exit 2; }

work="$HOME/scaling-e2e"
mkdir -p "$work" "$artifacts"
report="$work/report.log"
password="pw-$(random_hex 8)"
: >"$report"
source "$support/devserver.sh"
trap finish EXIT

set_scale() {
  swaymsg -q output HEADLESS-1 scale "$1" || fail "setting scale $1"
  scale="$1"
}

# How much of the crop is finer than a logical pixel: the RMSE (0..1) between it and its round
# trip through logical resolution.
fine_detail() {
  local image="$1" percent
  percent=$(awk -v s="$scale" 'BEGIN { printf "%.4f", 100 / s }')
  convert "$image" -filter Triangle -resize "$percent%" -resize "$(identify -format '%wx%h!' "$image")" \
    "$work/round-trip.png"
  compare -metric RMSE "$image" "$work/round-trip.png" null: 2>&1 | sed -E 's/.*\((.*)\)/\1/'
}

# Screenshot of the whole output, then the window titled TITLE cut out of it, checked for
# sharpness at scales above 1. NAME names the files.
shoot() {
  local name="$1" title="$2" shot geometry x y w h native blurry
  shot="$artifacts/scale-$scale-$name.png"
  screenshot "$shot" || { fail "screenshot $name at $scale"; return; }
  geometry=$(window_geometry "$title") || { fail "no window '$title' at scale $scale"; return; }
  read -r x y w h <<<"$geometry"
  # Logical to device pixels, and within the output.
  read -r x y w h < <(awk -v s="$scale" -v x="$x" -v y="$y" -v w="$w" -v h="$h" \
    -v W="$(identify -format %w "$shot")" -v H="$(identify -format %h "$shot")" 'BEGIN {
      x *= s; y *= s; w *= s; h *= s
      if (x < 0) { w += x; x = 0 } if (y < 0) { h += y; y = 0 }
      if (x + w > W) w = W - x; if (y + h > H) h = H - y
      printf "%d %d %d %d\n", x, y, w, h }')
  convert "$shot" -crop "${w}x${h}+${x}+${y}" +repage "$work/crop.png"
  [ "$scale" = 1 ] && return
  native=$(fine_detail "$work/crop.png")
  # The same window as a blurry upscale would show it.
  cp "$work/round-trip.png" "$work/blurry.png"
  blurry=$(fine_detail "$work/blurry.png")
  echo "scale $scale $name: detail finer than a logical pixel $native (an upscale: $blurry)"
  # At 1.5 the compositor shrinks GTK's drawing at 2, which softens edges a little; an upscale
  # of a drawing at 1 would lose about as much as its copy.
  awk -v n="$native" -v b="$blurry" -v s="$scale" \
    'BEGIN { exit !(n > (s == 2 ? 2 : 1.5) * b && n > 0.005) }' ||
    fail "$name at scale $scale looks enlarged, not drawn sharp ($native against $blurry)"
}

# The page's devicePixelRatio in its latest "loaded" report.
last_dpr() { grep '"step":"loaded"' "$report" | tail -n1 | sed -nE 's/.*"dpr":([0-9.]+).*/\1/p'; }
reports_of() { grep -c "\"step\":\"$1\"" "$report"; }

client_driver() {
  { printf 'window.__ZORVI_E2E__ = {case: "%s", password: "%s", api: "%s"};\n' "$1" "$password" "$api"
    cat "$here/until.js" "$here/client_driver.js"; } >"$work/driver.js"
}
shell_says() { grep -qF -- "$1" "$shell_log"; }

# 1. The error page: the server is not up yet.
set_scale 1
client_driver state
shell_log="$work/shell-1.log"
"$shell" >"$shell_log" 2>&1 &
shell_pid=$!
wait_until "the error page" shell_says "[casement] the error page is shown" || exit 1
for s in 1 1.5 2; do
  set_scale "$s"
  shoot error-page Zorvi
done

# 2. The main window on the app once the server is up (the error page retries by itself).
set_scale 1
devserver_start "$devserver" "$work/server.log" --demo-password "$password" \
  --report "$report" --e2e-driver "$work/driver.js" || exit 1
has_reports() { [ "$(reports_of "$1")" -ge "$2" ]; }
wait_until "the app page" has_reports loaded 1 || exit 1
for s in 1 1.5 2; do
  set_scale "$s"
  shoot main-window Zorvi
  if [ "$s" != 1 ]; then
    # A reload, for a report of the devicePixelRatio the page now has.
    loaded=$(reports_of loaded)
    press_in Zorvi ctrl+r || fail "key press"
    wait_until "the page reloaded at scale $s" has_reports loaded $((loaded + 1))
    [ "$(last_dpr)" = 2 ] || fail "the page draws at devicePixelRatio $(last_dpr) at scale $s"
  fi
done

# 3. The sign-in window, opened by the page's "Continue with Google".
set_scale 1
{ printf 'window.__ZORVI_E2E__ = {phase: "allow"};\n'
  cat "$here/until.js" "$here/sign_in_driver.js"; } >"$work/driver.js"
press_in Zorvi ctrl+r || fail "key press"
sign_in_open() { [ -n "$(window_list_titled "Continue with Google")" ]; }
wait_until "the sign-in window" sign_in_open || exit 1
for s in 1 1.5 2; do
  set_scale "$s"
  shoot sign-in-window "Continue with Google"
done
stop_shell

# 4. Window state at scale 2 is kept in logical pixels.
client_driver state
find "$HOME" -name window-state-main.json -delete
shell_log="$work/shell-2.log"
"$shell" >"$shell_log" 2>&1 &
shell_pid=$!
loaded_before=$(reports_of loaded)
wait_until "the app page at scale 2" has_reports loaded $((loaded_before + 1)) || exit 1
resize_window Zorvi 700 500 || fail "resize"
wait_until "the resized page" grep -qE '"step":"resized".*"dpr":2,"width":700,' "$report"
press_in Zorvi ctrl+q || fail "key press"
poll 60 --while-shell-runs false
wait "$shell_pid" 2>/dev/null
shell_pid=""
state=$(find "$HOME" -name window-state-main.json -print -quit)
echo "window state: $(cat "$state" 2>/dev/null)"
grep -qE '"width":700[,}]' "$state" 2>/dev/null || fail "the width was not kept as 700 logical pixels"
"$shell" >"$work/shell-3.log" 2>&1 &
shell_pid=$!
wait_until "the app page after the relaunch" has_reports loaded $((loaded_before + 2)) || exit 1
geometry=$(window_geometry Zorvi)
echo "reopened at scale 2: $geometry (logical)"
[ "$(cut -d' ' -f3 <<<"$geometry")" = 700 ] || fail "reopened $geometry, not 700 wide"
grep '"step":"loaded"' "$report" | tail -n1 | grep -qE '"dpr":2,"width":700,' ||
  fail "the page after the relaunch: $(grep '"step":"loaded"' "$report" | tail -n1)"
stop_shell
devserver_stop

if [ "$failures" -gt 0 ]; then
  for log in "$work"/shell-*.log; do echo "== $log"; tail -n 30 "$log"; done
  echo "run_scaling_e2e: $failures failure(s)"
  exit 1
fi
echo "run_scaling_e2e: sharp at every scale; screenshots in $artifacts"
