#!/usr/bin/python3
"""End-to-end bench: the test mail with a 20 MiB attachment, composed and delivered by
SendTestMail (driver e2e_send), beside curl --upload-file of the same composed message, both to
Postfix's smtp-sink on a loopback port. Runs alternate; medians of --runs each.

  /usr/bin/python3 bench/compose/e2e_bench.py --driver <build>/bench/compose/e2e_send

Needs the packages of scripts/packages-bench.txt (bash scripts/setup.sh scripts/packages-bench.txt).
smtp-sink is run directly as a child of this script and ended by its PID; no mail system starts.
"""

import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SINK = '/usr/sbin/smtp-sink'


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, deadline_s=10.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1.0) as s:
                s.recv(512)  # the greeting
                s.sendall(b'QUIT\r\n')
                return True
        except OSError:
            time.sleep(0.05)
    return False


def timed(argv, timeout_s=120):
    """Wall seconds and peak RSS (KiB) of one child run."""
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, status, usage = os.wait4(proc.pid, 0)
    except BaseException:
        proc.kill()
        raise
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors='replace')
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit('%s failed (%d): %s' % (argv[0], proc.returncode, err))
    return wall, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--driver', required=True, help='path of the e2e_send program')
    ap.add_argument('--runs', type=int, default=9)
    ap.add_argument('--mib', type=int, default=20)
    args = ap.parse_args()
    if args.runs < 7:
        sys.exit('--runs must be at least 7')
    for tool in (SINK, shutil.which('curl')):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit('missing %s: bash scripts/setup.sh scripts/packages-bench.txt' % tool)

    work = tempfile.mkdtemp(prefix='qvx-e2e-')
    sink = None
    try:
        attachment = os.path.join(work, 'Setting.txt')
        rnd = random.Random(7)
        with open(attachment, 'wb') as f:
            f.write(rnd.randbytes(args.mib << 20))
        message = os.path.join(work, 'message.eml')
        subprocess.run([args.driver, 'dump', attachment, message], check=True)

        port = free_port()
        sink_argv = [SINK]
        if os.geteuid() == 0:
            sink_argv += ['-u', 'nobody']
        sink_argv += ['127.0.0.1:%d' % port, '64']
        sink = subprocess.Popen(sink_argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if not wait_listening(port):
            sys.exit('smtp-sink did not start: ' + sink.stderr.read1().decode(errors='replace'))

        ours_cmd = [args.driver, 'send', str(port), attachment]
        curl_cmd = ['curl', '-sS', '--url', 'smtp://127.0.0.1:%d' % port,
                    '--mail-from', 'tester@example.org', '--mail-rcpt', 'rcpt@example.org',
                    '--upload-file', message]
        ours, curl = [], []
        timed(ours_cmd), timed(curl_cmd)  # warm the page cache and the sink
        for i in range(args.runs):
            pair = [(ours, ours_cmd), (curl, curl_cmd)]
            if i % 2:
                pair.reverse()
            for sink_list, cmd in pair:
                sink_list.append(timed(cmd))

        def med(values, k):
            return statistics.median(v[k] for v in values)

        size = args.mib << 20
        ours_t, curl_t = med(ours, 0), med(curl, 0)
        ours_rss, curl_rss = med(ours, 1) * 1024, med(curl, 1) * 1024
        print('attachment %d MiB, message %.1f MiB, %d runs each (alternating)'
              % (args.mib, os.path.getsize(message) / 2**20, args.runs))
        print('ours (compose + deliver): median %.3f s, peak RSS %.1f MiB (%.2f x attachment)'
              % (ours_t, ours_rss / 2**20, ours_rss / size))
        print('curl --upload-file:       median %.3f s, peak RSS %.1f MiB (%.2f x attachment)'
              % (curl_t, curl_rss / 2**20, curl_rss / size))
        print('wall-time ratio ours/curl: %.2f (goal <= 1.5, stretch 1.2)' % (ours_t / curl_t))
    finally:
        if sink is not None:
            sink.terminate()
            try:
                sink.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sink.kill()
                sink.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
