# Sourced by windowed test drivers: starts the development server, waits for its ready line and
# stops it when the sourcing script exits.
#
#   source devserver.sh
#   devserver_start BINARY LOGFILE [server args...]   # stdout and stderr go to LOGFILE
#   devserver_stop                                    # also runs at exit, unless the
#                                                     # caller has an EXIT trap of its own
#                                                     # (which should then call it)

devserver_pid=""

devserver_start() {
  local binary="$1" log="$2"
  shift 2
  "$binary" "$@" >"$log" 2>&1 &
  devserver_pid=$!
  [ -n "$(trap -p EXIT)" ] || trap devserver_stop EXIT
  local _
  for _ in $(seq 1 600); do
    if grep -q '^\[devserver\] ready$' "$log" 2>/dev/null; then return 0; fi
    if ! kill -0 "$devserver_pid" 2>/dev/null; then break; fi
    sleep 0.05
  done
  echo "devserver: did not become ready; its output:" >&2
  cat "$log" >&2
  devserver_stop
  return 1
}

devserver_stop() {
  [ -n "$devserver_pid" ] || return 0
  kill -TERM "$devserver_pid" 2>/dev/null
  local _
  for _ in $(seq 1 300); do
    kill -0 "$devserver_pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$devserver_pid" 2>/dev/null
  wait "$devserver_pid" 2>/dev/null
  devserver_pid=""
}
