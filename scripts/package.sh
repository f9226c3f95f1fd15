#!/usr/bin/env bash
# Builds the release shell and its packages: zorvi_<version>_<arch>.deb and the relocatable
# zorvi-<version>-linux-<machine>.tar.gz, in build/package/packages. The release preset's
# settings, in a folder of its own without tests or benchmarks; extra arguments go to the
# configure step (for example -DZORVI_APP_BASE_URL=https://app.zorvi.com).
#   scripts/package.sh [-DNAME=VALUE...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/package

bash scripts/install-deps.sh
extra=()
if [ "${CI:-}" = "true" ]; then extra+=(-DZORVI_WERROR=ON); fi
cmake --preset release -B "$build" -DZORVI_BUILD_TESTS=OFF -DZORVI_BUILD_BENCHMARKS=OFF \
  "${extra[@]}" "$@"
cmake --build "$build"
rm -rf "$build/packages"
(cd "$build" && cpack)
ls -1 "$build"/packages/*.deb "$build"/packages/*.tar.gz
