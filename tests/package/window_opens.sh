#!/usr/bin/env bash
# Inside a private desktop session: starts SHELL and waits for the main window, which must
# carry ID as its window class, while ID is owned on the session bus, and must have found its
# web-process module. Fails after 60 s.
#   window_opens.sh SHELL ID
set -uo pipefail
shell="$1"
id="$2"

log=$(mktemp "${TMPDIR:-/tmp}/zorvi-shell-XXXXXX.log")
"$shell" >"$log" 2>&1 &
pid=$!
trap 'kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; rm -f "$log"' EXIT

for _ in $(seq 1 600); do
  windows=$(xwininfo -root -tree 2>/dev/null)
  if grep -q "\"Zorvi\": (\"[^\"]*\" \"$id\")" <<<"$windows"; then
    owned=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner "$id")
    if [ "$owned" = "(true,)" ]; then
      # The module that hands large bodies to pages travels with the executable.
      if grep -q "no web-process module" "$log"; then
        echo "the shell did not find its web-process module:" >&2
        cat "$log" >&2
        exit 1
      fi
      echo "window of class $id open, $id owned on the session bus"
      exit 0
    fi
  fi
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "the shell exited before its window opened:" >&2
    cat "$log" >&2
    exit 1
  fi
  sleep 0.1
done
echo "no window of class $id within 60 s; windows:" >&2
xwininfo -root -tree >&2
cat "$log" >&2
exit 1
