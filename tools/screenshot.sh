#!/usr/bin/env bash
# Reproduces docs/screenshot.png: the window with sample fields after a successful test run (a
# local aiosmtpd sink takes the mail; the strip shows the success line), on a virtual X display
# (Xvfb), captured with ImageMagick's `import`. Needs xvfb, xauth, x11-utils, xdotool,
# imagemagick and python3-aiosmtpd.
#
#   tools/screenshot.sh [OUTPUT.png]    (default: docs/screenshot.png)
#
# Uses build/release/app/quenvarox (built when missing, or QVX_BIN=/path/to/quenvarox). The
# program runs from a temporary folder with its own Setting.txt and a temporary HOME, so neither
# the user's settings nor their password key are touched.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=$(realpath -m "${1:-$root/docs/screenshot.png}")
bin=${QVX_BIN:-$root/build/release/app/quenvarox}

if [ ! -x "$bin" ]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_TESTS=OFF
  cmake --build "$root/build/release" --target quenvarox
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$bin" "$work/quenvarox"
# A sink on a free loopback port: it accepts the mail and keeps nothing.
port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
/usr/bin/python3 -m aiosmtpd -n -l "127.0.0.1:$port" -c aiosmtpd.handlers.Sink &
sink=$!
trap 'kill "$sink" 2>/dev/null || true; rm -rf "$work"' EXIT
# Twelve lines with CR LF; no login (the sink offers none), so no password and no key.
printf '%s\r\n' localhost "$port" '' '' jana@example.com \
  'petr@example.com; eva@example.com' '' '' Quenvarox 'Hello from Quenvarox' False False \
  >"$work/Setting.txt"

cat >"$work/capture.sh" <<'EOF'
#!/usr/bin/env bash
set -euo pipefail
work=$1 out=$2
"$work/quenvarox" &
pid=$!
id=
for _ in $(seq 1 100); do  # up to 10 s for the window to appear
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"Quenvarox  -  v1.4"/ {print $1; exit}')
  [ -n "$id" ] && break
  sleep 0.1
done
sleep 1  # let it paint
# "Send test mail" (at 8, 378, 97 x 37), then the outcome in the pane and the strip.
if [ -n "$id" ]; then xdotool mousemove --window "$id" 56 396 click 1; fi
sleep 2
status=0
if [ -n "$id" ]; then import -window "$id" "$out" || status=$?; else status=1; fi
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
exit $status
EOF
chmod +x "$work/capture.sh"

mkdir -p "$(dirname "$out")"
HOME=$work XDG_CONFIG_HOME=$work/config QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x600x24 -dpi 96" "$work/capture.sh" "$work" "$out"
echo "wrote $out"
