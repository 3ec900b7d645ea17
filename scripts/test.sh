#!/usr/bin/env bash
# Set up and test: installs what is missing, builds the test configuration (warnings as errors,
# AddressSanitizer + UndefinedBehaviorSanitizer) and runs the whole suite.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
# The tree keeps the project's clang-format style; tools/format.sh rewrites what differs.
"$root/tools/format.sh" --check
build=$root/build/test
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DQVX_TESTS=ON -DQVX_WERROR=ON -DQVX_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export QT_QPA_PLATFORM=offscreen
# Each fuzz target for a few seconds in a clang build of its own; ctest's summary stays last.
"$root/tools/fuzz.sh" 3
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
