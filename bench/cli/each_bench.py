#!/usr/bin/python3
"""--each bench: 64 accounts checked with one quenvarox-cli run against a loopback SMTP server
that delays its greeting by 200 ms, against the bound 1.5 x (64 / jobs) x one account's time.

  /usr/bin/python3 bench/cli/each_bench.py --cli build/release/cli/quenvarox-cli [--jobs 8]

The server runs in this script (asyncio, 127.0.0.1, a free port): 220 after the delay, 250 to
EHLO, 221 to QUIT. Each check is a probe up to EHLO (--stop-after ehlo), so only the session
is measured. One account's time is the median of --runs single runs.
"""

import argparse
import asyncio
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

GREETING_DELAY_S = 0.2
ACCOUNTS = 64


async def session(reader, writer):
    try:
        await asyncio.sleep(GREETING_DELAY_S)
        writer.write(b"220 bench.test ESMTP\r\n")
        await writer.drain()
        while True:
            line = await reader.readline()
            if not line:
                break
            verb = line.strip().upper()
            if verb.startswith(b"EHLO") or verb.startswith(b"HELO"):
                writer.write(b"250-bench.test\r\n250 8BITMIME\r\n")
            elif verb == b"QUIT":
                writer.write(b"221 bye\r\n")
                await writer.drain()
                break
            else:
                writer.write(b"250 ok\r\n")
            await writer.drain()
    except (ConnectionError, asyncio.IncompleteReadError):
        pass
    finally:
        writer.close()


def start_server():
    loop = asyncio.new_event_loop()
    ready = threading.Event()
    port = []

    def run():
        asyncio.set_event_loop(loop)
        server = loop.run_until_complete(asyncio.start_server(session, "127.0.0.1", 0, backlog=256))
        port.append(server.sockets[0].getsockname()[1])
        ready.set()
        loop.run_forever()

    threading.Thread(target=run, daemon=True).start()
    if not ready.wait(10):
        sys.exit("the bench server did not start")
    return port[0]


def write_settings(folder, port, n):
    paths = []
    for i in range(n):
        path = os.path.join(folder, "account%02d.txt" % i)
        # Host, port, user, password (none), from, to, cc, bcc, subject, body, STARTTLS, TLS.
        with open(path, "w", encoding="utf-8") as f:
            f.write("127.0.0.1\n%d\n\n\nfrom%d@bench.test\nto@bench.test\n\n\nbench\nbody\n0\n0\n"
                    % (port, i))
        paths.append(path)
    return paths


def timed(args):
    start = time.monotonic()
    done = subprocess.run(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
    elapsed = time.monotonic() - start
    if done.returncode != 0:
        sys.exit("quenvarox-cli failed (%d): %s" % (done.returncode, done.stderr.decode()[-2000:]))
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--jobs", type=int, default=min(os.cpu_count() or 1, 8))
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    port = start_server()
    with tempfile.TemporaryDirectory(prefix="qvx-each-bench-") as folder:
        env_files = write_settings(folder, port, ACCOUNTS)
        probe = ["--stop-after", "ehlo", "--timeout", "10000"]
        single = statistics.median(
            timed([args.cli, "--settings", env_files[0]] + probe) for _ in range(args.runs))
        each = statistics.median(
            timed([args.cli, "--jobs", str(args.jobs)] + probe + ["--each"] + env_files)
            for _ in range(max(1, args.runs // 2)))
    bound = 1.5 * (ACCOUNTS / args.jobs) * single
    print("one account:            %.3f s (median of %d)" % (single, args.runs))
    print("--each %d, --jobs %d:    %.3f s" % (ACCOUNTS, args.jobs, each))
    print("bound 1.5 x (%d / %d) x one account: %.3f s" % (ACCOUNTS, args.jobs, bound))
    print("figure: %.2f of the bound -> %s" % (each / bound, "within" if each <= bound else "OVER"))
    return 0 if each <= bound else 1


if __name__ == "__main__":
    sys.exit(main())
