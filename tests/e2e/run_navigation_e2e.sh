#!/usr/bin/env bash
# End-to-end test of where the development shell's main window may go, run inside
# run-windowed.sh (fresh display, home and data folders). The app page (navigation_page.html)
# holds a frame from the development server's foreign origin. Four launches: the frame sends the
# window to its own site without any user action (cancelled; then the page's own navigation
# through an API-origin redirect reaches another site), a person clicks the frame's link that
# targets the window (cancelled, opened in the system browser), and a person clicks such a link
# to a site that is down (the same, and no error page that tries it again once it is up), and
# the window is sent to a scheme no page shows, by the frame's link and by the page itself (the
# app page stays: no error page, no reload).
#
#   run_navigation_e2e.sh --shell BIN --devserver BIN --support DIR --api ORIGIN
set -uo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
read_options run_navigation_e2e "shell devserver support api" "$@"
# The foreign origin on the app's own host is the same site: WebKit itself lets such a frame
# navigate the window. Under its other name it is another site.
foreign="https://127.0.0.1:47803"
cross_site="https://localhost:47803"
# Nothing listens here until the third launch starts a second server.
down="https://127.0.0.1:47813"

work="$HOME/navigation-e2e"
site="$work/site"
mkdir -p "$site"
cp "$here/navigation_page.html" "$site/index.html"
report="$work/report.log"
: >"$report"

# A stand-in for the system browser records each URL the shell hands to the desktop.
opened="$work/opened-urls.log"
: >"$opened"
register_recording_browser "$opened"

source "$support/devserver.sh"
devserver_start "$devserver" "$work/server.log" --static "$site" --report "$report" || exit 1

trap finish EXIT

reported() { grep -qF "\"phase\":\"$1\",\"step\":\"$2\"" "$report"; }
report_detail() { grep -F "\"phase\":\"$1\",\"step\":\"$2\"" "$report" | head -n1 | sed 's/.*"detail":"\([^"]*\)".*/\1/'; }
shell_logged() { grep -qF -- "$2" "$work/shell-$1.log"; }
cancel_line="[casement] top navigation of window \`main\` to $foreign cancelled"

launch() {
  local phase="$1"
  rm -f "$site/go.txt" "$site/go2.txt"
  printf '{"phase": "%s", "api": "%s", "foreign": "%s", "crossSite": "%s", "down": "%s"}\n' "$phase" \
    "$api" "$foreign" "$cross_site" "$down" >"$site/phase.json"
  "$shell" >"$work/shell-$phase.log" 2>&1 &
  shell_pid=$!
  wait_until "the app page ($phase)" reported "$phase" loaded
}

# 1. The frame sends the window away without any user action; the page's own navigation to the
#    API origin may then go on to another site.
if launch frame; then
  if wait_until "the cancelled top navigation" shell_logged frame "$cancel_line"; then
    touch "$site/go.txt"
    wait_until "the page after the cancelled navigation" reported frame stayed
    [ "$(report_detail frame stayed)" = "https://127.0.0.1:47801/" ] ||
      fail "the main window left the app: $(report_detail frame stayed)"
    wait_until "the foreign page at the end of the API chain" reported frame landed
    [ "$(report_detail frame landed)" = true ] || fail "the chain's page is not the top page"
  fi
  reported frame phished && fail "the frame's foreign page showed in the main window"
  [ -s "$opened" ] && fail "a navigation nobody started reached the system browser: $(cat "$opened")"
fi
stop_shell
cat "$work/shell-frame.log"

# 2. A person clicks the frame's link to its own site: it opens in the system browser.
if launch click && wait_until "the frame" reported click framed; then
  window=$(xdotool search --name '^Zorvi$' | head -n1)
  xdotool mousemove --window "$window" 300 300 click 1 || fail "the click"
  if wait_until "the link in the system browser" test -s "$opened"; then
    grep -qF "$foreign/__diag/text?" "$opened" || fail "the system browser got $(cat "$opened")"
    touch "$site/go.txt"
    wait_until "the page after the click" reported click stayed
    [ "$(report_detail click stayed)" = "https://127.0.0.1:47801/" ] ||
      fail "the main window left the app: $(report_detail click stayed)"
  fi
  shell_logged click "$cancel_line" || fail "the click's navigation was not cancelled"
  reported click followed && fail "the clicked foreign page showed in the main window"
fi
stop_shell
cat "$work/shell-click.log"

# 3. A person clicks the frame's link to a site that is down. The window never shows that
#    failure as its own, so no retry loads the site once it is up.
: >"$opened"
second_server=""
if launch down && wait_until "the frame" reported down framed; then
  window=$(xdotool search --name '^Zorvi$' | head -n1)
  xdotool mousemove --window "$window" 300 300 click 1 || fail "the click"
  if wait_until "the link to the site that is down in the system browser" test -s "$opened"; then
    grep -qF "$down/__diag/text?" "$opened" || fail "the system browser got $(cat "$opened")"
  fi
  "$devserver" --app-port 47811 --api-port 47812 --foreign-port 47813 --static "$site" \
    >"$work/second-server.log" 2>&1 &
  second_server=$!
  wait_until "the site that was down" grep -q '^\[devserver\] ready$' "$work/second-server.log"
  touch "$site/go.txt"
  if wait_until "the page after the click" reported down stayed; then
    [ "$(report_detail down stayed)" = "https://127.0.0.1:47801/" ] ||
      fail "the main window left the app: $(report_detail down stayed)"
  fi
  shell_logged down "cannot load" && fail "the failed foreign page was taken for the window's own"
  reported down followed && fail "the foreign page showed in the main window"
fi
stop_shell
[ -n "$second_server" ] && stop_process "$second_server"
cat "$work/shell-down.log"

# 4. The window is sent to a scheme no page shows: first by a person's click on the frame's
#    link, then by the page itself. Either is dropped and the app page stays as it is.
dropped_line="[casement] window \`main\` cannot show a ssh: URL; the page stays"
refused_count() { grep -cF -- "$dropped_line" "$work/shell-scheme.log"; }
refused_twice() { [ "$(refused_count)" -ge 2 ]; }
: >"$opened"
if launch scheme && wait_until "the frame" reported scheme framed; then
  window=$(xdotool search --name '^Zorvi$' | head -n1)
  xdotool mousemove --window "$window" 300 300 click 1 || fail "the click"
  if wait_until "the clicked ssh: link dropped" shell_logged scheme "$dropped_line"; then
    touch "$site/go.txt"
    wait_until "the page after the click" reported scheme stayed
    if wait_until "the page's own ssh: navigation dropped" refused_twice; then
      touch "$site/go2.txt"
      wait_until "the page after its own navigation" reported scheme stayed-again
    fi
  fi
  [ "$(grep -cF '"phase":"scheme","step":"loaded"' "$report")" = 1 ] || fail "the app page was loaded again"
  shell_logged scheme "cannot load" && fail "an ssh: link was shown as a load failure"
  [ -s "$opened" ] && fail "an ssh: link reached the system opener: $(cat "$opened")"
fi
stop_shell
cat "$work/shell-scheme.log"

devserver_stop
sed 's/^/report: /' "$report"
if [ "$failures" -gt 0 ]; then
  echo "---- server output ----"
  cat "$work/server.log"
  echo "run_navigation_e2e: $failures failure(s)"
  exit 1
fi
echo "run_navigation_e2e: passed"
