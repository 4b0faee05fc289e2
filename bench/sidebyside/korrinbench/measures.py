"""What the run checks and measures: the sanity checks, then P1-P6 (docs/performance.md)."""
import json
import os
import re
import statistics
import subprocess
import time

from .candidates import AGENTS, CORS, PORTS, parse_head
from .printer import STATE_BODY
from .run import call, rotate, write
from .topology import PROBE

UPLOAD_BYTES = 256 * 1024 * 1024


def p90(values):
    """the 90th percentile, interpolated between the two nearest samples"""
    if len(values) == 1:
        return values[0]
    return statistics.quantiles(values, n=10, method='inclusive')[-1]


def spread(values):
    """(median, min, max) of values, Nones when there are none"""
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def upload(run, cand, data, write_out, timeout):
    """a chunked POST /file of the file data through cand (curl)"""
    with open(data, 'rb') as fin:
        return run.candidates.curl(cand, ['-o', '/dev/null'] + write_out + ['-X', 'POST', '-T', '-', '-H', 'Expect:',
                                          '-H', 'Content-Type: application/octet-stream',
                                          run.candidates.url(cand, '/file')], timeout, stdin=fin)


# ------------------------------------------------------------------ sanity

def sanity(run):
    """every candidate answers and forwards exactly, and none accepts an impostor printer"""
    cands, printer = run.candidates, run.printer
    run.log('sanity checks')
    rnd = run.path('sanity.bin')
    with open(rnd, 'wb') as f:
        f.write(os.urandom(1024 * 1024 + 12345))
    state_out, options_out = run.path('sanity-state.out'), run.path('sanity-opt.out')
    for cand in cands.names:
        result = cands.curl(cand, ['-D', '-', '-o', state_out, cands.url(cand, '/state')], 30)
        status, headers = parse_head(result.stdout)
        body = open(state_out).read() if os.path.exists(state_out) else ''
        ok = status == 200 and body == STATE_BODY
        detail = 'status %s, %d-byte body' % (status, len(body))
        if cand in ('nginx', 'bridge'):
            ctype = headers.get('content-type', [])
            ok = ok and ctype == ['application/json']
            detail += ', Content-Type %s' % ctype
        run.check('GET /state -> 200, printer body', cand, ok, detail)
        if not ok and cand != 'bridge':
            run.die('sanity failed for %s: %s %s' % (cand, result.stdout, result.stderr))
        if cand in ('nginx', 'bridge'):
            result = cands.curl(cand, ['-D', '-', '-o', options_out, '-X', 'OPTIONS',
                                       '-H', 'Origin: http://app.example', '-H', 'Access-Control-Request-Method: POST',
                                       cands.url(cand, '/state')], 30)
            status, headers = parse_head(result.stdout)
            body = open(options_out).read()
            bad = [k for k, v in CORS if headers.get(k.lower()) != [v]]
            ok = status == 200 and body == '' and not bad
            run.check('OPTIONS /state -> 200, empty, CORS', cand, ok,
                      'status %s, %d-byte body, CORS headers wrong/missing: %s' % (status, len(body), bad or 'none'))
            if not ok and cand != 'bridge':
                run.die('sanity failed for %s' % cand)
        # POST /file, 1 MiB + 12345 bytes, chunked: the printer must get it byte for byte
        printer.clear_body_files()
        mark = printer.mark()
        result = upload(run, cand, rnd, ['-w', '%{http_code}'], 60)
        rows = [x for x in printer.requests_since(mark) if x['uri'] == '/file']
        files = printer.body_files()
        same = len(files) == 1 and call(['cmp', '-s', rnd, files[0]], 30).returncode == 0
        ok = result.stdout.strip() == '200' and same and len(rows) == 1 and rows[0]['te'] == 'chunked'
        run.check('POST /file 1 MiB chunked arrives intact', cand, ok,
                  'client status %s, printer rows %d, TE %s, stored body identical: %s'
                  % (result.stdout.strip(), len(rows), rows[0]['te'] if rows else '-', same))
        printer.clear_body_files()
        if not ok and cand != 'bridge':
            run.die('sanity failed for %s' % cand)
    os.unlink(rnd)
    # Verification on everywhere: a printer whose certificate the bench's CA did not sign gets
    # no call through.
    printer.start('impostor')
    for cand in cands.names:
        result = cands.hclient(cand, ['--path', '/state', '--timeout', '10', '--seq', '1'], 60)
        answer = result.stdout.strip() or result.stderr.strip()
        ok = answer.startswith('ERR')
        run.check('refuses a printer its CA did not sign', cand, ok, answer[:120])
        if not ok and cand != 'bridge':
            run.die('%s accepted the impostor printer' % cand)
    printer.start('full')


# ------------------------------------------------------------------ P1

def printer_cpu(run, measure):
    """the printer's CPU time over cpu_calls state calls through each candidate, one after another,
    and the candidate's own (not direct's: that is the client)"""
    calls = run.cfg['cpu_calls']
    for cand in run.candidates.names:
        run.within_budget()
        before, own = run.procs.cpu_ms('printer'), run.procs.cpu_ms(cand)
        result = run.candidates.hclient(cand, ['--path', '/state', '--expect-body', STATE_BODY,
                                               '--timeout', '10', '--seq', str(calls)], 600)
        time.sleep(0.1)   # the printer's last close
        used = run.procs.cpu_ms('printer') - before
        ok = sum(1 for line in result.stdout.splitlines() if line.strip() and not line.startswith('ERR'))
        run.put(measure, cand, used if ok == calls else None, n=calls, fails=calls - ok)
        if own is not None:
            run.put(measure + '_own', cand, run.procs.cpu_ms(cand) - own if ok == calls else None,
                    n=calls, fails=calls - ok)


def latency(run, measure):
    """GET /state one after another, a new connection each, in rounds across the candidates;
    then the checks that every call had a connection of its own and none is left open"""
    cfg, cands = run.cfg, run.candidates
    lat = {c: [] for c in cands.names}
    fails = {c: 0 for c in cands.names}
    rounds = {c: [] for c in cands.names}
    for cand in cands.names:  # warm-up, discarded
        cands.hclient(cand, ['--path', '/state', '--seq', str(cfg['p1_warm'])], 120)
    mark = run.printer.mark()
    for round_no in range(cfg['p1_rounds']):
        for cand in rotate(cands.names, round_no):
            run.within_budget()
            result = cands.hclient(cand, ['--path', '/state', '--expect-body', STATE_BODY,
                                          '--timeout', '10', '--seq', str(cfg['p1_block'])], 600)
            vals = []
            for line in result.stdout.splitlines():
                if line.startswith('ERR'):
                    fails[cand] += 1
                elif line.strip():
                    vals.append(int(line.split()[0]) / 1000.0)
            if result.returncode not in (0, 1):
                fails[cand] += cfg['p1_block'] - len(vals)
            lat[cand] += vals
            if vals:
                rounds[cand].append((statistics.median(vals), p90(vals)))
    rows = run.printer.requests_since(mark)
    time.sleep(0.3)
    sockets = call(run.net.desk(['ss', '-Htan', 'dst', '10.42.0.1']), 30).stdout
    states = {}
    for line in sockets.splitlines():
        if line.strip():
            states[line.split()[0]] = states.get(line.split()[0], 0) + 1
    still_open = sum(v for k, v in states.items() if k != 'TIME-WAIT')
    for cand in cands.names:
        vals = lat[cand]
        median, high = (statistics.median(vals), p90(vals)) if vals else (None, None)
        medians = [x[0] for x in rounds[cand]]
        highs = [x[1] for x in rounds[cand]]
        run.samples[(measure + '_ms', cand)] = vals
        run.put(measure + '_median', cand, median, min(medians) if medians else None,
                max(medians) if medians else None, n=len(vals), fails=fails[cand])
        run.put(measure + '_p90', cand, high, min(highs) if highs else None, max(highs) if highs else None,
                n=len(vals), fails=fails[cand])
        mine = [x for x in rows if x['cand'] == cand and x['uri'] == '/state']
        reused_conn = sum(1 for x in mine if x['conn_requests'] != '1')
        resumed = sum(1 for x in mine if x['ssl_reused'] == 'r')
        protos = sorted(set(x['ssl_protocol'] for x in mine))
        expect = cfg['p1_rounds'] * cfg['p1_block']
        if cands.resume:
            run.put(measure + '_resumed', cand, 100.0 * resumed / len(mine) if mine else None, n=len(mine))
        # Resumed sessions are what P1r measures; a connection that carries a second request is
        # pooling, which no measure allows.
        run.check(measure + ' one TLS connection per request', cand,
                  len(mine) == expect and reused_conn == 0 and (cands.resume or resumed == 0),
                  'printer saw %d of %d requests, on a reused connection: %d, TLS resumed: %d, %s, client failures %d'
                  % (len(mine), expect, reused_conn, resumed, protos, fails[cand]))
    # A key exchange costs the printer and the caller several times more on one curve than on
    # another: a candidate that offers another one is measured for its curve, not its work.
    curves = {}
    for row in rows:
        if row['uri'] == '/state':
            curves.setdefault(row.get('ssl_curve') or 'none', set()).add(row['cand'])
    run.check(measure + ' one key exchange for every candidate', 'all', len(curves) == 1,
              'at the printer: %s' % ', '.join('%s by %s' % (k, ', '.join(sorted(v))) for k, v in sorted(curves.items())))
    run.check(measure + ' no desk->printer connection left open', 'all', still_open == 0,
              'desk sockets to 10.42.0.1 0.3 s after %s (ss): %s' % (measure, states or 'none'))


def p1(run):
    run.log('P1: GET /state latency, sequential, fresh connection and full handshake each')
    latency(run, 'P1')
    printer_cpu(run, 'P1_cpu')


def p1r(run):
    """P1 with the printer's session cache and tickets on and every candidate keeping sessions"""
    cands = run.candidates
    run.log('P1r: GET /state latency, sequential, fresh connection each, TLS sessions resumed')
    cands.stop()
    run.printer.start('resume')
    cands.resume = True
    cands.start()
    try:
        latency(run, 'P1r')
        printer_cpu(run, 'P1r_cpu')
    finally:
        cands.stop()
        cands.resume = False
        run.printer.start('full')
        cands.start()


# ------------------------------------------------------------------ P2

def p2(run):
    cfg = run.cfg
    cands = [c for c in ('nginx', 'bridge') if c in run.candidates.names]
    run.log('P2: OPTIONS pre-flight throughput, keep-alive, wrk -c64 -t2 -d%ds' % cfg['p2_secs'])
    lua = run.path('options.lua')
    write(lua, 'wrk.method = "OPTIONS"\n')
    rates = {c: [] for c in cands}
    extra = {c: {'non2xx': 0, 'sockerr': 0, 'p50': [], 'p99': []} for c in cands}
    mark = run.printer.mark()
    for rep in range(cfg['p2_reps']):
        for cand in rotate(cands, rep):
            run.within_budget()
            result = call(run.net.desk(['wrk', '-t2', '-c64', '-d%ds' % cfg['p2_secs'], '--latency', '--timeout', '2s',
                                        '-s', lua, '-H', 'Origin: http://app.example',
                                        '-H', 'Access-Control-Request-Method: POST',
                                        '-H', 'Access-Control-Request-Headers: content-type',
                                        'http://127.0.0.1:%d/state' % PORTS[cand]]), cfg['p2_secs'] + 60)
            out = result.stdout
            found = re.search(r'Requests/sec:\s+([\d.]+)', out)
            if not found:
                run.log('wrk failed for', cand, out, result.stderr)
                continue
            rates[cand].append(float(found.group(1)))
            found = re.search(r'Non-2xx or 3xx responses:\s+(\d+)', out)
            extra[cand]['non2xx'] += int(found.group(1)) if found else 0
            found = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', out)
            extra[cand]['sockerr'] += sum(int(x) for x in found.groups()) if found else 0
            for quantile, key in (('50%', 'p50'), ('99%', 'p99')):
                found = re.search(r'\s%s\s+([\d.]+)(us|ms|s)\b' % quantile, out)
                if found:
                    extra[cand][key].append(float(found.group(1)) * {'us': 0.001, 'ms': 1, 's': 1000}[found.group(2)])
    rows = run.printer.requests_since(mark)
    for cand in cands:
        vals = rates[cand]
        run.samples[('P2_rps', cand)] = vals
        run.put('P2_rps', cand, *spread(vals), n=len(vals),
                non2xx=extra[cand]['non2xx'], sockerr=extra[cand]['sockerr'],
                p50_ms=statistics.median(extra[cand]['p50']) if extra[cand]['p50'] else None,
                p99_ms=statistics.median(extra[cand]['p99']) if extra[cand]['p99'] else None)
        forwarded = sum(1 for x in rows if x['method'] == 'OPTIONS')
        run.check('P2 pre-flights answered by the bridge', cand, extra[cand]['non2xx'] == 0 and forwarded == 0,
                  'non-2xx %d, socket errors %d, OPTIONS that reached the printer %d'
                  % (extra[cand]['non2xx'], extra[cand]['sockerr'], forwarded))


# ------------------------------------------------------------------ P3

def p3(run):
    cands, printer, procs = run.candidates, run.printer, run.procs
    run.log('P3: 256 MiB chunked POST /file')
    data = run.path('upload.bin')
    if not os.path.exists(data):
        with open(data, 'wb') as f:
            for _ in range(UPLOAD_BYTES // (16 << 20)):
                f.write(os.urandom(16 << 20))
            f.flush()
            os.fsync(f.fileno())   # written back now, not during the measure
    cands.restart()
    time.sleep(0.3)
    hwm0 = {c: procs.mem(c, 'VmHWM') for c in cands.bridges}
    times = {c: [] for c in cands.names}
    fails = {c: 0 for c in cands.names}
    intact = {c: [0, 0] for c in cands.names}  # [ok, checked]
    compared = set()
    printer.clear_body_files()
    for cand in cands.names:   # one warm-up upload each, not timed (the first upload after start is markedly slower)
        upload(run, cand, data, [], 180)
        printer.clear_body_files()
    for rep in range(run.cfg['p3_reps']):
        for cand in rotate(cands.names, rep):
            run.within_budget()
            mark = printer.mark()
            result = upload(run, cand, data, ['-w', '%{http_code} %{time_total} %{size_upload}'], 180)
            parts = result.stdout.split()
            rows = [x for x in printer.requests_since(mark) if x['uri'] == '/file']
            files = printer.body_files()
            size_ok = len(files) == 1 and os.path.getsize(files[0]) == UPLOAD_BYTES
            same = size_ok
            if size_ok and cand not in compared:   # byte-for-byte once per candidate
                same = call(['cmp', '-s', data, files[0]], 120).returncode == 0
                compared.add(cand)
            ok = (len(parts) == 3 and parts[0] == '200' and same and len(rows) == 1 and rows[0]['te'] == 'chunked'
                  and rows[0]['content_length'] == str(UPLOAD_BYTES))   # nginx logs the de-chunked length
            intact[cand][1] += 1
            if ok:
                intact[cand][0] += 1
                times[cand].append(float(parts[1]))
            else:
                fails[cand] += 1
                run.log('P3 upload failed', cand, result.stdout, result.stderr.strip()[:300], 'printer rows', rows,
                        'files', [(f, os.path.getsize(f)) for f in files])
            printer.clear_body_files()
    hwm1 = {c: procs.mem(c, 'VmHWM') for c in cands.bridges}
    for cand in cands.names:
        vals = times[cand]
        run.samples[('P3_s', cand)] = vals
        run.put('P3_wall', cand, *spread(vals), n=len(vals), fails=fails[cand],
                mib_s=(256 / statistics.median(vals)) if vals else None)
        if cand != 'direct':
            run.put('P3_hwm', cand, hwm1[cand] / 1024 if hwm1[cand] else None, hwm0[cand] / 1024 if hwm0[cand] else None,
                    hwm1[cand] / 1024 if hwm1[cand] else None, n=len(vals))
        run.check('P3 256 MiB bodies arrive complete', cand, intact[cand][0] == intact[cand][1],
                  '%d of %d uploads: 200, chunked at the printer, de-chunked length and stored body exactly %d bytes '
                  '(first timed one compared byte for byte)'
                  % (intact[cand][0], intact[cand][1], UPLOAD_BYTES))
    os.unlink(data)


# ------------------------------------------------------------------ P4

def p4(run):
    cfg, cands, procs = run.cfg, run.candidates, run.procs
    calls = cfg['p4_n']
    run.log('P4: %d concurrent POST /commands, printer answers after 1 s' % calls)
    cands.restart()
    walls = {c: [] for c in cands.names}
    fails = {c: 0 for c in cands.names}
    slowest = {c: [] for c in cands.names}
    errors = {c: [] for c in cands.names}
    tcp = {c: {} for c in cands.names}
    # Idle after one call: what a first call maps of the TLS library's code is not what many
    # calls at once cost.
    for cand in cands.bridges:
        cands.hclient(cand, ['--method', 'POST', '--path', '/commands', '--body', '{}', '--timeout', '10',
                             '--seq', '1'], 30)
    time.sleep(0.5)
    idle = {c: procs.mem(c, 'VmRSS') for c in cands.bridges}
    mark = run.printer.mark()
    for rep in range(cfg['p4_reps']):
        for cand in rotate(cands.names, rep):
            run.within_budget()
            before = run.net.tcp_snapshot()
            result = cands.hclient(cand, [
                '--method', 'POST', '--path', '/commands', '--header', 'Content-Type: application/json',
                '--body', '{"commands":[{"name":"noop"}]}', '--chunked', '--expect-body', '{"ok":true}',
                '--timeout', '70', '--par', str(calls)], 120)
            for key, value in run.net.tcp_delta(before, run.net.tcp_snapshot()).items():
                tcp[cand][key] = tcp[cand].get(key, 0) + value
            found = re.search(r'wall_us=(\d+) ok=(\d+) fail=(\d+) max_us=(\d+)', result.stdout)
            if not found:
                fails[cand] += calls
                errors[cand].append(result.stderr.strip()[-300:])
                continue
            walls[cand].append(int(found.group(1)) / 1e6)
            fails[cand] += int(found.group(3))
            slowest[cand].append(int(found.group(4)) / 1e6)
            if int(found.group(3)):
                errors[cand] += sorted(set(re.findall(r'failed: (.*)', result.stderr)))[:3]
            time.sleep(0.5)
    rows = run.printer.requests_since(mark)
    hwm = {c: procs.mem(c, 'VmHWM') for c in cands.bridges}
    for cand in cands.names:
        vals = walls[cand]
        run.samples[('P4_s', cand)] = vals
        run.samples[('P4_max_request_s', cand)] = slowest[cand]
        run.put('P4_wall', cand, *spread(vals), n=len(vals), tcp=tcp[cand])
        run.put('P4_fail', cand, fails[cand], n=calls * cfg['p4_reps'])
        if cand != 'direct':
            run.put('P4_hwm', cand, hwm[cand] / 1024 if hwm[cand] else None)
            run.put('P4_over', cand, (hwm[cand] - idle[cand]) / 1024 if hwm[cand] and idle[cand] else None)
        mine = [x for x in rows if x['cand'] == cand and x['uri'] == '/commands']
        ok200 = sum(1 for x in mine if x['status'] == '200')
        run.check('P4 printer answered every command', cand, ok200 == calls * cfg['p4_reps'] and fails[cand] == 0,
                  'printer 200s %d of %d, client failures %d %s'
                  % (ok200, calls * cfg['p4_reps'], fails[cand], errors[cand][:3]))
    cands.stop()


# ------------------------------------------------------------------ P5

def p5(run):
    cfg, cands = run.cfg, run.candidates
    run.log('P5: start-to-port-bound time and idle RSS (%d starts each)' % cfg['p5_starts'])
    cands.stop()
    names = cands.bridges
    bound = {c: [] for c in names}
    rss = {c: [] for c in names}
    pss = {c: [] for c in names}
    nproc = {c: None for c in names}
    bad = {c: 0 for c in names}
    for start_no in range(cfg['p5_starts']):
        for cand in rotate(names, start_no):
            run.within_budget()
            cmd, cwd = cands.command(cand)
            result = call(run.net.desk([run.net.python, PROBE, 'startup', str(PORTS[cand]), str(cfg['p5_idle']),
                                        os.path.join(run.logs, cand + '-p5.log'), cwd, '--'] + cmd), 60,
                          env=cands.env(cand))
            try:
                started = json.loads(result.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                started = {'error': result.stdout + result.stderr}
            if started.get('bound_ms') is None:
                bad[cand] += 1
                run.log('P5 start failed', cand, started)
                continue
            bound[cand].append(started['bound_ms'])
            rss[cand].append(started['rss_kb'] / 1024)
            pss[cand].append(started.get('pss_kb', 0) / 1024)
            nproc[cand] = started.get('nproc')
            time.sleep(0.2)
    for cand in names:
        run.samples[('P5_ms', cand)] = bound[cand]
        run.samples[('P5_rss_mib', cand)] = rss[cand]
        run.put('P5_bound', cand, *spread(bound[cand]), n=len(bound[cand]), fails=bad[cand])
        run.put('P5_rss', cand, *spread(rss[cand]), n=len(rss[cand]),
                pss_mib=statistics.median(pss[cand]) if pss[cand] else None, nproc=nproc[cand])


# ------------------------------------------------------------------ P6

def p6(run):
    """a burst of concurrent uploads, and what each bridge keeps of it once it is over"""
    cfg, cands, procs, printer = run.cfg, run.candidates, run.procs, run.printer
    uploads, size = cfg['p6_n'], cfg['p6_mib'] << 20
    run.log('P6: %d concurrent %d MiB chunked POST /file, memory %d s after' % (uploads, cfg['p6_mib'], cfg['p6_after']))
    data = run.path('upload-p6.bin')
    with open(data, 'wb') as f:
        f.write(os.urandom(size))
    cands.restart()

    def mib(kb):
        return kb / 1024 if kb is not None else None

    for cand in cands.bridges:
        run.within_budget()
        time.sleep(0.5)
        idle = procs.mem(cand, 'VmRSS')
        curls = [subprocess.Popen(run.net.desk(['curl', '-sS', '--max-time', '120', '-A', AGENTS[cand], '-o', '/dev/null',
                                                '-w', '%{http_code}', '-X', 'POST', '-T', data, '-H', 'Expect:',
                                                '-H', 'Transfer-Encoding: chunked',
                                                '-H', 'Content-Type: application/octet-stream',
                                                cands.url(cand, '/file')]),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                 for _ in range(uploads)]
        ok = sum(1 for proc in curls if proc.communicate(timeout=180)[0].strip() == '200')
        peak = procs.mem(cand, 'VmHWM')
        time.sleep(cfg['p6_after'])
        kept = procs.mem(cand, 'VmRSS')
        stored = [f for f in printer.body_files() if os.path.getsize(f) == size]
        printer.clear_body_files()
        run.put('P6_peak', cand, mib(peak - idle) if peak and idle else None, n=uploads)
        run.put('P6_kept', cand, mib(kept - idle) if kept and idle else None, n=uploads,
                idle_mib=mib(idle), kept_mib=mib(kept))
        run.check('P6 uploads arrive complete', cand, ok == uploads and len(stored) == uploads,
                  '%d of %d answered 200, %d bodies of exactly %d bytes at the printer' % (ok, uploads, len(stored), size))
    os.unlink(data)
    cands.stop()


# In the order they run; `--only` picks among them by name.
ALL = (('P1', p1), ('P1R', p1r), ('P2', p2), ('P3', p3), ('P4', p4), ('P5', p5), ('P6', p6))
