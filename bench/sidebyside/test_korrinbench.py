"""Checks of the bench's own arithmetic and report layout (no namespaces, nothing started):
  python3 -m pytest bench/sidebyside/test_korrinbench.py"""
import types

import pytest

from korrinbench import cli, report
from korrinbench.candidates import parse_head
from korrinbench.measures import p90
from korrinbench.run import Run


def interpolated(values, fraction):
    """the percentile the reports have always given: linear between the two nearest ranks"""
    ranked = sorted(values)
    pos = (len(ranked) - 1) * fraction
    low = int(pos)
    high = min(low + 1, len(ranked) - 1)
    return ranked[low] + (ranked[high] - ranked[low]) * (pos - low)


@pytest.mark.parametrize('values', [
    [0.8],
    [0.8, 0.9],
    [3.0, 1.0, 2.0],
    [0.81, 0.79, 0.80, 0.95, 1.40, 0.82, 0.83, 0.80, 0.81, 0.84, 2.10],
    [float(x % 17) / 7 for x in range(300)],
])
def test_p90_is_the_interpolated_percentile(values):
    assert p90(values) == pytest.approx(interpolated(values, 0.9), abs=1e-12)


def test_parse_head_takes_the_last_answer_and_repeated_headers():
    text = ('HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Type: application/json\r\n'
            'Vary: Origin\r\nvary: Accept\r\n\r\n')
    assert parse_head(text) == (200, {'content-type': ['application/json'], 'vary': ['Origin', 'Accept']})
    assert parse_head('curl: (7) Failed to connect') == (None, {})


def bench_run(quick=False):
    args = ['--desk', 'd', '--printer', 'p', '--run', '/nonexistent', '--results', '/nonexistent',
            '--hclient', 'h', '--bridge', '/x/korrin-client', '--only', 'p1, P1r'] + (['--quick'] if quick else [])
    run = Run(cli.parse_args(args))
    run.candidates = types.SimpleNamespace(reported=['direct', 'nginx', 'bridge'])
    return run


def test_only_names_measures_in_any_case():
    assert bench_run().only == {'P1', 'P1R'}


def test_report_cells_rows_and_checks_keep_their_layout():
    run = bench_run()
    run.put('P1_median', 'direct', 0.8, 0.78, 0.83, n=300, fails=0)
    run.put('P1_median', 'nginx', 0.96, 0.9, 1.0, n=300, fails=0)
    run.put('P1_median', 'bridge', 0.92, 0.91, 0.95, n=300, fails=2)
    run.put('P4_fail', 'bridge', 3, n=1000)
    run.put('P3_hwm', 'bridge', 34.25, 30.0, 34.25, n=5)
    run.check('P1 one TLS connection per request', 'bridge', False, 'a | b')
    run.notes.append('bridge dropped')
    meta = {'when': '20270101-000000', 'key': 'RSA-2048', 'host': 'ran on 4 cores (of 15), 6.1',
            'load': 'CPU busy', 'bridge': '/x/korrin-client'}
    text, tsv = report.markdown(run, meta)
    lines = text.splitlines()
    assert lines[0] == '## Bridge bench 20270101-000000 (full)'
    assert lines[2] == ('Candidates: direct (client→printer HTTPS), nginx (127.0.0.1:8001), '
                        'bridge (127.0.0.1:8000, korrin-client)')
    assert lines[4].startswith('Settings: {"p1_rounds": 10, "p1_block": 30, ')
    assert ('| P1 GET /state latency, median (fresh conn.) | ms | direct | 0.80 [0.78–0.83] | '
            '0.96 [0.90–1.00] ×1.20 | 0.92 [0.91–0.95] ×1.15 |') in lines
    assert '| P3 bridge peak RSS over the uploads (VmHWM, fresh start) | MiB | - | n/a | n/a | 34.2 (before 30.0) |' \
        in lines
    assert '| P4 failed requests (of all reps) | count | - | n/a | n/a | 3/1000 |' in lines
    assert '- P1 bridge: 300 requests measured, 2 failed (adds +0.12 ms to direct)' in lines
    assert '| P1 one TLS connection per request | bridge | FAIL | a / b |' in lines
    assert 'Note: bridge dropped' in lines
    assert lines[-1].startswith('Total bench time: ')
    assert tsv.splitlines()[0] == 'measure\tunit\tcandidate\tvalue\tmin\tmax\tn\tratio\treference'
    assert 'P1_median\tms\tbridge\t0.92\t0.91\t0.95\t300\t1.15\tdirect' in tsv.splitlines()


def test_chart_escapes_its_text_and_marks_one():
    run = bench_run()
    run.put('P1_median', 'direct', 0.8)
    run.put('P1_median', 'bridge', 1.2)
    svg = report.chart_svg(run, 'ratios <for> "A & B"')
    assert '>ratios &lt;for&gt; "A &amp; B"</text>' in svg
    assert '>×1.50</text>' in svg and '>×1.00</text>' in svg
    assert report.chart_svg(bench_run(), 'nothing measured') is None
