#!/usr/bin/env bash
# Stands in for the user's web browser in the end-to-end test of the system-browser build. It is
# registered as the test home's https handler, so the shell launches it through the desktop
# with the start URL. Like a browser it follows the redirects, and on the identity provider's
# consent page it "presses" Continue as Demo User by requesting what that form submits; the
# flow ends in a redirect to a zorvi:// link, which it hands to the desktop with `gio open`, as
# a browser does with a link of a scheme it does not handle itself. It writes the steps it takes
# to the log, never a query (the last link carries the token).
#
#   stand_in_browser.sh --ca PEM --log FILE URL
set -uo pipefail

ca="" log=""
while [ $# -gt 1 ]; do
  case "$1" in
    --ca) ca="$2"; shift 2 ;;
    --log) log="$2"; shift 2 ;;
    *) break ;;
  esac
done
[ $# -eq 1 ] && [ -n "$ca" ] && [ -n "$log" ] || {
  echo "usage: stand_in_browser.sh --ca PEM --log FILE URL" >&2
  exit 2
}
exec >>"$log" 2>&1
url="$1"
page=$(mktemp)
trap 'rm -f "$page"' EXIT

without_query() { printf '%s' "${1%%\?*}"; }
echo "stand-in browser: opened $(without_query "$url")"
for _ in $(seq 1 10); do
  # No -L: each hop is looked at, and curl cannot follow to zorvi: anyway.
  result=$(curl -sS --cacert "$ca" -o "$page" -w '%{http_code} %{redirect_url}' "$url") || {
    echo "stand-in browser: request failed"
    exit 1
  }
  status=${result%% *}
  next=${result#* }
  echo "stand-in browser: GET $(without_query "$url") -> $status"
  case "$next" in
    zorvi:*)
      echo "stand-in browser: handing $(without_query "$next") to the desktop"
      # gio names the link when it fails: keep that out of the log.
      if ! gio open "$next" >/dev/null 2>&1; then
        echo "stand-in browser: gio open failed"
        exit 1
      fi
      exit 0
      ;;
    https://*)
      url="$next"
      continue
      ;;
  esac
  [ "$status" = 200 ] || { echo "stand-in browser: unexpected status $status"; exit 1; }
  # A page: the consent form of the identity provider.
  action=$(sed -n 's/.*<form method="get" action="\([^"]*\)".*/\1/p' "$page")
  state=$(sed -n 's/.*name="state" value="\([A-Za-z0-9]*\)".*/\1/p' "$page")
  if [ -z "$action" ] || [ -z "$state" ]; then
    echo "stand-in browser: no consent form on $(without_query "$url")"
    exit 1
  fi
  origin=$(printf '%s' "$url" | sed -E 's#^(https://[^/]+).*#\1#')
  echo "stand-in browser: pressing Continue as Demo User"
  url="$origin$action?state=$state&choice=allow"
done
echo "stand-in browser: too many steps"
exit 1
