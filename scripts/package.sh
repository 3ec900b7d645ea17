#!/usr/bin/env bash
# Makes the Debian packages in build/package (quenvarox-cli without Qt, quenvarox the window)
# and checks them with lintian; install them with
#   sudo apt install ./build/package/quenvarox-cli_*.deb ./build/package/quenvarox_*.deb
# With --cli only the command line's package is made (no Qt needed).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
lists=("$root/scripts/packages-build.txt" "$root/scripts/packages-package.txt")
app=ON
if [ "${1:-}" = --cli ]; then
  app=OFF
else
  lists+=("$root/scripts/packages-window.txt")
fi
"$root/scripts/setup.sh" "${lists[@]}"
build=$root/build/package
# Built for /usr, where the packages put it: the programs know their installed folder.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF -DQVX_APP=$app \
  -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j "$(nproc)"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
# Errors fail the check; warnings and notes are shown.
lintian --fail-on error "$build"/*.deb
ls "$build"/*.deb
