# Sourced by windowed test drivers: starts the development server, waits for its ready line and
# stops it when the sourcing script exits.
#
#   source devserver.sh
#   devserver_start BINARY LOGFILE [server args...]   # stdout and stderr go to LOGFILE
#   devserver_stop                                    # also runs at exit, unless the
#                                                     # caller has an EXIT trap of its own
#                                                     # (which should then call it)
#   stop_process PID [TRIES]                          # TERM, wait, then KILL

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

# Asks a child process to stop, gives it TRIES * 50 ms, then kills it, and reaps it.
stop_process() {
  local pid="$1" tries="${2:-300}" _
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 1 "$tries"); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}

devserver_stop() {
  [ -n "$devserver_pid" ] || return 0
  stop_process "$devserver_pid"
  devserver_pid=""
}
