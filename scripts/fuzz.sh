#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build/fuzz) and runs each for the given time.
#   scripts/fuzz.sh [seconds per target, default 600] [target name regex, default all]
# New inputs that add coverage are merged into the corpus in the repository
# (tests/fuzz/corpus/<target>, tests/foundation/url/fuzz/corpus); findings land in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
only="${2:-.}"
clang_cxx="${ZORVI_FUZZ_CXX:-clang++-16}"
clang_cc="${ZORVI_FUZZ_CC:-clang-16}"

bash scripts/install-deps.sh
cmake -S . -B build/fuzz -G Ninja -DZORVI_BUILD_FUZZERS=ON -DZORVI_BUILD_BENCHMARKS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER="$clang_cc" \
  -DCMAKE_CXX_COMPILER="$clang_cxx" >/dev/null

declare -A corpus=([url]=tests/foundation/url/fuzz/corpus)
for dir in tests/fuzz/corpus/*/; do
  name="$(basename "$dir")"
  corpus[$name]="${dir%/}"
done

targets=()
for name in $(printf '%s\n' "${!corpus[@]}" | sort); do
  if [[ "$name" =~ $only ]]; then targets+=("$name"); fi
done
cmake --build build/fuzz --target "${targets[@]/%/_fuzzer}"

summary=()
for name in "${targets[@]}"; do
  work="build/fuzz/work/$name"
  findings="build/fuzz/findings/$name"
  rm -rf "$work" "$findings"
  mkdir -p "$work" "$findings"
  log="build/fuzz/$name.log"
  status=0
  # New inputs go to the scratch folder first; the merge keeps only those that add coverage.
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/bin/"$name"_fuzzer "$work" "${corpus[$name]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
  build/fuzz/bin/"$name"_fuzzer -merge=1 "${corpus[$name]}" "$work" >>"$log" 2>&1 || true
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  found="$(find "$findings" -type f | wc -l)"
  summary+=("$(printf '%-16s %12s runs  %4s corpus  %3s findings  exit %s' "$name" "${runs:-?}" \
    "$(find "${corpus[$name]}" -type f | wc -l)" "$found" "$status")")
done
printf '%s\n' "${summary[@]}"
