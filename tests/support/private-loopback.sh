#!/usr/bin/env bash
# Runs one command in a network namespace of its own, whose only interface is its own loopback,
# up. The development shell and server, and the runtime's page tests, listen on fixed loopback
# ports: inside such a namespace no other test sees them, so ctest may run those tests side by
# side. Creating the namespace needs root (CAP_SYS_ADMIN); the build only uses this script when
# the configuring user could (cmake/ZorviTest.cmake).
#
#   private-loopback.sh command args...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: private-loopback.sh command args..." >&2; exit 2; }
# unshare and sh exec in turn, so the command keeps this process's id and process group and
# ctest's time-out still reaches it.
exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' private-loopback "$@"
