#!/usr/bin/env bash
# Set up and run: installs what building and running the window need (packages-build.txt and
# packages-window.txt), builds the release configuration and starts the window.
#   ./scripts/run.sh --cli [OPTION]...   the command line alone (no Qt; QVX_APP=OFF, in
#                                        build/cli), started with the options given
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${1:-}" = --cli ]; then
  shift
  "$root/scripts/setup.sh" "$root/scripts/packages-build.txt"
  build=$root/build/cli
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF -DQVX_APP=OFF
  cmake --build "$build" -j "$(nproc)"
  exec "$build/cli/quenvarox-cli" "$@"
fi
# Qt would build, start and then abort: said before anything is installed.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "run: there is no display here (neither DISPLAY nor WAYLAND_DISPLAY is set), so the" \
    "window cannot open." >&2
  echo "run: the command line needs none: ./scripts/run.sh --cli --help" >&2
  exit 1
fi
"$root/scripts/setup.sh" "$root/scripts/packages-build.txt" "$root/scripts/packages-window.txt"
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
if [ ! -x "$build/app/quenvarox" ]; then
  echo "run: $build/app/quenvarox was not built (is Qt 6 Widgets installed?)" >&2
  exit 1
fi
exec "$build/app/quenvarox" "$@"
