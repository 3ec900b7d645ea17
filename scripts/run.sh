#!/usr/bin/env bash
# Set up and run: installs what is missing, builds the release configuration and starts the window.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/setup.sh"
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
if [ -x "$build/app/quenvarox" ]; then
  exec "$build/app/quenvarox" "$@"
fi
echo "Built in $build (the window program is not part of this tree yet):"
find "$build" -maxdepth 2 \( -name '*.a' -o -type f -perm -u+x \) ! -path '*/CMakeFiles/*' -printf '  %P\n' | sort
