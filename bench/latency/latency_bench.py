#!/usr/bin/python3
"""Latency bench: a whole run over a link of a 50 ms round trip (relay.py beside this script, in
front of the real aiosmtpd server of the tests) for quenvarox-cli beside swaks, curl, msmtp and
Python's smtplib, the monitoring probe beside check_smtp; then on loopback the tiny test mail
beside curl --upload-file, many recipients beside msmtp, and the --attach rows. Runs alternate
between the tools; the figures are medians; the round trips are the relay's own count (the
connect and each flight of server bytes the client waited for).

  /usr/bin/python3 bench/latency/latency_bench.py --build <release build> [--before <build>]
      [--runs 7] [--rtt-ms 50] [--rows plain,auth,tls,starttls,monitor,loopback,recipients,attach]
      [--recipients 100000] [--cpus 2,3,4]

--before names a second build (the old main, built in a folder of its own) whose cli runs in
the same rounds, so that before and after come from the same machine and the same run. The
server offers PIPELINING, and AUTH PLAIN only (every tool then logs in the same way). The
rows with AUTH over a plain connection pass --plain-auth to a cli whose --help lists it.

Goals (issue of the fewest round trips): the cli at the protocol minimum of round trips in
every latency row, at most 0.85 x swaks's wall time in the four sending rows and 0.92 x
check_smtp -S's in the monitoring row; on loopback at most 1.0 x curl --upload-file's wall time
with CPU no higher than before; for 100,000 recipients CPU at most msmtp's and peak memory at
most 2 x msmtp's; an --attach of 20 and 200 MiB within 16 MiB of peak memory and 1.1 x curl's
wall time.

Needs the packages of scripts/packages-bench.txt (bash scripts/setup.sh
scripts/packages-bench.txt). Servers and relays are children of this script, ended by their
PIDs.
"""

import argparse
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'bench', 'compose'))
import e2e_bench as e2e  # noqa: E402  (free_port, timed, settings files, the sink's path)

SERVER = os.path.join(ROOT, 'tests', 'support', 'aiosmtpd_server.py')
RELAY = os.path.join(HERE, 'relay.py')
CHECK_SMTP = '/usr/lib/nagios/plugins/check_smtp'
SENDER, RECIPIENT = 'tester@example.org', 'rcpt@example.org'
USER, PASSWORD = 'bench', 'bench-secret'

# Round trips a run cannot go below: the connect, the greeting, EHLO, MAIL FROM + RCPT TO + DATA
# in one group, the message with QUIT; AUTH PLAIN adds one, TLS from the first byte its
# handshake, STARTTLS its reply, the handshake and the second EHLO. The probe: up to the second
# EHLO, then QUIT.
MINIMUM = {'plain': 5, 'auth': 6, 'tls': 7, 'starttls': 9, 'monitor': 7}
PEER_GOAL = {'plain': 0.85, 'auth': 0.85, 'tls': 0.85, 'starttls': 0.85, 'monitor': 0.92}

SMTPLIB = r'''
import smtplib, ssl, sys
port, mode, user, password, sender, rcpt, path = sys.argv[1:8]
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = smtplib.SMTP_SSL('127.0.0.1', int(port), context=ctx) if mode == 'tls' else \
    smtplib.SMTP('127.0.0.1', int(port))
if mode == 'starttls':
    s.starttls(context=ctx)
if mode != 'plain':
    s.login(user, password)
s.sendmail(sender, [rcpt], open(path, 'rb').read())
s.quit()
'''


def line_reader(proc):
    """The child's stdout lines, through a queue read with a deadline."""
    lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            lines.put(line.decode(errors='replace').strip())
    threading.Thread(target=pump, daemon=True).start()
    return lines


def start_port(argv, cpu, what):
    proc = subprocess.Popen(['taskset', '-c', str(cpu)] + argv, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    lines = line_reader(proc)
    try:
        first = lines.get(timeout=15)
    except queue.Empty:
        first = ''
    if not first.startswith('PORT '):
        e2e.stop(proc)
        sys.exit('%s did not start' % what)
    return proc, int(first.split()[1]), lines


def lists_option(cli, option):
    text = subprocess.run([cli, '--help'], capture_output=True, text=True).stdout
    return option in text.split()


def cli_argv(cli, row, port):
    argv = [cli, '--host', '127.0.0.1', '--port', str(port), '--from', SENDER, '--to', RECIPIENT,
            '--subject', 'Bench', '--body', 'body', '--quiet']
    if row == 'monitor':
        return argv + ['--stop-after', 'ehlo', '--starttls', '--insecure', '--monitoring'], None
    if row != 'plain':
        argv += ['--user', USER, '--password-stdin']
    if row == 'auth' and lists_option(cli, '--plain-auth'):
        argv.append('--plain-auth')
    argv += {'tls': ['--tls', '--insecure'], 'starttls': ['--starttls', '--insecure']}.get(row,
                                                                                             [])
    return argv, None if row == 'plain' else (PASSWORD + '\n').encode()


def peer_tools(row, port, message):
    """The other clients of a latency row, each (name, argv, stdin)."""
    if row == 'monitor':
        return [('check_smtp', [CHECK_SMTP, '-H', '127.0.0.1', '-p', str(port), '-S'], None)]
    auth = row != 'plain'
    swaks = ['swaks', '--server', '127.0.0.1', '--port', str(port), '--from', SENDER, '--to',
             RECIPIENT, '--pipeline', '--silent', '2']
    if auth:
        swaks += ['--auth', 'PLAIN', '--auth-user', USER, '--auth-password', PASSWORD]
    swaks += {'tls': ['--tls-on-connect'], 'starttls': ['--tls']}.get(row, [])
    scheme = 'smtps' if row == 'tls' else 'smtp'
    curl = ['curl', '-sS', '-k', '--url', '%s://127.0.0.1:%d' % (scheme, port), '--mail-from',
            SENDER, '--mail-rcpt', RECIPIENT, '--upload-file', message]
    if auth:
        curl += ['--user', '%s:%s' % (USER, PASSWORD), '--login-options', 'AUTH=PLAIN']
    if row == 'starttls':
        curl.append('--ssl-reqd')
    msmtp = ['msmtp', '-C', '/dev/null', '--host=127.0.0.1', '--port=%d' % port,
             '--from=' + SENDER]
    msmtp += (['--auth=plain', '--user=' + USER, '--passwordeval=echo ' + PASSWORD] if auth
              else ['--auth=off'])
    msmtp += {'tls': ['--tls=on', '--tls-starttls=off', '--tls-certcheck=off'],
              'starttls': ['--tls=on', '--tls-starttls=on', '--tls-certcheck=off']}.get(
                  row, ['--tls=off'])
    msmtp.append(RECIPIENT)
    smtplib = ['/usr/bin/python3', '-c', SMTPLIB, str(port), row, USER, PASSWORD, SENDER,
               RECIPIENT, message]
    with open(message, 'rb') as f:
        text = f.read()
    return [('swaks', swaks, None), ('curl', curl, None), ('msmtp', msmtp, text),
            ('smtplib', smtplib, None)]


def run_once(argv, stdin, cpu, relay_lines):
    start = time.perf_counter()
    proc = subprocess.run(['taskset', '-c', str(cpu)] + argv, input=stdin,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    wall = time.perf_counter() - start
    # check_smtp says OK with 0; every other tool as well.
    if proc.returncode != 0:
        sys.exit('%s failed (%d): %s' % (os.path.basename(argv[0]), proc.returncode,
                                         proc.stderr.decode(errors='replace')[-1500:]))
    try:
        stats = relay_lines.get(timeout=10)
    except queue.Empty:
        sys.exit('the relay saw no connection of %s' % argv[0])
    return wall, json.loads(stats)['round_trips']


def latency_rows(args, clis, work, cert, key):
    servers = {
        'plain': [],
        'tls': ['--tls-cert', cert, '--tls-key', key, '--implicit-tls'],
        'starttls': ['--tls-cert', cert, '--tls-key', key],
    }
    server_cpu, relay_cpu = args.cpu_list[1], args.cpu_list[2]
    message = os.path.join(work, 'tiny.eml')
    with open(message, 'wb') as f:
        f.write(('From: %s\r\nTo: %s\r\nSubject: Bench\r\n\r\nbody\r\n' % (SENDER, RECIPIENT))
                .encode())
    results = []
    for row in [r for r in args.rows if r in MINIMUM]:
        kind = {'plain': 'plain', 'auth': 'plain', 'tls': 'tls', 'starttls': 'starttls',
                'monitor': 'starttls'}[row]
        store = tempfile.mkdtemp(prefix='store-', dir=work)
        server, port, _ = start_port(
            ['/usr/bin/python3', SERVER, '--dir', store, '--pipelining', '--user', USER,
             '--password', PASSWORD, '--mechs', 'PLAIN'] + servers[kind], server_cpu, 'aiosmtpd')
        relay, relay_port, relay_lines = start_port(
            ['/usr/bin/python3', RELAY, '--target', '127.0.0.1:%d' % port, '--rtt-ms',
             str(args.rtt_ms)], relay_cpu, 'the relay')
        try:
            tools = []
            for name, cli in clis:
                argv, stdin = cli_argv(cli, row, relay_port)
                tools.append((name, argv, stdin))
            tools += peer_tools(row, relay_port, message)
            for _, argv, stdin in tools:  # warm the page cache and the server
                run_once(argv, stdin, args.cpu_list[0], relay_lines)
            walls = {name: [] for name, _, _ in tools}
            trips = {name: [] for name, _, _ in tools}
            for i in range(args.runs):
                order = tools[i % len(tools):] + tools[:i % len(tools)]
                for name, argv, stdin in order:
                    wall, rt = run_once(argv, stdin, args.cpu_list[0], relay_lines)
                    walls[name].append(wall)
                    trips[name].append(rt)
            peer = 'check_smtp' if row == 'monitor' else 'swaks'
            peer_t = statistics.median(walls[peer])
            print('\n%s (%g ms round trip; protocol minimum %d round trips)' % (
                row, args.rtt_ms, MINIMUM[row]))
            print('  %-16s %10s %12s %10s' % ('tool', 'median ms', 'round trips', 'x ' + peer))
            for name, _, _ in tools:
                t = statistics.median(walls[name])
                rt = statistics.median(trips[name])
                print('  %-16s %10.1f %12g %10.2f' % (name, t * 1000, rt, t / peer_t))
                if name.startswith('quenvarox'):
                    results.append((row, name, rt, t / peer_t))
            sys.stdout.flush()
        finally:
            e2e.stop(relay)
            e2e.stop(server)
    return results


def loopback_rows(args, clis, driver, work, sink_port):
    settings = os.path.join(work, 'Setting.txt')
    e2e.settings_file(settings, 0)
    message = os.path.join(work, 'message.eml')
    subprocess.run([driver, 'dump', settings, message], check=True)
    tools = [(name, [cli, '--settings', settings, '--host', '127.0.0.1', '--port', str(sink_port),
                     '--quiet']) for name, cli in clis]
    tools.append(('curl --upload-file',
                  ['curl', '-sS', '--url', 'smtp://127.0.0.1:%d' % sink_port, '--mail-from',
                   SENDER, '--mail-rcpt', RECIPIENT, '--upload-file', message]))
    results = {name: [] for name, _ in tools}
    for _, cmd in tools:
        e2e.timed(cmd, args.cpu_list[0])
    for i in range(args.runs * 3):
        for name, cmd in tools[i % len(tools):] + tools[:i % len(tools)]:
            results[name].append(e2e.timed(cmd, args.cpu_list[0]))
    upload = statistics.median(r[0] for r in results['curl --upload-file'])
    print('\nloopback, the tiny test mail to smtp-sink')
    print('  %-20s %10s %10s %10s' % ('tool', 'wall ms', 'x curl', 'CPU ms'))
    out = {}
    for name, _ in tools:
        wall = statistics.median(r[0] for r in results[name])
        cpu = statistics.median(r[2] for r in results[name])
        out[name] = (wall / upload, cpu)
        print('  %-20s %10.2f %10.2f %10.2f' % (name, wall * 1000, wall / upload, cpu * 1000))
    sys.stdout.flush()
    return out


def recipient_rows(args, clis, work, sink_port):
    print('\n%s recipients (a third each in To, CC and BCC) to smtp-sink' % ', '.join(
        str(n) for n in args.recipients))
    print('  %-10s %-16s %8s %8s %8s %8s %10s' % ('recipients', 'tool', 'CPU s', 'user s',
                                                  'sys s', 'wall s', 'peak MiB'))
    out = {}
    for n in args.recipients:
        fields = e2e.recipient_fields(n, False)
        settings = os.path.join(work, 'Recipients.txt')
        e2e.settings_file(settings, 0, *fields)
        message = os.path.join(work, 'short.eml')
        with open(message, 'wb') as f:
            f.write(b'Subject: Bench\r\n\r\nbody\r\n')
        addresses = ';'.join(fields).split(';')
        tools = [(name, [cli, '--settings', settings, '--host', '127.0.0.1', '--port',
                         str(sink_port), '--quiet']) for name, cli in clis]
        # msmtp takes the addresses as arguments and the message on standard input.
        tools.append(('msmtp', ['sh', '-c', 'exec msmtp "$@" < "$0"', message, '-C', '/dev/null',
                                '--host=127.0.0.1', '--port=%d' % sink_port, '--from=' + SENDER,
                                '--auth=off', '--tls=off'] + addresses))
        runs = {name: [] for name, _ in tools}
        for i in range(args.runs):
            for name, cmd in tools[i % len(tools):] + tools[:i % len(tools)]:
                runs[name].append(e2e.timed(cmd, args.cpu_list[0]))
        for name, _ in tools:
            med = [statistics.median(r[k] for r in runs[name]) for k in range(5)]
            out[(n, name)] = (med[2], med[1])
            print('  %-10d %-16s %8.3f %8.3f %8.3f %8.3f %10.1f' % (
                n, name, med[2], med[3], med[4], med[0], med[1] / 2**20))
        sys.stdout.flush()
    return out


def attach_rows(args, clis, driver, work, sink_port):
    """An attachment of 20 and of 200 MiB given with --attach, beside curl --upload-file of a
    message holding the same attachment (the driver's, from a settings file of that size); None
    when no cli has the option yet."""
    clis = [(name, cli) for name, cli in clis if lists_option(cli, '--attach')]
    if not clis:
        return None
    out = []
    print('\n--attach to smtp-sink')
    print('  %-8s %-20s %10s %10s %10s' % ('MiB', 'tool', 'wall s', 'x curl', 'peak MiB'))
    for size in (20, 200):
        data = os.path.join(work, 'attach-%d.bin' % size)
        e2e.settings_file(data, size << 20)
        message = os.path.join(work, 'attach-%d.eml' % size)
        subprocess.run([driver, 'dump', data, message], check=True)
        tools = [(name, [cli, '--host', '127.0.0.1', '--port', str(sink_port), '--from', SENDER,
                         '--to', RECIPIENT, '--subject', 'Bench', '--body', 'body', '--attach',
                         data, '--quiet']) for name, cli in clis]
        tools.append(('curl --upload-file',
                      ['curl', '-sS', '--url', 'smtp://127.0.0.1:%d' % sink_port, '--mail-from',
                       SENDER, '--mail-rcpt', RECIPIENT, '--upload-file', message]))
        runs = {name: [] for name, _ in tools}
        for i in range(args.runs):
            for name, cmd in tools[i % len(tools):] + tools[:i % len(tools)]:
                runs[name].append(e2e.timed(cmd, args.cpu_list[0]))
        upload = statistics.median(r[0] for r in runs['curl --upload-file'])
        for name, _ in tools:
            wall = statistics.median(r[0] for r in runs[name])
            rss = statistics.median(r[1] for r in runs[name])
            print('  %-8d %-20s %10.3f %10.2f %10.1f' % (size, name, wall, wall / upload,
                                                          rss / 2**20))
            if name != 'curl --upload-file':
                out.append((size, name, rss, wall / upload))
        os.remove(data)
        os.remove(message)
        sys.stdout.flush()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--build', required=True, help='release build (-DQVX_BENCH=ON)')
    ap.add_argument('--before', default='', help='a second release build to compare with')
    ap.add_argument('--runs', type=int, default=7)
    ap.add_argument('--rtt-ms', type=float, default=50.0)
    ap.add_argument('--rows', default='plain,auth,tls,starttls,monitor,loopback,recipients,attach')
    ap.add_argument('--recipients', default='100000')
    ap.add_argument('--cpus', default='2,3,4', help='clients, servers, relay')
    args = ap.parse_args()
    args.rows = args.rows.split(',')
    args.recipients = [int(n) for n in args.recipients.split(',')]
    args.cpu_list = [int(c) for c in args.cpus.split(',')]
    clis = [('quenvarox (after)' if args.before else 'quenvarox',
             os.path.join(args.build, 'cli', 'quenvarox-cli'))]
    if args.before:
        clis.append(('quenvarox (before)', os.path.join(args.before, 'cli', 'quenvarox-cli')))
    driver = os.path.join(args.build, 'bench', 'compose', 'e2e_send')
    for tool in [cli for _, cli in clis] + [driver, e2e.SINK, e2e.TIME, CHECK_SMTP] + [
            shutil.which(t) for t in ('swaks', 'curl', 'msmtp', 'taskset', 'openssl')]:
        if not tool or not os.access(tool, os.X_OK):
            sys.exit('missing %s: bash scripts/setup.sh scripts/packages-bench.txt' % tool)

    work = tempfile.mkdtemp(prefix='qvx-latency-')
    sink = None
    try:
        cert, key = os.path.join(work, 'cert.pem'), os.path.join(work, 'key.pem')
        subprocess.run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '1',
                        '-subj', '/CN=127.0.0.1', '-keyout', key, '-out', cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        latency = latency_rows(args, clis, work, cert, key)
        loopback = recipients = attach = None
        if {'loopback', 'recipients', 'attach'} & set(args.rows):
            sink_port = e2e.free_port()
            sink_argv = [e2e.SINK] + (['-u', 'nobody'] if os.geteuid() == 0 else [])
            sink = e2e.start(sink_argv + ['127.0.0.1:%d' % sink_port, '64'], args.cpu_list[1])
            if not e2e.wait_listening(sink_port):
                sys.exit('smtp-sink did not start')
            if 'loopback' in args.rows:
                loopback = loopback_rows(args, clis, driver, work, sink_port)
            if 'recipients' in args.rows:
                recipients = recipient_rows(args, clis, work, sink_port)
            if 'attach' in args.rows:
                attach = attach_rows(args, clis, driver, work, sink_port)
        print('\nGoals')
        for row, name, rt, ratio in latency:
            print('  %-9s %-18s round trips %g (minimum %d) %s, wall %.2f x the peer (goal '
                  '<= %.2f) %s' % (row, name, rt, MINIMUM[row],
                                   'ok' if rt <= MINIMUM[row] else 'NOT MET', ratio,
                                   PEER_GOAL[row], 'ok' if ratio <= PEER_GOAL[row] else 'NOT MET'))
        if loopback:
            base_cpu = loopback[clis[-1][0]][1]
            for name, _ in clis:
                ratio, cpu = loopback[name]
                print('  loopback  %-18s wall %.2f x curl --upload-file (goal <= 1.0) %s, CPU '
                      '%.2f ms (before %.2f ms)' % (name, ratio, 'ok' if ratio <= 1.0 else
                                                    'NOT MET', cpu * 1000, base_cpu * 1000))
        if recipients:
            for n in args.recipients:
                m_cpu, m_rss = recipients[(n, 'msmtp')]
                for name, _ in clis:
                    cpu, rss = recipients[(n, name)]
                    print('  %d recipients %-18s CPU %.3f s vs msmtp %.3f s %s, peak %.1f MiB vs '
                          '2 x %.1f MiB %s' % (n, name, cpu, m_cpu,
                                               'ok' if cpu <= m_cpu else 'NOT MET', rss / 2**20,
                                               m_rss / 2**20,
                                               'ok' if rss <= 2 * m_rss else 'NOT MET'))
        if attach is not None:
            for size, name, rss, ratio in attach:
                print('  --attach %d MiB %-18s peak %.1f MiB (goal <= 16) %s, wall %.2f x curl '
                      '--upload-file (goal <= 1.1) %s' % (
                          size, name, rss / 2**20, 'ok' if rss <= 16 * 2**20 else 'NOT MET', ratio,
                          'ok' if ratio <= 1.1 else 'NOT MET'))
        elif 'attach' in args.rows:
            print('  --attach 20 and 200 MiB: not measurable yet (the cli has no --attach option)')
    finally:
        e2e.stop(sink)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    main()
