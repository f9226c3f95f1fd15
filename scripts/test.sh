#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test.
#   scripts/test.sh [preset]     preset: dev (default), asan or release
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"

bash scripts/install-deps.sh
extra=()
if [ "${CI:-}" = "true" ]; then extra+=(-DZORVI_WERROR=ON); fi
cmake --preset "$preset" "${extra[@]}"
cmake --build --preset "$preset"
ctest --preset "$preset"
