"""The run's report: one Markdown table (and its TSV), details, checks, and a chart of every
ratio. docs/performance.md quotes these reports: their layout stays as it is."""
import html
import json
import os
import shutil

from .run import fmt_num


def measure_rows(cfg):
    """key, label, unit, decimals, reference candidate: the report's rows, in order"""
    return [
        ('P1_median', 'P1 GET /state latency, median (fresh conn.)', 'ms', 2, 'direct'),
        ('P1_p90', 'P1 GET /state latency, p90', 'ms', 2, 'direct'),
        ('P1_cpu', 'P1 printer CPU time for %d state calls, full handshakes' % cfg['cpu_calls'], 'ms', 0, None),
        ('P1_cpu_own', 'P1 the candidate\'s own CPU time for the same calls', 'ms', 0, 'nginx'),
        ('P1r_median', 'P1r GET /state latency, median (fresh conn., session resumed)', 'ms', 2, 'direct'),
        ('P1r_p90', 'P1r GET /state latency, p90', 'ms', 2, 'direct'),
        ('P1r_resumed', 'P1r handshakes the printer saw resumed (after warm-up)', '%', 1, None),
        ('P1r_cpu', 'P1r printer CPU time for %d state calls (×: of the same through P1)' % cfg['cpu_calls'],
         'ms', 0, None),
        ('P1r_cpu_own', 'P1r the candidate\'s own CPU time for the same calls', 'ms', 0, 'nginx'),
        ('P2_rps', 'P2 OPTIONS pre-flight, keep-alive, 64 conn.', 'req/s', 0, 'nginx'),
        ('P3_wall', 'P3 256 MiB chunked POST /file, wall', 's', 2, 'direct'),
        ('P3_hwm', 'P3 bridge peak RSS over the uploads (VmHWM, fresh start)', 'MiB', 1, None),
        ('P4_wall', 'P4 200 concurrent POST /commands (printer 1 s), wall', 's', 2, 'direct'),
        ('P4_fail', 'P4 failed requests (of all reps)', 'count', 0, None),
        ('P4_hwm', 'P4 bridge peak RSS after 200 concurrent (VmHWM)', 'MiB', 1, None),
        ('P4_over', 'P4 bridge peak RSS over its idle RSS after one call', 'MiB', 1, None),
        ('P5_bound', 'P5 start to port bound', 'ms', 1, 'nginx'),
        ('P5_rss', 'P5 idle RSS (all processes), %g s after bound' % cfg['p5_idle'], 'MiB', 1, 'nginx'),
        ('P6_peak', 'P6 %d concurrent %d MiB uploads: peak RSS over idle (VmHWM)' % (cfg['p6_n'], cfg['p6_mib']),
         'MiB', 1, None),
        ('P6_kept', 'P6 RSS over idle %d s after the uploads' % cfg['p6_after'], 'MiB', 1, None),
    ]


CANDIDATE_NOTES = {'direct': ' (client→printer HTTPS)', 'nginx': ' (127.0.0.1:8001)',
                   'stunnel': ' (127.0.0.1:8002, no CORS)', 'bridge': ' (127.0.0.1:8000, %s)'}
COLOURS = {'direct': '#7f7f7f', 'nginx': '#2b7bba', 'stunnel': '#8e6bbf', 'bridge': '#e63231'}


def cell(results, key, cand, decimals, ref):
    found = results.get((key, cand))
    if found is None or found['value'] is None:
        return 'n/a'
    if key == 'P4_fail':
        return '%d/%d' % (found['value'], found['n'])
    text = fmt_num(found['value'], decimals)
    if key == 'P1r_cpu':
        full = results.get(('P1_cpu', cand))
        return text + (' ×%.2f' % (found['value'] / full['value']) if full and full['value'] else '')
    if key == 'P3_hwm':
        if found.get('lo') is not None:
            text += ' (before %s)' % fmt_num(found['lo'], decimals)
    elif found.get('lo') is not None and found.get('hi') is not None and (found.get('n') or 0) > 1:
        text += ' [%s–%s]' % (fmt_num(found['lo'], decimals), fmt_num(found['hi'], decimals))
    if ref and cand != ref:
        base = results.get((key, ref))
        if base and base['value']:
            text += ' ×%.2f' % (found['value'] / base['value'])
    return text


def tables(run, cols):
    """the Markdown table's lines and the TSV's"""
    results = run.results
    out = ['| measure | unit | ratio to | ' + ' | '.join(cols) + ' |', '|---|---|---|' + '---|' * len(cols)]
    tsv = ['measure\tunit\tcandidate\tvalue\tmin\tmax\tn\tratio\treference']
    for key, label, unit, decimals, ref in measure_rows(run.cfg):
        if not any((key, c) in results for c in cols):
            continue
        out.append('| %s | %s | %s | %s |' % (label, unit, ref or '-',
                                              ' | '.join(cell(results, key, c, decimals, ref) for c in cols)))

        def rounded(value):
            return None if value is None else round(value, max(decimals, 3))

        for cand in cols:
            found = results.get((key, cand))
            if found is None:
                continue
            base = results.get((key, ref)) if ref else None
            ratio = (found['value'] / base['value']) if (base and base['value'] and found['value'] is not None) else None
            tsv.append('\t'.join(str(x) if x is not None else '' for x in
                                 (key, unit, cand, rounded(found['value']), rounded(found.get('lo')),
                                  rounded(found.get('hi')), found.get('n'), round(ratio, 3) if ratio else None, ref)))
    return out, tsv


def details(run, cols):
    results = run.results
    extra = []
    direct = results.get(('P1_median', 'direct'))
    for cand in cols:
        found = results.get(('P1_median', cand))
        if found and found['value'] is not None:
            add = (' (adds %+.2f ms to direct)' % (found['value'] - direct['value'])) \
                if (direct and direct['value'] and cand != 'direct') else ''
            extra.append('P1 %s: %d requests measured, %d failed%s' % (cand, found['n'], found['fails'], add))
    for cand in cols:
        found = results.get(('P2_rps', cand))
        if found and found['value']:
            extra.append('P2 %s: wrk latency p50 %s ms, p99 %s ms, non-2xx %d, socket errors %d' % (
                cand, fmt_num(found['p50_ms'], 3), fmt_num(found['p99_ms'], 3), found['non2xx'], found['sockerr']))
    for cand in cols:
        found = results.get(('P3_wall', cand))
        if found and found['value']:
            extra.append('P3 %s: %.0f MiB/s, failed uploads %d' % (cand, found['mib_s'], found['fails']))
    for cand in cols:
        found = results.get(('P4_wall', cand))
        if found and found['value']:
            extra.append('P4 %s: %.2f s beyond the printer\'s 1 s (median of %d repeats); TCP counters over its repeats: %s'
                         % (cand, found['value'] - 1.0, found['n'],
                            ', '.join('%s %d' % kv for kv in sorted(found['tcp'].items()))
                            or 'no listen overflow, drop or SYN retransmit'))
    for cand in cols:
        found = results.get(('P6_kept', cand))
        if found and found['value'] is not None:
            extra.append('P6 %s: idle %s MiB, %s MiB %d s after the uploads'
                         % (cand, fmt_num(found['idle_mib'], 1), fmt_num(found['kept_mib'], 1), run.cfg['p6_after']))
    for cand in cols:
        found = results.get(('P5_rss', cand))
        if found and found['value']:
            extra.append('P5 %s: idle RSS summed over %s process(es); PSS %s MiB'
                         % (cand, found['nproc'], fmt_num(found['pss_mib'], 1)))
    return extra


def markdown(run, meta):
    """(the report, its TSV)"""
    cols = run.candidates.reported
    out, tsv = tables(run, cols)
    checks = ['| check | candidate | result | detail |', '|---|---|---|---|']
    for name, cand, ok, detail in run.checks:
        checks.append('| %s | %s | %s | %s |' % (name, cand, 'ok' if ok else ('n/a' if ok is None else 'FAIL'),
                                                 detail.replace('|', '/')))
    bridge = os.path.basename(str(meta.get('bridge')))
    text = '\n'.join([
        '## Bridge bench %s (%s)' % (meta['when'], 'quick' if run.quick else 'full'),
        '',
        'Candidates: ' + ', '.join(c + (CANDIDATE_NOTES[c] % bridge if c == 'bridge' else CANDIDATE_NOTES[c])
                                   for c in cols),
        'Cells: median [min–max over rounds/repeats] ×ratio to the "ratio to" column.',
        'Settings: %s; printer key %s; %s; %s' % (json.dumps(run.cfg), meta['key'], meta['host'], meta['load']),
        '',
    ] + out + ['', 'Details:', ''] + ['- ' + e for e in details(run, cols)] + ['', 'Checks:', ''] + checks +
        ([''] + ['Note: ' + n for n in run.notes] if run.notes else []) +
        ['', 'Total bench time: %.0f s' % run.elapsed()])
    return text, '\n'.join(tsv) + '\n'


def escape(text):
    return html.escape(str(text), quote=False)


def chart_svg(run, title):
    """Bars of every candidate's ratio to each measure's reference (1.0 marked); lower is better
    except where the unit is a rate (req/s), which the label says."""
    results = run.results
    rows = []
    for key, label, unit, _, ref in measure_rows(run.cfg):
        if not ref:
            continue
        base = results.get((key, ref))
        if not base or not base.get('value'):
            continue
        bars = []
        for cand in run.candidates.reported:
            found = results.get((key, cand))
            if found and found.get('value') is not None:
                bars.append((cand, found['value'] / base['value']))
        if bars:
            better = 'higher is better' if unit.endswith('/s') else 'lower is better'
            rows.append(('%s (×%s; %s)' % (label, ref, better), bars))
    if not rows:
        return None
    top = max(v for _, bars in rows for _, v in bars)
    scale = max(2.0, top * 1.1)
    width, left, bar, gap, head = 900, 80, 14, 14, 18
    height = 40 + sum(head + len(bars) * bar + gap for _, bars in rows) + 20

    def xpos(value):
        return left + (width - left - 90) * value / scale

    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">'
           % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14" font-weight="bold">%s</text>' % escape(title)]
    ypos = 36
    for label, bars in rows:
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (ypos + 12, escape(label)))
        ypos += head
        for cand, value in bars:
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 6, ypos + 10, cand))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>'
                       % (left, ypos, max(1.0, xpos(value) - left), bar - 3, COLOURS.get(cand, '#333')))
            out.append('<text x="%.1f" y="%d">×%.2f</text>' % (xpos(value) + 4, ypos + 10, value))
            ypos += bar
        ypos += gap
    one = xpos(1.0)
    out.append('<line x1="%.1f" y1="30" x2="%.1f" y2="%d" stroke="#000" stroke-dasharray="3,3"/>'
               % (one, one, ypos - gap + 4))
    out.append('<text x="%.1f" y="%d">×1.00</text>' % (one - 14, ypos + 10))
    out.append('</svg>')
    return '\n'.join(out) + '\n'


def write_all(run, meta, folder):
    """bench-TIME.{md,tsv,json,svg} and -logs/ in folder; returns (report text, base path)"""
    text, tsv = markdown(run, meta)
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, 'bench-%s%s' % (meta['when'], '-quick' if run.quick else ''))
    with open(base + '.md', 'w') as f:
        f.write(text + '\n')
    with open(base + '.tsv', 'w') as f:
        f.write(tsv)
    svg = chart_svg(run, 'Bridge bench %s: ratios to the reference' % meta['when'])
    if svg:
        with open(base + '.svg', 'w') as f:
            f.write(svg)
    with open(base + '.json', 'w') as f:
        json.dump({'meta': meta, 'cfg': run.cfg,
                   'results': {'%s/%s' % k: v for k, v in run.results.items()},
                   'samples': {'%s/%s' % k: v for k, v in run.samples.items()},
                   'notes': run.notes,
                   'checks': run.checks}, f, indent=1)
    shutil.copytree(run.logs, base + '-logs', dirs_exist_ok=True)
    return text, base
