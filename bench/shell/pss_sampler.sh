#!/usr/bin/env bash
# Samples the total PSS of the given processes every INTERVAL milliseconds until it is killed,
# one line each: "<epoch ms> <KiB>". One awk per sample reads the files whole: the kernel
# walks a process's whole memory map for every read of smaps_rollup from its start, and the
# shell's own line reads go back to the start after each line.
#
#   pss_sampler.sh INTERVAL_MS OUTPUT PID...
set -u
interval_ms="$1" output="$2"
shift 2
files=()
for pid in "$@"; do files+=("/proc/$pid/smaps_rollup"); done
delay=$(printf '%d.%03d' $((interval_ms / 1000)) $((interval_ms % 1000)))
exec {never}<> <(:)
exec >"$output"
while :; do
  now=${EPOCHREALTIME/./}
  sum=$(awk '/^Pss:/ {s += $2} END {print s + 0}' "${files[@]}" 2>/dev/null)
  echo "$((now / 1000)) $sum"
  read -r -t "$delay" -u "$never" _
done
