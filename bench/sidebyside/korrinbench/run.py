"""The run: its settings, folders, time budget, log and findings."""
import os
import subprocess
import sys
import time

ALL_MEASURES = ('P1', 'P1R', 'P2', 'P3', 'P4', 'P5', 'P6')
BUDGET_S = 1800   # the whole bench stops itself after 30 min whatever happens


def settings(quick):
    """how much of each measure is taken; the report prints it as it stands"""
    return {
        # P1: rounds x block = requests per candidate
        'p1_rounds': 5 if quick else 10, 'p1_block': 12 if quick else 30, 'p1_warm': 5 if quick else 10,
        'p2_reps': 3, 'p2_secs': 1 if quick else 5,
        'p3_reps': 1 if quick else 5,
        'p4_reps': 1 if quick else 5, 'p4_n': 200,
        'p5_starts': 2 if quick else 10, 'p5_idle': 0.5 if quick else 1.0,
        # P6: this many uploads of p6_mib at once, and the memory kept p6_after seconds later
        'p6_n': 50, 'p6_mib': 20, 'p6_after': 10,
        # the printer's CPU time is read over this many state calls per candidate, in P1 and P1r
        'cpu_calls': 200 if quick else 1000,
    }


class Abort(Exception):
    """the run cannot go on; its message says why"""


class Run:
    def __init__(self, args):
        self.started = time.monotonic()
        self.args = args
        self.quick = args.quick
        self.cfg = settings(args.quick)
        self.only = set(name.strip().upper() for name in args.only.split(',') if name.strip())
        self.dir = args.run
        self.logs = os.path.join(self.dir, 'logs')
        self.pki = os.path.join(self.dir, 'pki')
        self.ca = os.path.join(self.pki, 'ca.pem')
        self.pidfile = os.path.join(self.dir, 'pids')
        self.results = {}   # (measure, candidate) -> dict(value=, lo=, hi=, n=, **extra)
        self.samples = {}   # (measure, candidate) -> raw samples, in the order taken
        self.checks = []    # (check, candidate, ok (bool or None), detail)
        self.notes = []
        # The parts of the run, made by cli.main once the folders exist.
        self.net = None          # topology.Namespaces
        self.procs = None        # topology.Processes
        self.printer = None      # printer.Printer
        self.candidates = None   # candidates.Candidates

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def elapsed(self):
        return time.monotonic() - self.started

    def log(self, *words):
        sys.stderr.write('[%6.1fs] %s\n' % (self.elapsed(), ' '.join(str(word) for word in words)))
        sys.stderr.flush()

    def die(self, message):
        self.log('FATAL:', message)
        raise Abort(message)

    def within_budget(self):
        if self.elapsed() > BUDGET_S:
            self.die('time budget of %d s exceeded' % BUDGET_S)

    def put(self, measure, cand, value, lo=None, hi=None, n=None, **extra):
        self.results[(measure, cand)] = dict(value=value, lo=lo, hi=hi, n=n, **extra)

    def check(self, name, cand, ok, detail=''):
        self.checks.append((name, cand, ok, detail))
        self.log('check %-34s %-8s %s %s' % (name, cand, 'ok' if ok else ('n/a' if ok is None else 'FAIL'), detail))

    def failed_checks(self):
        return any(ok is False for _, _, ok, _ in self.checks)


def call(cmd, timeout, **kwargs):
    """a bounded subprocess.run (text); a time-out comes back as status 124"""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kwargs)
    except subprocess.TimeoutExpired as expired:
        def text(out):
            return out.decode(errors='replace') if isinstance(out, bytes) else (out or '')
        return subprocess.CompletedProcess(cmd, 124, text(expired.stdout), text(expired.stderr) + '\n(time-out)')


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def rotate(seq, k):
    k %= len(seq)
    return list(seq[k:]) + list(seq[:k])


def fmt_num(value, decimals):
    if value is None:
        return 'n/a'
    return ('%.' + str(decimals) + 'f') % value
