#!/usr/bin/env bash
# Set up and run: installs what is missing, builds the release configuration and starts the window.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/app/quenvarox" ]; then
  echo "run: $build/app/quenvarox was not built (is Qt 6 Widgets installed?)" >&2
  exit 1
fi
exec "$build/app/quenvarox" "$@"
