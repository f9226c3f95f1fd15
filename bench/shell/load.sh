# shellcheck shell=bash
# Sourced by the benchmark scripts: tells whether a measurement shared the machine with other
# work. A snapshot holds the machine's CPU time (/proc/stat) and the CPU time of the
# benchmark's own process tree, reaped children included; between two snapshots, the time
# neither idle nor ours is what other processes took.
#
#   load_root=PID                     # the benchmark's own tree (exported to children)
#   a=$(load_snapshot) ... b=$(load_snapshot)
#   load_between "$a" "$b"            # prints "other processes 0.62 cores, steal 0.0%,
#                                     # load average 2.10 on 2 cores"; status 0 when loaded
#
# A measurement ran under load when other processes kept more than half a core busy on
# average, or the hypervisor stole more than a tenth of the time. The load average counts the
# benchmark's own processes too, so it is shown, not judged.

load_cores=$(nproc 2>/dev/null || echo 1)
: "${load_root:=$$}"
export load_root

# Every process under (and including) the root, from one process listing.
load_tree() {
  ps -e -o pid=,ppid= | awk -v root="$load_root" '
    {parent[$1] = $2}
    END {for (pid in parent) {
           p = pid
           while (p != "" && p != root && p != 1 && p != 0) p = parent[p]
           if (p == root) print pid}}'
}

# "<busy> <steal> <total> <ours>" in clock ticks.
load_snapshot() {
  local user nice system idle iowait irq softirq steal _ files=() pid ours
  read -r _ user nice system idle iowait irq softirq steal _ </proc/stat
  for pid in $(load_tree); do files+=("/proc/$pid/stat"); done
  # Fields after the command name: utime, stime, cutime and cstime are the 12th to 15th.
  ours=$(cat "${files[@]}" 2>/dev/null | awk '{sub(/.*\) /, ""); s += $12 + $13 + $14 + $15}
    END {print s + 0}')
  echo "$((user + nice + system + irq + softirq)) $steal \
$((user + nice + system + idle + iowait + irq + softirq + steal)) $ours"
}

load_between() {
  local verdict
  verdict=$(awk -v a="$1" -v b="$2" -v cores="$load_cores" -v avg="$(cut -d' ' -f1 /proc/loadavg)" '
    BEGIN {split(a, x, " "); split(b, y, " "); total = y[3] - x[3]
      if (total <= 0) total = 1
      others = ((y[1] - x[1]) - (y[4] - x[4])) / total * cores
      if (others < 0) others = 0
      steal = (y[2] - x[2]) / total * 100
      printf "%s other processes %.2f cores, steal %.1f%%, load average %s on %d cores\n",
        (others > 0.5 || steal > 10) ? "loaded" : "quiet", others, steal, avg, cores}')
  echo "${verdict#* }"
  [ "${verdict%% *}" = loaded ]
}
