#!/usr/bin/python3
"""Ratio of a net_bench pair measured alternately: each round runs the two benchmarks as
separate pinned processes, the order swapped every round, and takes the ratio of their
bytes_per_second within the round. Prints each round, then the medians and ranges. A noisy
machine moves both runs of a round alike, so the median of the per-round ratios wanders far
less than two separate runs do.

  /usr/bin/python3 bench/net/pair_ratio.py --bench <release build>/bench/net/net_bench
      [--pair Lines_ReceiveLine:Lines_PlainRecv] [--rounds 11] [--cpus 8-11]

A second --pair measures another pair in the same rounds (e.g. Send_SendText:Send_PlainSend64K).
"""

import argparse
import json
import statistics
import subprocess
import sys


def rate(bench, name, cpus, min_time):
    """bytes_per_second of one run of benchmark `name` in a process of its own."""
    argv = ['taskset', '-c', cpus, bench, '--benchmark_filter=^%s(/|$)' % name,
            '--benchmark_format=json', '--benchmark_min_time=%g' % min_time]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=300)
    if proc.returncode != 0:
        sys.exit('%s failed: %s' % (name, proc.stderr[-2000:]))
    runs = json.loads(proc.stdout)['benchmarks']
    if not runs or 'error_message' in runs[0]:
        sys.exit('%s: %s' % (name, runs[0].get('error_message') if runs else 'not found'))
    return runs[0]['bytes_per_second']


def spread(values):
    return '%.3g (%.3g-%.3g)' % (statistics.median(values), min(values), max(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--bench', required=True, help='the net_bench program of a release build')
    ap.add_argument('--pair', action='append', help='ours:plain (benchmark names)')
    ap.add_argument('--rounds', type=int, default=11)
    ap.add_argument('--cpus', default='8-11', help='taskset CPU list for every run')
    ap.add_argument('--min-time', type=float, default=0.5, help='seconds per run')
    args = ap.parse_args()
    pairs = [tuple(p.split(':')) for p in (args.pair or ['Lines_ReceiveLine:Lines_PlainRecv'])]

    results = {pair: ([], [], []) for pair in pairs}
    for i in range(args.rounds):
        for pair in pairs:
            ours, plain = pair
            order = [ours, plain] if i % 2 == 0 else [plain, ours]
            got = {name: rate(args.bench, name, args.cpus, args.min_time) for name in order}
            a, b, r = results[pair]
            a.append(got[ours] / 1e6)
            b.append(got[plain] / 1e6)
            r.append(got[ours] / got[plain])
            print('round %2d  %-18s %8.1f MB/s  %-18s %8.1f MB/s  ratio %.3f' % (
                i + 1, ours, a[-1], plain, b[-1], r[-1]))
            sys.stdout.flush()
    for (ours, plain), (a, b, r) in results.items():
        print('%s: %s MB/s; %s: %s MB/s; per-round ratio median (range): %s' % (
            ours, spread(a), plain, spread(b), spread(r)))


if __name__ == '__main__':
    main()
