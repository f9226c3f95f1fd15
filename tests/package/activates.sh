#!/usr/bin/env bash
# Inside a private desktop session: installs SERVICE (the package's D-Bus service file) for the
# session with its Exec pointed at SHELL, as a user who registers the tarball does, and asks
# the bus to activate ID the way a DBusActivatable launcher does. The bus must start the shell,
# whose main window must open with ID as its window class. Fails after 60 s.
#   activates.sh SHELL ID SERVICE
set -uo pipefail
shell="$1"
id="$2"
service="$3"

grep -qx "Name=$id" "$service" || { echo "$service does not name $id" >&2; exit 1; }
grep -q "^Exec=[^ ]* --gapplication-service$" "$service" ||
  { echo "$service does not start the shell as a GApplication service" >&2; exit 1; }
services="$XDG_DATA_HOME/dbus-1/services"
mkdir -p "$services"
sed "s|^Exec=[^ ]*|Exec=$shell|" "$service" >"$services/$id.service"
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ReloadConfig >/dev/null || exit 1

pid=""
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null' EXIT
path="/$(tr . / <<<"$id")"
gdbus call --session --dest "$id" --object-path "$path" \
  --method org.freedesktop.Application.Activate "{}" >/dev/null ||
  { echo "activating $id failed" >&2; exit 1; }
pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID "$id" | tr -dc 0-9)

for _ in $(seq 1 600); do
  if xwininfo -root -tree 2>/dev/null | grep -q "\"Zorvi\": (\"[^\"]*\" \"$id\")"; then
    echo "activated over D-Bus: window of class $id open"
    exit 0
  fi
  sleep 0.1
done
echo "no window of class $id within 60 s after activation; windows:" >&2
xwininfo -root -tree >&2
exit 1
