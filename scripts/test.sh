#!/usr/bin/env bash
# Builds everything and runs every test; then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer and under ThreadSanitizer,
# and the fuzz targets for a bounded time.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
cd "$top"

"$top/scripts/deps.sh"

jobs="$(nproc)"
export CTEST_OUTPUT_ON_FAILURE=1
summary="$(mktemp)"
trap 'rm -f "$summary"' EXIT

# Runs ctest in a build folder and keeps its count for the closing line.
run_ctest() {
  local dir="$1"; shift
  (cd "$dir" && ctest --output-on-failure "$@") | tee -a "$summary"
}

echo "== build (RelWithDebInfo)"
"$top/scripts/build.sh" "$top/build"
echo "== tests"
run_ctest "$top/build" -j "$jobs"

echo "== unit tests under ASan+UBSan"
"$top/scripts/build.sh" "$top/build-asan" -DQUORIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_ctest "$top/build-asan" -j "$jobs" -L unit

echo "== unit tests under TSan"
"$top/scripts/build.sh" "$top/build-tsan" -DQUORIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest "$top/build-tsan" -j "$jobs" -L unit

if [ -d "$top/tests/fuzz" ]; then
  echo "== fuzz targets (bounded)"
  CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-fuzz" -DQUORIN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
  run_ctest "$top/build-fuzz" -L fuzz
fi
total=$(sed -n 's/.*tests passed, 0 tests failed out of \([0-9]*\).*/\1/p' "$summary" | awk '{s += $1} END {print s + 0}')
echo "== all test runs passed"
echo "${total:-0} passed, 0 failed"
