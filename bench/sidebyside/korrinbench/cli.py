"""The run from start to end: arguments, set-up, the measures, the report."""
import argparse
import datetime
import os
import signal
import sys
import time

from . import measures, report
from .candidates import AGENTS, Candidates
from .printer import Printer
from .run import ALL_MEASURES, Abort, Run, write
from .topology import Namespaces, Processes, cpu_busy, make_pki


def parse_args(argv):
    parser = argparse.ArgumentParser(description='the measuring half of run.sh, inside its namespaces')
    parser.add_argument('--desk', required=True)
    parser.add_argument('--printer', required=True)
    parser.add_argument('--run', required=True)
    parser.add_argument('--results', required=True)
    parser.add_argument('--hclient', required=True)
    parser.add_argument('--python', default=sys.executable)
    parser.add_argument('--bridge')
    parser.add_argument('--quick', action='store_true')
    parser.add_argument('--only', default=','.join(ALL_MEASURES), help='comma list of measures to run')
    parser.add_argument('--printer-cpus', help="the fake printer's processors, as taskset lists them")
    return parser.parse_args(argv)


def measure(run):
    """everything between the run's set-up and its report; returns the report's meta"""
    busy_before = cpu_busy()   # before anything of ours runs: the rest of the machine
    os.makedirs(run.logs, exist_ok=True)
    when = datetime.datetime.now().strftime('%Y%m%d-%H%M%S')
    key = make_pki(run)
    # Every process from here on takes OpenSSL's own defaults, as the bridge does, whatever this
    # machine's configuration asks for (its key exchange groups, say).
    os.environ['OPENSSL_CONF'] = run.path('openssl.cnf')
    write(os.environ['OPENSSL_CONF'], '# empty: OpenSSL\'s defaults\n')
    run.printer = Printer(run, AGENTS)
    run.candidates = Candidates(run)
    run.candidates.prepare_bridge()
    run.printer.check_confs()
    run.candidates.check_confs()
    run.net.probe_guard()
    run.printer.start('full')
    run.candidates.start()
    measures.sanity(run)
    # An installed anchor is older than any call; the bridge trusts a file's stamp only once its
    # last change is 5 s old, and reads a newer one again on every call.
    settle = run.candidates.anchor_settles - time.monotonic()
    if settle > 0:
        run.log('waiting %.1f s until the bridge\'s anchor is 6 s old' % settle)
        time.sleep(settle)
    for name, fn in measures.ALL:
        if name in run.only:
            fn(run)
    run.candidates.stop()
    run.printer.stop()
    return {'load': 'CPU busy with nothing of the bench running: %.0f%% for 1 s before, %.0f%% for 1 s after'
                    % (busy_before, cpu_busy()),
            'when': when, 'key': {'rsa': 'RSA-2048', 'ec': 'ECDSA P-256'}.get(key, key),
            'bridge': run.args.bridge,
            # What the run could use (taskset narrows it), and what the machine has.
            'host': 'ran on %d cores (of %d)%s, %s' % (
                len(os.sched_getaffinity(0)), os.cpu_count(),
                ', the printer on %s' % run.args.printer_cpus if run.args.printer_cpus else '', os.uname().release)}


def main(argv=None):
    run = Run(parse_args(argv))
    run.net = Namespaces(run, run.args.desk, run.args.printer, run.args.python)
    run.procs = Processes(run)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    try:
        meta = measure(run)
        text, base = report.write_all(run, meta, run.args.results)
    except Abort:
        return 1
    finally:
        run.procs.stop_all()
    print(text)
    run.log('written %s.{md,tsv,json,svg} and %s-logs/' % (base, base))
    return 4 if run.failed_checks() else 0
