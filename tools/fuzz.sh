#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (their own copies of the libraries, in a build folder
# of their own) and runs each one on a copy of its seed corpus from tests/data/fuzz/<name>/ for
# the given number of seconds (default 3). Exits non-zero as soon as a target crashes, leaks,
# hangs past its time-out or breaks one of its checks; the input that did it is kept as
# <build>/artifacts/<name>-crash-... (add it to the seed corpus once the fault is mended).
#
#   tools/fuzz.sh [seconds-per-target]
#   QVX_FUZZ_BUILD   build folder (default build/fuzz)
#   QVX_FUZZ_ONLY    space-separated target names to run (default: all)
#   QVX_FUZZ_FORK    run each target in this many parallel worker processes (libFuzzer -fork)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-3}
build=${QVX_FUZZ_BUILD:-$root/build/fuzz}
seeds=$root/tests/data/fuzz

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQVX_FUZZ=ON -DQVX_TESTS=OFF -DQVX_APP=OFF -DQVX_BENCH=OFF >/dev/null
cmake --build "$build" --target qvx_fuzz -j "$(nproc)"

work=$(mktemp -d "${TMPDIR:-/tmp}/qvx-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

names=${QVX_FUZZ_ONLY:-$(ls "$seeds")}
fork=()
if [[ -n ${QVX_FUZZ_FORK:-} ]]; then fork=(-fork="$QVX_FUZZ_FORK" -ignore_crashes=0); fi
status=0
for name in $names; do
  exe=$build/fuzz/fuzz_$name
  [[ -x $exe ]] || { echo "fuzz: no target fuzz_$name for $seeds/$name" >&2; exit 1; }
  # New inputs go to the copy; the committed seeds stay as they are.
  mkdir -p "$work/$name"
  cp "$seeds/$name"/* "$work/$name/"
  log=$work/$name.log
  echo "fuzz: $name for ${seconds}s"
  if ! "$exe" "${fork[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" "$work/$name" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz: $name FAILED (input kept under $build/artifacts/)" >&2
    status=1
    break
  fi
  grep -E '^stat::number_of_executed_units' "$log" | sed "s/^/fuzz: $name /" || true
done
exit $status
