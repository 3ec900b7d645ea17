#!/usr/bin/python3
"""End-to-end bench: one test run of the real quenvarox-cli (its settings file, of the given
size, is read and attached) beside tools that send the same amount of mail to Postfix's
smtp-sink on a loopback port:

  upload    curl --upload-file of a ready-made message of the same size (the floor for sending)
  curl-F    curl composing the message itself (-F, Base64 attachment)
  smtplib   Python's email + smtplib composing and sending it

The settings file the command line program accepts is at most 1 MiB, so sizes above that run
the driver e2e_send (SendTestMail with the same attachment: the same composition and delivery
without the settings read). Over TLS from the first byte (mode tls), socat terminates TLS in
front of the sink with a certificate made here. smtp-sink cannot do STARTTLS, so mode starttls
sends to starttls_sink.py beside this script instead: aiosmtpd offering STARTTLS with the same
certificate, refusing mail before it and discarding what it gets. aiosmtpd is far slower than
smtp-sink, so its figures compare the tools with each other, not with the other modes. Runs
alternate between the tools; every client is pinned to one CPU with taskset (the sinks and
socat to others) and its CPU time and peak memory are taken from /usr/bin/time -v (the CPU
time shows a client's own cost where a slow server sets the wall time). Prints a table of
medians and ratios to the upload.

  /usr/bin/python3 bench/compose/e2e_bench.py --build <release build dir> [--runs 7]
      [--sizes tiny,1,20,200] [--modes plain,tls,starttls] [--cpus 2,3,4,5]
  /usr/bin/python3 bench/compose/e2e_bench.py --build <release build dir> \
      --recipients 50000,100000 [--compact]     CPU seconds (user, system) and peak memory of
                                                runs with that many recipients instead

Needs the packages of scripts/packages-bench.txt (bash scripts/setup.sh scripts/packages-bench.txt).
smtp-sink, socat and the STARTTLS sink are children of this script and are ended by their PIDs.
"""

import argparse
import os
import random
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

SINK = '/usr/sbin/smtp-sink'
TIME = '/usr/bin/time'
CLI_LIMIT = 1 << 20  # the largest settings file the programs read
SENDER = 'tester@example.org'
RECIPIENT = 'rcpt@example.org'

SMTPLIB = r'''
import smtplib, ssl, sys
from email.message import EmailMessage
port, path, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3]
m = EmailMessage()
m['From'], m['To'], m['Subject'] = sys.argv[4], sys.argv[5], 'Bench'
m.set_content('body')
with open(path, 'rb') as f:
    m.add_attachment(f.read(), maintype='application', subtype='octet-stream',
                     filename='Setting.txt')
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
if mode == 'tls':
    s = smtplib.SMTP_SSL('127.0.0.1', port, context=ctx)
else:
    s = smtplib.SMTP('127.0.0.1', port)
    if mode == 'starttls':
        s.starttls(context=ctx)
s.send_message(m)
s.quit()
'''


def free_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def wait_listening(port, deadline_s=10.0):
    end = time.monotonic() + deadline_s
    while time.monotonic() < end:
        try:
            with socket.create_connection(('127.0.0.1', port), timeout=1.0):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def timed(argv, cpu, timeout_s=600):
    """Wall seconds, peak RSS (bytes), user + system CPU seconds, and user and system seconds
    apart, of one pinned child run.
    The CPU time is this script's children's usage across the run (the program, and time and
    taskset with next to nothing), to the microsecond where time -v gives hundredths."""
    with tempfile.NamedTemporaryFile(prefix='qvx-time-') as report:
        cmd = ['taskset', '-c', str(cpu), TIME, '-v', '-o', report.name] + argv
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        proc = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              timeout=timeout_s)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if proc.returncode != 0:
            sys.exit('%s failed (%d): %s' % (argv[0], proc.returncode,
                                             proc.stderr.decode(errors='replace')[-2000:]))
        text = open(report.name).read()
    rss = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', text).group(1))
    user = after.ru_utime - before.ru_utime
    system = after.ru_stime - before.ru_stime
    return wall, rss * 1024, user + system, user, system


def recipient_fields(n, compact):
    """n distinct addresses, a third each for To, CC and BCC: "<hex>@x", or with compact bare
    base-62 local parts, short enough for 200,000 to fit the settings file's limit."""
    digits = '0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'

    def name(i):
        if not compact:
            return '%x@x' % i
        text = ''
        while True:
            i, d = divmod(i, 62)
            text = digits[d] + text
            if i == 0:
                return text
    return [';'.join(name(i) for i in range(k, n, 3)) for k in range(3)]


def settings_file(path, size, to=RECIPIENT, cc='', bc=''):
    """The twelve lines (host and port come from the command line), then filler lines."""
    head = ''.join(line + '\r\n' for line in
                   ['127.0.0.1', '25', '', '', SENDER, to, cc, bc, 'Bench', 'body',
                    'False', 'False']).encode()
    rnd = random.Random(7)
    body = bytearray(head)
    while len(body) < size:
        # Printable filler with CR LF every 72 bytes, like a text file; no zero byte.
        body += bytes(rnd.randrange(33, 127) for _ in range(70)) + b'\r\n'
    with open(path, 'wb') as f:
        f.write(bytes(body[:max(size, len(head))]))


def start(argv, cpu):
    return subprocess.Popen(['taskset', '-c', str(cpu)] + argv, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def stop(proc):
    if proc is None:
        return
    proc.terminate()
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True, help='release build with -DQVX_BENCH=ON')
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--sizes', default='tiny,1,20,200')
    ap.add_argument('--modes', default='plain,tls,starttls')
    ap.add_argument('--cpus', default='2,3,4,5', help='client, sink, socat, STARTTLS sink')
    ap.add_argument('--recipients', default='',
                    help='instead: CPU seconds of runs with these numbers of recipients '
                         '(a third each in To, CC and BCC), e.g. 25000,50000,100000')
    ap.add_argument('--compact', action='store_true',
                    help='with --recipients: bare base-62 local parts instead of "<hex>@x" '
                         '(200,000 "<hex>@x" addresses do not fit a settings file)')
    args = ap.parse_args()
    cli = os.path.join(args.build, 'cli', 'quenvarox-cli')
    driver = os.path.join(args.build, 'bench', 'compose', 'e2e_send')
    for tool in (SINK, TIME, cli, driver, shutil.which('curl'), shutil.which('socat'),
                 shutil.which('taskset')):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit('missing %s: bash scripts/setup.sh scripts/packages-bench.txt' % tool)
    client_cpu, sink_cpu, socat_cpu, starttls_cpu = (int(c) for c in args.cpus.split(','))
    modes = args.modes.split(',')
    starttls_sink = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'starttls_sink.py')
    if 'starttls' in modes and subprocess.run(['/usr/bin/python3', '-c', 'import aiosmtpd'],
                                              stderr=subprocess.DEVNULL).returncode != 0:
        sys.exit('mode starttls needs aiosmtpd for /usr/bin/python3 (python3-aiosmtpd)')

    work = tempfile.mkdtemp(prefix='qvx-e2e-')
    sink = socat = starttls = None
    rows = []
    try:
        cert, key = os.path.join(work, 'cert.pem'), os.path.join(work, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                        '-subj', '/CN=127.0.0.1', '-keyout', key, '-out', cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        sink_port = free_port()
        sink_argv = [SINK]
        if os.geteuid() == 0:
            sink_argv += ['-u', 'nobody']
        sink = start(sink_argv + ['127.0.0.1:%d' % sink_port, '64'], sink_cpu)
        if not wait_listening(sink_port):
            sys.exit('smtp-sink did not start: ' + sink.stderr.read1().decode(errors='replace'))
        tls_port = free_port()
        socat = start(['socat', 'OPENSSL-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork,cert=%s,key=%s,'
                       'verify=0' % (tls_port, cert, key), 'TCP:127.0.0.1:%d' % sink_port],
                      socat_cpu)
        if not wait_listening(tls_port):
            sys.exit('socat did not start')
        starttls_port = free_port()
        if 'starttls' in modes:
            starttls = start(['/usr/bin/python3', starttls_sink, str(starttls_port), cert, key],
                             starttls_cpu)
            if not wait_listening(starttls_port):
                sys.exit('the STARTTLS sink did not start: ' +
                         starttls.stderr.read1().decode(errors='replace'))

        if args.recipients:
            print('%-10s %8s %8s %8s %8s %10s' % ('recipients', 'CPU s', 'user s', 'sys s',
                                                 'wall s', 'peak MiB'))
            for n in (int(x) for x in args.recipients.split(',')):
                settings = os.path.join(work, 'Setting.txt')
                settings_file(settings, 0, *recipient_fields(n, args.compact))
                if os.path.getsize(settings) > CLI_LIMIT:
                    sys.exit('%d recipients do not fit a settings file: use --compact' % n)
                cmd = [cli, '--settings', settings, '--host', '127.0.0.1', '--port',
                       str(sink_port)]
                runs = [timed(cmd, client_cpu) for _ in range(args.runs)]
                med = [statistics.median(r[k] for r in runs) for k in range(5)]
                print('%-10d %8.3f %8.3f %8.3f %8.3f %10.1f' % (n, med[2], med[3], med[4], med[0],
                                                              med[1] / 2**20))
                sys.stdout.flush()
            return
        for size_name in args.sizes.split(','):
            size = 0 if size_name == 'tiny' else int(size_name) << 20
            settings = os.path.join(work, 'Setting.txt')
            settings_file(settings, size)
            size = os.path.getsize(settings)
            message = os.path.join(work, 'message.eml')
            subprocess.run([driver, 'dump', settings, message], check=True)
            for mode in modes:
                port = {'plain': sink_port, 'tls': tls_port, 'starttls': starttls_port}[mode]
                if size <= CLI_LIMIT:
                    ours_name = 'quenvarox-cli'
                    ours = [cli, '--settings', settings, '--host', '127.0.0.1',
                            '--port', str(port)] + {'plain': [], 'tls': ['--tls', '--insecure'],
                                                    'starttls': ['--starttls', '--insecure']}[mode]
                else:
                    ours_name = 'e2e_send'
                    ours = [driver, 'send', str(port), settings] + ([mode] if mode != 'plain'
                                                                    else [])
                url = ('smtps' if mode == 'tls' else 'smtp') + '://127.0.0.1:%d' % port
                curl = ['curl', '-sS', '-k', '--url', url, '--mail-from', SENDER,
                        '--mail-rcpt', RECIPIENT] + (['--ssl-reqd'] if mode == 'starttls' else [])
                tools = [
                    (ours_name, ours),
                    ('upload', curl + ['--upload-file', message]),
                    ('curl-F', curl + ['-H', 'Subject: Bench', '-F', '=body;type=text/plain',
                                       '-F', '=@%s;encoder=base64' % settings]),
                    ('smtplib', ['/usr/bin/python3', '-c', SMTPLIB, str(port), settings,
                                 mode, SENDER, RECIPIENT]),
                ]
                results = {name: [] for name, _ in tools}
                for _, cmd in tools:
                    timed(cmd, client_cpu)  # warm the page cache, the sink and socat
                for i in range(args.runs):
                    order = tools[i % len(tools):] + tools[:i % len(tools)]
                    for name, cmd in order:
                        results[name].append(timed(cmd, client_cpu))
                upload_t = statistics.median(v[0] for v in results['upload'])
                for name, _ in tools:
                    t = statistics.median(v[0] for v in results[name])
                    rss = statistics.median(v[1] for v in results[name])
                    cpu_s = statistics.median(v[2] for v in results[name])
                    rows.append((size_name, mode, name, t, t / upload_t, cpu_s, rss,
                                 rss / size if size >= CLI_LIMIT else 0.0))
                print_rows(rows[-len(tools):], header=not rows[:-len(tools)])
                sys.stdout.flush()
    finally:
        stop(starttls)
        stop(socat)
        stop(sink)
        shutil.rmtree(work, ignore_errors=True)


def print_rows(rows, header):
    if header:
        print('%-5s %-8s %-14s %10s %9s %8s %10s %9s' % (
            'size', 'mode', 'tool', 'median s', 'x upload', 'CPU s', 'peak MiB', 'x size'))
    for size, mode, name, t, ratio, cpu_s, rss, per in rows:
        print('%-5s %-8s %-14s %10.4f %9.2f %8.3f %10.1f %9s' % (
            size, mode, name, t, ratio, cpu_s, rss / 2**20, '%.2f' % per if per else '-'))


if __name__ == '__main__':
    main()
