#!/usr/bin/env bash
# Installs what the project needs, builds the development preset, starts the development server
# and opens the development shell on the demo app. The server stops when the shell exits.
#   scripts/run-demo.sh
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset dev
cmake --build --preset dev

bin=build/dev/bin
for program in zorvi-devserver zorvi-dev; do
  if [ ! -x "$bin/$program" ]; then
    echo "run-demo: $bin/$program was not built" >&2
    exit 1
  fi
done

server_log=$(mktemp "${TMPDIR:-/tmp}/zorvi-devserver-XXXXXX.log")
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap stop_server EXIT

"$bin/zorvi-devserver" >"$server_log" 2>&1 &
server_pid=$!
for _ in $(seq 1 300); do
  grep -q '^\[devserver\] ready$' "$server_log" && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "run-demo: the development server did not start:" >&2
    cat "$server_log" >&2
    exit 1
  fi
  sleep 0.1
done
grep -q '^\[devserver\] ready$' "$server_log" || { echo "run-demo: the development server is not ready" >&2; exit 1; }

credentials=$(sed -n 's/^\[devserver\] demo sign-in: //p' "$server_log")
echo
echo "  Zorvi demo: sign in with  $credentials"
echo "  Development server log:   $server_log"
echo

shell=("$bin/zorvi-dev")
# The shell's single-instance service lives on the session bus; a bare machine may have none.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  shell=(dbus-run-session -- "${shell[@]}")
fi
set +e
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display found, so the shell runs under Xvfb (a virtual screen you cannot see)."
  echo "run-demo: press Ctrl+C to stop."
  xvfb-run -a -s "-screen 0 1920x1400x24 -nolisten tcp" "${shell[@]}"
else
  "${shell[@]}"
fi
exit $?
