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

echo "== build (RelWithDebInfo)"
"$top/scripts/build.sh" "$top/build"
echo "== tests"
(cd "$top/build" && ctest --output-on-failure -j "$jobs")

echo "== unit tests under ASan+UBSan"
"$top/scripts/build.sh" "$top/build-asan" -DQUORIN_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
(cd "$top/build-asan" && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs" -L unit)

echo "== unit tests under TSan"
"$top/scripts/build.sh" "$top/build-tsan" -DQUORIN_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
(cd "$top/build-tsan" && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --output-on-failure -j "$jobs" -L unit)

if [ -d "$top/tests/fuzz" ]; then
  echo "== fuzz targets (bounded)"
  CC=clang CXX=clang++ "$top/scripts/build.sh" "$top/build-fuzz" -DQUORIN_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug
  (cd "$top/build-fuzz" && ctest --output-on-failure -L fuzz)
fi
echo "== all tests passed"
