#!/usr/bin/python3
"""--attach bench: the peak memory of one quenvarox-cli run that attaches a sparse file of 300 MiB,
against the same run without it and with 30 MiB, delivered to a real SMTP server on loopback
(postfix's smtp-sink, which takes and discards the mail).

  /usr/bin/python3 bench/cli/attach_bench.py --cli build/release/cli/quenvarox-cli

The attachment is read while the mail goes out, so the peak memory (the child's maximum
resident set, from wait4) must not grow with the file: the bench fails when the 300 MiB run
peaks more than --slack MiB above the run without an attachment. Needs the bench packages
(bash scripts/setup.sh scripts/packages-bench.txt). smtp-sink is a child of this script and is
ended by its PID.
"""

import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

SINK = '/usr/sbin/smtp-sink'
MIB = 1024 * 1024


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, seconds=10):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def sparse(path, size):
    with open(path, 'wb') as f:
        f.truncate(size)  # holes: no disk blocks, zeros when read
    return path


def run(cli, port, attach):
    """Wall seconds, peak resident MiB and exit status of one run."""
    argv = [cli, '--server', '127.0.0.1:%d' % port, '--from', 'bench@example.test', '--to',
            'sink@example.test', '--quiet', '--timeout', '2m']
    for path in attach:
        argv += ['--attach', path]
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    seconds = time.monotonic() - start
    err = child.stderr.read().decode(errors='replace')
    child.stderr.close()
    return seconds, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status), err


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('--cli', required=True)
    parser.add_argument('--size-mib', type=int, default=300)
    parser.add_argument('--slack', type=float, default=32.0,
                        help='MiB the large run may peak above the run without an attachment')
    args = parser.parse_args()
    if not os.access(SINK, os.X_OK):
        sys.exit('no %s: bash scripts/setup.sh scripts/packages-bench.txt' % SINK)
    with tempfile.TemporaryDirectory(prefix='qvx-attach-bench-') as work:
        port = free_port()
        sink_argv = [SINK]
        if os.geteuid() == 0:
            sink_argv += ['-u', 'nobody']
        sink = subprocess.Popen(sink_argv + ['127.0.0.1:%d' % port, '64'],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if not wait_listening(port):
                sys.exit('smtp-sink did not start')
            cases = [('no attachment', []),
                     ('30 MiB', [sparse(os.path.join(work, 'small.bin'), 30 * MIB)]),
                     ('%d MiB' % args.size_mib,
                      [sparse(os.path.join(work, 'large.bin'), args.size_mib * MIB)])]
            rows = []
            for name, attach in cases:
                seconds, peak, rc, err = run(args.cli, port, attach)
                if rc != 0:
                    sys.exit('%s: exit status %d\n%s' % (name, rc, err))
                rows.append((name, seconds, peak))
                print('%-14s %7.2f s  peak %7.1f MiB' % (name, seconds, peak), flush=True)
        finally:
            sink.terminate()
            try:
                sink.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sink.kill()
                sink.wait()
    growth = rows[-1][2] - rows[0][2]
    print('peak growth for %d MiB: %.1f MiB (bound %.1f MiB)' % (args.size_mib, growth, args.slack))
    return 0 if growth <= args.slack else 1


if __name__ == '__main__':
    sys.exit(main())
