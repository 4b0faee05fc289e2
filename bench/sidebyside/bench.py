#!/usr/bin/env python3
"""bench.py - the measuring half of run.sh (run.sh makes the namespaces first).

Never opens a socket itself: every client, bridge and printer runs through
`ip netns exec <namespace>` in the two namespaces that run.sh created and
checked.  docs/performance.md says what is measured.
"""
import argparse
import datetime
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

import probe  # beside this file: its /proc readers

P = argparse.ArgumentParser()
P.add_argument('--desk', required=True)
P.add_argument('--printer', required=True)
P.add_argument('--run', required=True)
P.add_argument('--results', required=True)
P.add_argument('--hclient', required=True)
P.add_argument('--python', default=sys.executable)
P.add_argument('--bridge')
P.add_argument('--quick', action='store_true')
P.add_argument('--only', default='P1,P1R,P2,P3,P4,P5,P6', help='comma list of measures to run')
A = P.parse_args()
ONLY = set(x.strip().upper() for x in A.only.split(',') if x.strip())

HERE = os.path.dirname(os.path.abspath(__file__))
RUN = A.run
LOGS = os.path.join(RUN, 'logs')
PIDFILE = os.path.join(RUN, 'pids')
PROBE = os.path.join(HERE, 'probe.py')
CA = os.path.join(RUN, 'pki', 'ca.pem')
STATE_BODY = '{"state":{"serialNumber":"SN-1"}}'
CORS = [
    ('Access-Control-Allow-Origin', '*'),
    ('Access-Control-Allow-Methods', 'POST, GET, OPTIONS, PUT, DELETE'),
    ('Access-Control-Allow-Headers',
     'Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token'),
    ('Access-Control-Expose-Headers', 'Authorization'),
]
UPLOAD_BYTES = 256 * 1024 * 1024
Q = A.quick
CFG = {
    # P1: rounds x block = requests per candidate
    'p1_rounds': 5 if Q else 10, 'p1_block': 12 if Q else 30, 'p1_warm': 5 if Q else 10,
    'p2_reps': 3, 'p2_secs': 1 if Q else 5,
    'p3_reps': 1 if Q else 5,
    'p4_reps': 1 if Q else 5, 'p4_n': 200,
    'p5_starts': 2 if Q else 10, 'p5_idle': 0.5 if Q else 1.0,
    # P6: this many uploads of p6_mib at once, and the memory kept p6_after seconds later
    'p6_n': 50, 'p6_mib': 20, 'p6_after': 10,
    # the printer's CPU time is read over this many state calls per candidate, in P1 and P1r
    'cpu_calls': 200 if Q else 1000,
}
PORTS = {'nginx': 8001, 'stunnel': 8002, 'bridge': 8000}
UA = {'direct': 'bench-direct', 'nginx': 'bench-nginx', 'stunnel': 'bench-stunnel', 'bridge': 'bench-bridge',
      'probe': 'bench-probe'}
CANDS = ['direct', 'nginx', 'stunnel'] + (['bridge'] if A.bridge else [])
BRIDGES = [c for c in CANDS if c != 'direct']
REPORT_CANDS = list(CANDS)
T_START = time.monotonic()


def cpu_busy(secs=1.0):
    """share of the machine's CPU time that was busy over `secs` (from /proc/stat), in %"""
    def snap():
        with open('/proc/stat') as f:
            v = [int(x) for x in f.readline().split()[1:]]
        return sum(v), v[3] + v[4]   # total, idle + iowait
    t0, i0 = snap()
    time.sleep(secs)
    t1, i1 = snap()
    return 100.0 * (1 - (i1 - i0) / max(1, t1 - t0))


BUSY0 = cpu_busy()   # before anything of ours runs: the rest of the machine
BUDGET_S = 1800  # the whole bench stops itself after 30 min whatever happens


def budget():
    if time.monotonic() - T_START > BUDGET_S:
        die('time budget of %d s exceeded' % BUDGET_S)


def log(*a):
    sys.stderr.write('[%6.1fs] %s\n' % (time.monotonic() - T_START, ' '.join(str(x) for x in a)))
    sys.stderr.flush()


def die(msg):
    log('FATAL:', msg)
    sys.exit(1)


def ns_cmd(ns, cmd):
    return ['ip', 'netns', 'exec', ns] + list(cmd)


def desk(cmd):
    return ns_cmd(A.desk, cmd)


def run(cmd, timeout, **kw):
    """bounded subprocess.run; returns CompletedProcess (text)"""
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, **kw)
    except subprocess.TimeoutExpired as e:
        dec = lambda b: (b.decode(errors='replace') if isinstance(b, bytes) else (b or ''))
        return subprocess.CompletedProcess(cmd, 124, dec(e.stdout), dec(e.stderr) + '\n(time-out)')


def rotate(seq, k):
    k %= len(seq)
    return list(seq[k:]) + list(seq[:k])


def fmt_num(v, nd):
    if v is None:
        return 'n/a'
    return ('%.' + str(nd) + 'f') % v


# ------------------------------------------------------------------ processes

PROCS = {}


def write_pidfile():
    """PIDs of the long-running processes alive now, for run.sh's trap (rewritten on every start/stop)"""
    with open(PIDFILE + '.tmp', 'w') as f:
        f.write(''.join('%d\n' % p.pid for p in PROCS.values()))
    os.replace(PIDFILE + '.tmp', PIDFILE)


def start(name, ns, cmd, cwd=None, env=None):
    logf = open(os.path.join(LOGS, name + '.log'), 'ab')
    p = subprocess.Popen(ns_cmd(ns, cmd), cwd=cwd, env=env, stdout=logf, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    logf.close()
    PROCS[name] = p
    write_pidfile()
    return p


def children(pid):
    """every process below pid"""
    return probe.descendants(pid)[1:]


def stop(name):
    p = PROCS.pop(name, None)
    if p is None:
        return
    probe.stop(p, children(p.pid))   # e.g. nginx workers, normally gone with the master
    write_pidfile()


def serving_pids(cand):
    """processes that handle requests: nginx -> its workers, others -> the process itself"""
    p = PROCS.get(cand)
    if p is None:
        return []
    if cand == 'nginx':
        return children(p.pid)
    return [p.pid]


def mem(cand, key):
    vals = [probe.proc_kb(x, 'status', key) for x in serving_pids(cand)]
    vals = [v for v in vals if v is not None]
    return max(vals) if vals else None


def wait_port(port, timeout=20, proc=None):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        r = run(desk([A.python, PROBE, 'wait', str(port), '0.5']), 10)
        if r.returncode == 0:
            return True
        if r.returncode == 3:
            die('probe guard tripped')
        if proc is not None and proc.poll() is not None:
            return False   # exited before binding
    return False


# ------------------------------------------------------------------ configuration

def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def make_pki():
    d = os.path.join(RUN, 'pki')
    os.makedirs(d, exist_ok=True)
    key = os.environ.get('BENCH_KEY', 'rsa')  # rsa (2048) or ec (P-256)
    newkey = ['-newkey', 'rsa:2048'] if key == 'rsa' else ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256']
    write(os.path.join(d, 'leaf.ext'),
          'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
          'extendedKeyUsage=serverAuth\nsubjectAltName=IP:10.42.0.1,DNS:printer.bench\n')
    steps = []
    # The printer's CA and leaf, and an impostor's: the same names, signed by a CA that no
    # candidate trusts.
    for ca, leaf, name in (('ca', 'leaf', 'Bench Printer Root CA'), ('impostor-ca', 'impostor', 'Bench Impostor CA')):
        steps += [
            ['openssl', 'req', '-x509', '-nodes'] + newkey + ['-keyout', ca + '.key', '-out', ca + '.pem', '-days', '7',
             '-subj', '/CN=' + name, '-addext', 'basicConstraints=critical,CA:TRUE',
             '-addext', 'keyUsage=critical,keyCertSign,cRLSign'],
            ['openssl', 'req', '-nodes'] + newkey + ['-keyout', leaf + '.key', '-out', leaf + '.csr',
                                                     '-subj', '/CN=bench-printer'],
            ['openssl', 'x509', '-req', '-in', leaf + '.csr', '-CA', ca + '.pem', '-CAkey', ca + '.key',
             '-CAcreateserial', '-out', leaf + '.pem', '-days', '7', '-extfile', 'leaf.ext'],
            ['openssl', 'verify', '-CAfile', ca + '.pem', leaf + '.pem'],
        ]
    for s in steps:
        r = run(s, 60, cwd=d)
        if r.returncode != 0:
            die('openssl failed: %s\n%s' % (' '.join(s), r.stderr))
    return key


NGX_COMMON = """
user root;
daemon off;
master_process on;
worker_rlimit_nofile 16384;
pid {dir}/nginx.pid;
error_log {logs}/{name}-error.log warn;
events {{ worker_connections 8192; }}
"""
NGX_TEMPS = """
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
"""


# How the printer can be run: full handshakes on every call (as in every measure but P1r), with
# its session cache and tickets on (P1r), or as an impostor whose certificate no candidate may
# accept.
PRINTER_MODES = {
    'full': ('leaf', 'ssl_session_cache off;\n        ssl_session_tickets off;'),
    'resume': ('leaf', 'ssl_session_cache shared:bench:4m;\n        ssl_session_tickets on;'),
    'impostor': ('impostor', 'ssl_session_cache off;\n        ssl_session_tickets off;'),
}


def make_printer_conf():
    d = os.path.join(RUN, 'printer')
    os.makedirs(os.path.join(d, 'body'), exist_ok=True)
    for mode, (leaf, sessions) in PRINTER_MODES.items():
        write(os.path.join(d, 'nginx-%s.conf' % mode), printer_conf(d, leaf, sessions))
    return d


def printer_conf(d, leaf, sessions):
    pki = os.path.join(RUN, 'pki')
    return ('load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n' +
            NGX_COMMON.format(dir=d, logs=LOGS, name='printer') +
            'worker_processes 2;\nhttp {\n' + NGX_TEMPS.format(dir=d) + r"""
    log_format bench '$msec\t$request_method\t$uri\t$status\t$request_length\t$http_transfer_encoding\t$content_length\t$http_content_type\t$connection\t$connection_requests\t$ssl_protocol\t$ssl_session_reused\t$http_user_agent\t$request_time\t$request_body_file\t$remote_addr\t$ssl_curve';
    access_log %(logs)s/printer-access.log bench;
    server {
        listen 10.42.0.1:8000 ssl backlog=4096;
        ssl_certificate %(pki)s/%(leaf)s.pem;
        ssl_certificate_key %(pki)s/%(leaf)s.key;
        ssl_protocols TLSv1.3;
        %(sessions)s
        client_max_body_size 0;
        default_type application/json;
        location = /state { return 200 '{"state":{"serialNumber":"SN-1"}}'; }
        # the body is read to its end (and kept in a file that the harness checks and deletes)
        location = /file {
            client_body_in_file_only on;
            client_body_buffer_size 1m;
            echo_read_request_body;
            echo -n '{"ok":true}';
        }
        # answers 1 s after the whole body was read (P4)
        location = /commands { echo_read_request_body; echo_sleep 1; echo -n '{"ok":true}'; }
        location = /logs/read { echo_read_request_body; echo -n '{"logs":[]}'; }
        location / { return 404; }
    }
}
""" % {'logs': LOGS, 'pki': pki, 'leaf': leaf, 'sessions': sessions})


def make_nginx_bridge_conf(reuse):
    d = os.path.join(RUN, 'nginx-bridge' + ('-resume' if reuse else ''))
    os.makedirs(d, exist_ok=True)
    hdrs = ''.join('        add_header %s "%s" always;\n' % (k, v) for k, v in CORS)
    conf = (NGX_COMMON.format(dir=d, logs=LOGS, name='nginx-bridge') +
            'worker_processes auto;\nhttp {\n' + NGX_TEMPS.format(dir=d) + """
    access_log off;
    keepalive_requests 1000000;
    map $request_method $bench_ct { OPTIONS ""; default "application/json"; }
    server {
        listen 127.0.0.1:%(port)d backlog=4096;
        client_max_body_size 0;
        location ~ ^/(state|commands|file|logs/read)$ {
%(hdrs)s        add_header Content-Type $bench_ct always;
        if ($request_method = OPTIONS) { return 200; }
        proxy_pass https://10.42.0.1:8000;
        proxy_http_version 1.1;
        proxy_set_header Connection "close";
        proxy_ssl_verify on;
        proxy_ssl_name printer.bench;   # nginx checks DNS names only; the leaf carries IP:10.42.0.1 and DNS:printer.bench
        proxy_ssl_verify_depth 2;
        proxy_ssl_trusted_certificate %(ca)s;
        proxy_ssl_protocols TLSv1.2 TLSv1.3;
        proxy_ssl_session_reuse %(reuse)s;
        proxy_request_buffering off;
        proxy_hide_header Content-Type;
        proxy_connect_timeout 4s;
        proxy_send_timeout 60s;
        proxy_read_timeout 60s;
        }
    }
}
""" % {'port': PORTS['nginx'], 'hdrs': hdrs, 'ca': CA, 'reuse': 'on' if reuse else 'off'})
    write(os.path.join(d, 'nginx.conf'), conf)
    return d


def make_stunnel_conf(resume):
    d = os.path.join(RUN, 'stunnel' + ('-resume' if resume else ''))
    conf = """foreground = yes
pid =
debug = warning
[bridge]
client = yes
accept = 127.0.0.1:%d
connect = 10.42.0.1:8000
CAfile = %s
verifyChain = yes
sslVersionMin = TLSv1.2
sessionResume = %s
""" % (PORTS['stunnel'], CA, 'yes' if resume else 'no')
    write(os.path.join(d, 'stunnel.conf'), conf)
    return d


def prepare_bridge():
    """copy the program (or a .py bridge) into RUN/bridge with printer-ca.pem beside it"""
    global BRIDGE_ENV, ANCHOR_SETTLES
    if not A.bridge:
        return None
    src = os.path.abspath(A.bridge)
    d = os.path.join(RUN, 'bridge')
    os.makedirs(d, exist_ok=True)
    dst = os.path.join(d, os.path.basename(src))
    shutil.copy2(src, dst)
    shutil.copy2(CA, os.path.join(d, 'printer-ca.pem'))
    ANCHOR_SETTLES = time.monotonic() + 6
    if src.endswith('.py'):
        cmd = [A.python, dst]
    else:
        os.chmod(dst, 0o755)
        cmd = ['env', 'QT_QPA_PLATFORM=offscreen', dst]
        r = run(['readelf', '-d', src], 30)
        if '$ORIGIN' in r.stdout:   # libraries found relative to the executable: let the loader find them at the source
            BRIDGE_ENV = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(src))
            NOTES.append('bridge RUNPATH uses $ORIGIN; LD_LIBRARY_PATH=%s set for it' % os.path.dirname(src))
    return d, cmd


BRIDGE = BRIDGE_ENV = None
ANCHOR_SETTLES = 0.0  # when the bridge's copied anchor is old enough for its stamp to be kept
NGX_BRIDGE_DIRS = {}   # resuming (P1r) or not -> the nginx bridge's folder
STUNNEL_DIRS = {}
RESUME = False         # whether the candidates run as they do in P1r: keeping TLS sessions


def bridge_cmd(cand):
    if cand == 'nginx':
        d = NGX_BRIDGE_DIRS[RESUME]
        return ['nginx', '-p', d, '-c', os.path.join(d, 'nginx.conf'),
                '-e', os.path.join(LOGS, 'nginx-bridge-error.log')], d
    if cand == 'stunnel':
        d = STUNNEL_DIRS[RESUME]
        return ['stunnel4', os.path.join(d, 'stunnel.conf')], d
    if cand == 'bridge':
        return BRIDGE[1], BRIDGE[0]
    raise ValueError(cand)


def drop(cand, why):
    NOTES.append('%s dropped from the rest of the run: %s' % (cand, why))
    check('bridge binds its port', cand, False, why)
    log('dropping', cand, ':', why)
    stop(cand)
    for lst in (CANDS, BRIDGES):
        if cand in lst:
            lst.remove(cand)


def start_bridges():
    for c in BRIDGES:
        cmd, cwd = bridge_cmd(c)
        start(c, A.desk, cmd, cwd=cwd, env=BRIDGE_ENV if c == 'bridge' else None)
    for c in list(BRIDGES):
        if not wait_port(PORTS[c], proc=PROCS.get(c)):
            if c == 'bridge':
                p = PROCS.get(c)
                why = ('exited with status %s before binding' % p.returncode) if p and p.poll() is not None \
                    else 'did not bind 127.0.0.1:%d within 20 s' % PORTS[c]
                drop(c, why + ' (see logs/bridge.log)')
            else:
                die('%s did not bind 127.0.0.1:%d (see %s)' % (c, PORTS[c], LOGS))


def stop_bridges():
    for c in BRIDGES:
        stop(c)


# ------------------------------------------------------------------ printer log

LOG_FIELDS = ['msec', 'method', 'uri', 'status', 'request_length', 'te', 'content_length', 'ctype',
              'conn', 'conn_requests', 'ssl_protocol', 'ssl_reused', 'ua', 'request_time', 'body_file', 'remote',
              'ssl_curve']
ACCESS = None


def access_mark():
    try:
        return os.path.getsize(ACCESS)
    except OSError:
        return 0


def access_since(mark):
    time.sleep(0.05)
    with open(ACCESS) as f:
        f.seek(mark)
        rows = [dict(zip(LOG_FIELDS, line.rstrip('\n').split('\t'))) for line in f if line.strip()]
    for r in rows:
        r['cand'] = {v: k for k, v in UA.items()}.get(r.get('ua'), 'bridge')
    return rows


def body_files():
    d = os.path.join(RUN, 'printer', 'body')
    out = []
    for root, _, files in os.walk(d):
        out += [os.path.join(root, f) for f in files]
    return out


def clear_body_files():
    for f in body_files():
        os.unlink(f)


def tcpext(ns):
    """TcpExt counters of one namespace (read inside it)"""
    r = run(ns_cmd(ns, ['cat', '/proc/net/netstat']), 10)
    lines = [ln.split() for ln in r.stdout.splitlines() if ln.startswith('TcpExt:')]
    if len(lines) < 2:
        return {}
    return dict(zip(lines[0][1:], (int(x) for x in lines[1][1:])))


TCP_KEYS = ('ListenOverflows', 'ListenDrops', 'TCPSynRetrans')


def tcp_snapshot():
    return {ns: tcpext(ns) for ns in (A.desk, A.printer)}


def tcp_delta(a, b):
    out = {}
    for ns, key in ((A.desk, 'desk'), (A.printer, 'printer')):
        for k in TCP_KEYS:
            d = b[ns].get(k, 0) - a[ns].get(k, 0)
            if d:
                out['%s %s' % (key, k)] = d
    return out


# ------------------------------------------------------------------ clients

def url(cand, path):
    if cand == 'direct':
        return 'https://10.42.0.1:8000' + path
    return 'http://127.0.0.1:%d%s' % (PORTS[cand], path)


def hclient_args(cand):
    if cand == 'direct':
        # In P1r the direct client keeps its last session, in a file from one run to the next.
        resume = ['--resume', os.path.join(RUN, 'direct-session.pem')] if RESUME else []
        return ['--host', '10.42.0.1', '--port', '8000', '--tls', CA] + resume
    return ['--host', '127.0.0.1', '--port', str(PORTS[cand])]


def curl(cand, extra, timeout=120, stdin=None):
    cmd = ['curl', '-sS', '--max-time', str(timeout - 5), '-A', UA[cand]]
    if cand == 'direct':
        cmd += ['--cacert', CA]
    return run(desk(cmd + extra), timeout, stdin=stdin)


def parse_head(text):
    """curl -D - output -> (status, {lower-name: [values]})"""
    blocks = [b for b in re.split(r'\r?\n\r?\n', text) if b.startswith('HTTP/')]
    if not blocks:
        return None, {}
    lines = blocks[-1].splitlines()
    status = int(lines[0].split()[1])
    h = {}
    for ln in lines[1:]:
        if ':' in ln:
            k, v = ln.split(':', 1)
            h.setdefault(k.strip().lower(), []).append(v.strip())
    return status, h


# ------------------------------------------------------------------ results

RESULTS = {}   # (measure, cand) -> dict(value=, lo=, hi=, n=, extra=)
SAMPLES = {}   # (measure, cand) -> raw samples, in the order taken
CHECKS = []    # (check, cand, ok(bool|None), detail)
NOTES = []


def put(measure, cand, value, lo=None, hi=None, n=None, **extra):
    RESULTS[(measure, cand)] = dict(value=value, lo=lo, hi=hi, n=n, **extra)


def check(name, cand, ok, detail=''):
    CHECKS.append((name, cand, ok, detail))
    log('check %-34s %-8s %s %s' % (name, cand, 'ok' if ok else ('n/a' if ok is None else 'FAIL'), detail))


def pct(vals, q):
    s = sorted(vals)
    if not s:
        return None
    k = (len(s) - 1) * q
    f = int(k)
    c = min(f + 1, len(s) - 1)
    return s[f] + (s[c] - s[f]) * (k - f)


# ------------------------------------------------------------------ sanity

def sanity():
    log('sanity checks')
    rnd = os.path.join(RUN, 'sanity.bin')
    with open(rnd, 'wb') as f:
        f.write(os.urandom(1024 * 1024 + 12345))
    for c in CANDS:
        # GET /state
        r = curl(c, ['-D', '-', '-o', os.path.join(RUN, 'sanity-state.out'), url(c, '/state')], 30)
        st, h = parse_head(r.stdout)
        body = open(os.path.join(RUN, 'sanity-state.out')).read() if os.path.exists(os.path.join(RUN, 'sanity-state.out')) else ''
        ok = st == 200 and body == STATE_BODY
        detail = 'status %s, %d-byte body' % (st, len(body))
        if c in ('nginx', 'bridge'):
            ct = h.get('content-type', [])
            ok = ok and ct == ['application/json']
            detail += ', Content-Type %s' % ct
        check('GET /state -> 200, printer body', c, ok, detail)
        if not ok and c != 'bridge':
            die('sanity failed for %s: %s %s' % (c, r.stdout, r.stderr))
        # OPTIONS pre-flight
        if c in ('nginx', 'bridge'):
            r = curl(c, ['-D', '-', '-o', os.path.join(RUN, 'sanity-opt.out'), '-X', 'OPTIONS',
                         '-H', 'Origin: http://app.example', '-H', 'Access-Control-Request-Method: POST',
                         url(c, '/state')], 30)
            st, h = parse_head(r.stdout)
            body = open(os.path.join(RUN, 'sanity-opt.out')).read()
            bad = [k for k, v in CORS if h.get(k.lower()) != [v]]
            ok = st == 200 and body == '' and not bad
            check('OPTIONS /state -> 200, empty, CORS', c, ok,
                  'status %s, %d-byte body, CORS headers wrong/missing: %s' % (st, len(body), bad or 'none'))
            if not ok and c != 'bridge':
                die('sanity failed for %s' % c)
        # POST /file, 1 MiB + 12345 bytes, chunked: the printer must get it byte for byte
        clear_body_files()
        mark = access_mark()
        with open(rnd, 'rb') as fin:
            r = curl(c, ['-o', '/dev/null', '-w', '%{http_code}', '-X', 'POST', '-T', '-', '-H', 'Expect:',
                         '-H', 'Content-Type: application/octet-stream', url(c, '/file')], 60, stdin=fin)
        rows = [x for x in access_since(mark) if x['uri'] == '/file']
        files = body_files()
        same = len(files) == 1 and run(['cmp', '-s', rnd, files[0]], 30).returncode == 0
        ok = r.stdout.strip() == '200' and same and len(rows) == 1 and rows[0]['te'] == 'chunked'
        check('POST /file 1 MiB chunked arrives intact', c, ok,
              'client status %s, printer rows %d, TE %s, stored body identical: %s'
              % (r.stdout.strip(), len(rows), rows[0]['te'] if rows else '-', same))
        clear_body_files()
        if not ok and c != 'bridge':
            die('sanity failed for %s' % c)
    os.unlink(rnd)
    # Verification on everywhere: a printer whose certificate the bench's CA did not sign gets
    # no call through.
    start_printer('impostor')
    for c in CANDS:
        r = run(desk([A.hclient] + hclient_args(c) + ['--ua', UA[c], '--path', '/state', '--timeout', '10',
                                                      '--seq', '1']), 60)
        answer = r.stdout.strip() or r.stderr.strip()
        ok = answer.startswith('ERR')
        check('refuses a printer its CA did not sign', c, ok, answer[:120])
        if not ok and c != 'bridge':
            die('%s accepted the impostor printer' % c)
    start_printer('full')


# ------------------------------------------------------------------ P1

def cpu_ms(name):
    """user + system time the processes of name (the printer, a candidate: the process and every
    process below it) have used so far"""
    p = PROCS.get(name)
    if p is None:
        return None
    ticks = 0
    for pid in [p.pid] + children(p.pid):
        try:
            with open('/proc/%d/stat' % pid) as f:
                st = f.read()
            fields = st[st.rindex(')') + 2:].split()
            ticks += int(fields[11]) + int(fields[12])   # utime, stime
        except (OSError, ValueError, IndexError):
            pass
    return ticks * 1000.0 / os.sysconf('SC_CLK_TCK')


def printer_cpu(measure):
    """the printer's CPU time over cpu_calls state calls through each candidate, one after another,
    and the candidate's own (not direct's: that is the client)"""
    n = CFG['cpu_calls']
    for c in CANDS:
        budget()
        before, own = cpu_ms('printer'), cpu_ms(c)
        r = run(desk([A.hclient] + hclient_args(c) + ['--ua', UA[c], '--path', '/state', '--expect-body', STATE_BODY,
                      '--timeout', '10', '--seq', str(n)]), 600)
        time.sleep(0.1)   # the printer's last close
        used = cpu_ms('printer') - before
        ok = sum(1 for line in r.stdout.splitlines() if line.strip() and not line.startswith('ERR'))
        put(measure, c, used if ok == n else None, n=n, fails=n - ok)
        if own is not None:
            put(measure + '_own', c, cpu_ms(c) - own if ok == n else None, n=n, fails=n - ok)


def latency(measure):
    """GET /state one after another, a new connection each, in rounds across the candidates;
    then the checks that every call had a connection of its own and none is left open"""
    lat = {c: [] for c in CANDS}
    fails = {c: 0 for c in CANDS}
    rounds = {c: [] for c in CANDS}
    for c in CANDS:  # warm-up, discarded
        run(desk([A.hclient] + hclient_args(c) + ['--ua', UA[c], '--path', '/state', '--seq', str(CFG['p1_warm'])]), 120)
    mark = access_mark()
    for rd in range(CFG['p1_rounds']):
        for c in rotate(CANDS, rd):
            budget()
            r = run(desk([A.hclient] + hclient_args(c) + ['--ua', UA[c], '--path', '/state', '--expect-body', STATE_BODY,
                          '--timeout', '10', '--seq', str(CFG['p1_block'])]), 600)
            vals = []
            for line in r.stdout.splitlines():
                if line.startswith('ERR'):
                    fails[c] += 1
                elif line.strip():
                    vals.append(int(line.split()[0]) / 1000.0)
            if r.returncode not in (0, 1):
                fails[c] += CFG['p1_block'] - len(vals)
            lat[c] += vals
            if vals:
                rounds[c].append((statistics.median(vals), pct(vals, 0.9)))
    rows = access_since(mark)
    time.sleep(0.3)
    ss = run(desk(['ss', '-Htan', 'dst', '10.42.0.1']), 30).stdout
    states = {}
    for ln in ss.splitlines():
        if ln.strip():
            states[ln.split()[0]] = states.get(ln.split()[0], 0) + 1
    ss_open = sum(v for k, v in states.items() if k != 'TIME-WAIT')
    for c in CANDS:
        v = lat[c]
        med, p90 = (statistics.median(v), pct(v, 0.9)) if v else (None, None)
        rm = [x[0] for x in rounds[c]]
        r9 = [x[1] for x in rounds[c]]
        SAMPLES[(measure + '_ms', c)] = v
        put(measure + '_median', c, med, min(rm) if rm else None, max(rm) if rm else None, n=len(v), fails=fails[c])
        put(measure + '_p90', c, p90, min(r9) if r9 else None, max(r9) if r9 else None, n=len(v), fails=fails[c])
        mine = [x for x in rows if x['cand'] == c and x['uri'] == '/state']
        reused_conn = sum(1 for x in mine if x['conn_requests'] != '1')
        resumed = sum(1 for x in mine if x['ssl_reused'] == 'r')
        protos = sorted(set(x['ssl_protocol'] for x in mine))
        expect = CFG['p1_rounds'] * CFG['p1_block']
        if RESUME:
            put(measure + '_resumed', c, 100.0 * resumed / len(mine) if mine else None, n=len(mine))
        # Resumed sessions are what P1r measures; a connection that carries a second request is
        # pooling, which no measure allows.
        check(measure + ' one TLS connection per request', c,
              len(mine) == expect and reused_conn == 0 and (RESUME or resumed == 0),
              'printer saw %d of %d requests, on a reused connection: %d, TLS resumed: %d, %s, client failures %d'
              % (len(mine), expect, reused_conn, resumed, protos, fails[c]))
    # A key exchange costs the printer and the caller several times more on one curve than on
    # another: a candidate that offers another one is measured for its curve, not its work.
    curves = {}
    for x in rows:
        if x['uri'] == '/state':
            curves.setdefault(x.get('ssl_curve') or 'none', set()).add(x['cand'])
    check(measure + ' one key exchange for every candidate', 'all', len(curves) == 1,
          'at the printer: %s' % ', '.join('%s by %s' % (k, ', '.join(sorted(v))) for k, v in sorted(curves.items())))
    check(measure + ' no desk->printer connection left open', 'all', ss_open == 0,
          'desk sockets to 10.42.0.1 0.3 s after %s (ss): %s' % (measure, states or 'none'))


def p1():
    log('P1: GET /state latency, sequential, fresh connection and full handshake each')
    latency('P1')
    printer_cpu('P1_cpu')


def p1r():
    """P1 with the printer's session cache and tickets on and every candidate keeping sessions"""
    global RESUME
    log('P1r: GET /state latency, sequential, fresh connection each, TLS sessions resumed')
    stop_bridges()
    start_printer('resume')
    RESUME = True
    start_bridges()
    try:
        latency('P1r')
        printer_cpu('P1r_cpu')
    finally:
        stop_bridges()
        RESUME = False
        start_printer('full')
        start_bridges()


# ------------------------------------------------------------------ P2

def p2():
    cands = [c for c in ('nginx', 'bridge') if c in CANDS]
    log('P2: OPTIONS pre-flight throughput, keep-alive, wrk -c64 -t2 -d%ds' % CFG['p2_secs'])
    lua = os.path.join(RUN, 'options.lua')
    write(lua, 'wrk.method = "OPTIONS"\n')
    res = {c: [] for c in cands}
    extra = {c: {'non2xx': 0, 'sockerr': 0, 'p50': [], 'p99': []} for c in cands}
    mark = access_mark()
    for rep in range(CFG['p2_reps']):
        for c in rotate(cands, rep):
            budget()
            r = run(desk(['wrk', '-t2', '-c64', '-d%ds' % CFG['p2_secs'], '--latency', '--timeout', '2s', '-s', lua,
                          '-H', 'Origin: http://app.example', '-H', 'Access-Control-Request-Method: POST',
                          '-H', 'Access-Control-Request-Headers: content-type',
                          'http://127.0.0.1:%d/state' % PORTS[c]]), CFG['p2_secs'] + 60)
            m = re.search(r'Requests/sec:\s+([\d.]+)', r.stdout)
            if not m:
                log('wrk failed for', c, r.stdout, r.stderr)
                continue
            res[c].append(float(m.group(1)))
            m = re.search(r'Non-2xx or 3xx responses:\s+(\d+)', r.stdout)
            extra[c]['non2xx'] += int(m.group(1)) if m else 0
            m = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)', r.stdout)
            extra[c]['sockerr'] += sum(int(x) for x in m.groups()) if m else 0
            for q, key in (('50%', 'p50'), ('99%', 'p99')):
                m = re.search(r'\s%s\s+([\d.]+)(us|ms|s)\b' % q, r.stdout)
                if m:
                    extra[c][key].append(float(m.group(1)) * {'us': 0.001, 'ms': 1, 's': 1000}[m.group(2)])
    rows = access_since(mark)
    for c in cands:
        v = res[c]
        SAMPLES[('P2_rps', c)] = v
        put('P2_rps', c, statistics.median(v) if v else None, min(v) if v else None, max(v) if v else None, n=len(v),
            non2xx=extra[c]['non2xx'], sockerr=extra[c]['sockerr'],
            p50_ms=statistics.median(extra[c]['p50']) if extra[c]['p50'] else None,
            p99_ms=statistics.median(extra[c]['p99']) if extra[c]['p99'] else None)
        fwd = sum(1 for x in rows if x['method'] == 'OPTIONS')
        check('P2 pre-flights answered by the bridge', c, extra[c]['non2xx'] == 0 and fwd == 0,
              'non-2xx %d, socket errors %d, OPTIONS that reached the printer %d'
              % (extra[c]['non2xx'], extra[c]['sockerr'], fwd))


# ------------------------------------------------------------------ P3

def p3():
    log('P3: 256 MiB chunked POST /file')
    data = os.path.join(RUN, 'upload.bin')
    if not os.path.exists(data):
        with open(data, 'wb') as f:
            for _ in range(UPLOAD_BYTES // (16 << 20)):
                f.write(os.urandom(16 << 20))
            f.flush()
            os.fsync(f.fileno())   # written back now, not during the measure
    stop_bridges()
    start_bridges()
    time.sleep(0.3)
    hwm0 = {c: mem(c, 'VmHWM') for c in BRIDGES}
    times = {c: [] for c in CANDS}
    fails = {c: 0 for c in CANDS}
    intact = {c: [0, 0] for c in CANDS}  # [ok, checked]
    compared = set()
    clear_body_files()
    for c in CANDS:   # one warm-up upload each, not timed (the first upload after start is markedly slower)
        with open(data, 'rb') as fin:
            curl(c, ['-o', '/dev/null', '-X', 'POST', '-T', '-', '-H', 'Expect:',
                     '-H', 'Content-Type: application/octet-stream', url(c, '/file')], 180, stdin=fin)
        clear_body_files()
    for rep in range(CFG['p3_reps']):
        for c in rotate(CANDS, rep):
            budget()
            mark = access_mark()
            with open(data, 'rb') as fin:
                r = curl(c, ['-o', '/dev/null', '-w', '%{http_code} %{time_total} %{size_upload}', '-X', 'POST',
                             '-T', '-', '-H', 'Expect:', '-H', 'Content-Type: application/octet-stream',
                             url(c, '/file')], 180, stdin=fin)
            parts = r.stdout.split()
            rows = [x for x in access_since(mark) if x['uri'] == '/file']
            files = body_files()
            size_ok = len(files) == 1 and os.path.getsize(files[0]) == UPLOAD_BYTES
            same = size_ok
            if size_ok and c not in compared:   # byte-for-byte once per candidate
                same = run(['cmp', '-s', data, files[0]], 120).returncode == 0
                compared.add(c)
            ok = (len(parts) == 3 and parts[0] == '200' and same and len(rows) == 1 and rows[0]['te'] == 'chunked'
                  and rows[0]['content_length'] == str(UPLOAD_BYTES))   # nginx logs the de-chunked length
            intact[c][1] += 1
            if ok:
                intact[c][0] += 1
                times[c].append(float(parts[1]))
            else:
                fails[c] += 1
                log('P3 upload failed', c, r.stdout, r.stderr.strip()[:300], 'printer rows', rows,
                    'files', [(f, os.path.getsize(f)) for f in files])
            clear_body_files()
    hwm1 = {c: mem(c, 'VmHWM') for c in BRIDGES}
    for c in CANDS:
        v = times[c]
        SAMPLES[('P3_s', c)] = v
        put('P3_wall', c, statistics.median(v) if v else None, min(v) if v else None, max(v) if v else None,
            n=len(v), fails=fails[c], mib_s=(256 / statistics.median(v)) if v else None)
        if c != 'direct':
            put('P3_hwm', c, hwm1[c] / 1024 if hwm1[c] else None, hwm0[c] / 1024 if hwm0[c] else None,
                hwm1[c] / 1024 if hwm1[c] else None, n=len(v))
        check('P3 256 MiB bodies arrive complete', c, intact[c][0] == intact[c][1],
              '%d of %d uploads: 200, chunked at the printer, de-chunked length and stored body exactly %d bytes '
              '(first timed one compared byte for byte)'
              % (intact[c][0], intact[c][1], UPLOAD_BYTES))
    os.unlink(data)


# ------------------------------------------------------------------ P4

def p4():
    n = CFG['p4_n']
    log('P4: %d concurrent POST /commands, printer answers after 1 s' % n)
    stop_bridges()
    start_bridges()
    walls = {c: [] for c in CANDS}
    fails = {c: 0 for c in CANDS}
    maxs = {c: [] for c in CANDS}
    errs = {c: [] for c in CANDS}
    tcp = {c: {} for c in CANDS}
    # Idle after one call: what a first call maps of the TLS library's code is not what many
    # calls at once cost.
    for c in BRIDGES:
        run(desk([A.hclient] + hclient_args(c) + ['--ua', UA[c], '--method', 'POST', '--path', '/commands',
                                                  '--body', '{}', '--timeout', '10', '--seq', '1']), 30)
    time.sleep(0.5)
    idle = {c: mem(c, 'VmRSS') for c in BRIDGES}
    mark = access_mark()
    for rep in range(CFG['p4_reps']):
        for c in rotate(CANDS, rep):
            budget()
            t0 = tcp_snapshot()
            r = run(desk([A.hclient] + hclient_args(c) + [
                '--ua', UA[c], '--method', 'POST', '--path', '/commands', '--header', 'Content-Type: application/json',
                '--body', '{"commands":[{"name":"noop"}]}', '--chunked', '--expect-body', '{"ok":true}',
                '--timeout', '70', '--par', str(n)]), 120)
            for k, v in tcp_delta(t0, tcp_snapshot()).items():
                tcp[c][k] = tcp[c].get(k, 0) + v
            m = re.search(r'wall_us=(\d+) ok=(\d+) fail=(\d+) max_us=(\d+)', r.stdout)
            if not m:
                fails[c] += n
                errs[c].append(r.stderr.strip()[-300:])
                continue
            walls[c].append(int(m.group(1)) / 1e6)
            fails[c] += int(m.group(3))
            maxs[c].append(int(m.group(4)) / 1e6)
            if int(m.group(3)):
                errs[c] += sorted(set(re.findall(r'failed: (.*)', r.stderr)))[:3]
            time.sleep(0.5)
    rows = access_since(mark)
    hwm = {c: mem(c, 'VmHWM') for c in BRIDGES}
    for c in CANDS:
        v = walls[c]
        SAMPLES[('P4_s', c)] = v
        SAMPLES[('P4_max_request_s', c)] = maxs[c]
        put('P4_wall', c, statistics.median(v) if v else None, min(v) if v else None, max(v) if v else None, n=len(v),
            tcp=tcp[c])
        put('P4_fail', c, fails[c], n=n * CFG['p4_reps'])
        if c != 'direct':
            put('P4_hwm', c, hwm[c] / 1024 if hwm[c] else None)
            put('P4_over', c, (hwm[c] - idle[c]) / 1024 if hwm[c] and idle[c] else None)
        mine = [x for x in rows if x['cand'] == c and x['uri'] == '/commands']
        ok200 = sum(1 for x in mine if x['status'] == '200')
        check('P4 printer answered every command', c, ok200 == n * CFG['p4_reps'] and fails[c] == 0,
              'printer 200s %d of %d, client failures %d %s' % (ok200, n * CFG['p4_reps'], fails[c], errs[c][:3]))
    stop_bridges()


# ------------------------------------------------------------------ P6

def p6():
    """a burst of concurrent uploads, and what each bridge keeps of it once it is over"""
    n, size = CFG['p6_n'], CFG['p6_mib'] << 20
    log('P6: %d concurrent %d MiB chunked POST /file, memory %d s after' % (n, CFG['p6_mib'], CFG['p6_after']))
    data = os.path.join(RUN, 'upload-p6.bin')
    with open(data, 'wb') as f:
        f.write(os.urandom(size))
    stop_bridges()
    start_bridges()
    for c in BRIDGES:
        budget()
        time.sleep(0.5)
        idle = mem(c, 'VmRSS')
        procs = [subprocess.Popen(desk(['curl', '-sS', '--max-time', '120', '-A', UA[c], '-o', '/dev/null',
                                        '-w', '%{http_code}', '-X', 'POST', '-T', data, '-H', 'Expect:',
                                        '-H', 'Transfer-Encoding: chunked',
                                        '-H', 'Content-Type: application/octet-stream', url(c, '/file')]),
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                 for _ in range(n)]
        ok = sum(1 for p in procs if p.communicate(timeout=180)[0].strip() == '200')
        peak = mem(c, 'VmHWM')
        time.sleep(CFG['p6_after'])
        kept = mem(c, 'VmRSS')
        stored = [f for f in body_files() if os.path.getsize(f) == size]
        clear_body_files()
        mib = lambda kb: kb / 1024 if kb is not None else None
        put('P6_peak', c, mib(peak - idle) if peak and idle else None, n=n)
        put('P6_kept', c, mib(kept - idle) if kept and idle else None, n=n, idle_mib=mib(idle), kept_mib=mib(kept))
        check('P6 uploads arrive complete', c, ok == n and len(stored) == n,
              '%d of %d answered 200, %d bodies of exactly %d bytes at the printer' % (ok, n, len(stored), size))
    os.unlink(data)
    stop_bridges()


# ------------------------------------------------------------------ P5

def p5():
    log('P5: start-to-port-bound time and idle RSS (%d starts each)' % CFG['p5_starts'])
    stop_bridges()
    cands = BRIDGES
    bound = {c: [] for c in cands}
    rss = {c: [] for c in cands}
    pss = {c: [] for c in cands}
    nproc = {c: None for c in cands}
    bad = {c: 0 for c in cands}
    for i in range(CFG['p5_starts']):
        for c in rotate(cands, i):
            budget()
            cmd, cwd = bridge_cmd(c)
            r = run(desk([A.python, PROBE, 'startup', str(PORTS[c]), str(CFG['p5_idle']),
                          os.path.join(LOGS, c + '-p5.log'), cwd, '--'] + cmd), 60,
                    env=BRIDGE_ENV if c == 'bridge' else None)
            try:
                j = json.loads(r.stdout.strip().splitlines()[-1])
            except (ValueError, IndexError):
                j = {'error': r.stdout + r.stderr}
            if j.get('bound_ms') is None:
                bad[c] += 1
                log('P5 start failed', c, j)
                continue
            bound[c].append(j['bound_ms'])
            rss[c].append(j['rss_kb'] / 1024)
            pss[c].append(j.get('pss_kb', 0) / 1024)
            nproc[c] = j.get('nproc')
            time.sleep(0.2)
    for c in cands:
        v, m = bound[c], rss[c]
        SAMPLES[('P5_ms', c)] = v
        SAMPLES[('P5_rss_mib', c)] = m
        put('P5_bound', c, statistics.median(v) if v else None, min(v) if v else None, max(v) if v else None,
            n=len(v), fails=bad[c])
        put('P5_rss', c, statistics.median(m) if m else None, min(m) if m else None, max(m) if m else None, n=len(m),
            pss_mib=statistics.median(pss[c]) if pss[c] else None, nproc=nproc[c])


# ------------------------------------------------------------------ report

MEASURES = [
    # key, label, unit, decimals, reference candidate, higher is better
    ('P1_median', 'P1 GET /state latency, median (fresh conn.)', 'ms', 2, 'direct'),
    ('P1_p90', 'P1 GET /state latency, p90', 'ms', 2, 'direct'),
    ('P1_cpu', 'P1 printer CPU time for %d state calls, full handshakes' % CFG['cpu_calls'], 'ms', 0, None),
    ('P1_cpu_own', 'P1 the candidate\'s own CPU time for the same calls', 'ms', 0, 'nginx'),
    ('P1r_median', 'P1r GET /state latency, median (fresh conn., session resumed)', 'ms', 2, 'direct'),
    ('P1r_p90', 'P1r GET /state latency, p90', 'ms', 2, 'direct'),
    ('P1r_resumed', 'P1r handshakes the printer saw resumed (after warm-up)', '%', 1, None),
    ('P1r_cpu', 'P1r printer CPU time for %d state calls (×: of the same through P1)' % CFG['cpu_calls'],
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
    ('P5_rss', 'P5 idle RSS (all processes), %g s after bound' % CFG['p5_idle'], 'MiB', 1, 'nginx'),
    ('P6_peak', 'P6 %d concurrent %d MiB uploads: peak RSS over idle (VmHWM)' % (CFG['p6_n'], CFG['p6_mib']),
     'MiB', 1, None),
    ('P6_kept', 'P6 RSS over idle %d s after the uploads' % CFG['p6_after'], 'MiB', 1, None),
]


def cell(key, c, nd, ref):
    r = RESULTS.get((key, c))
    if r is None or r['value'] is None:
        return 'n/a'
    if key == 'P4_fail':
        return '%d/%d' % (r['value'], r['n'])
    s = fmt_num(r['value'], nd)
    if key == 'P1r_cpu':
        full = RESULTS.get(('P1_cpu', c))
        return s + (' ×%.2f' % (r['value'] / full['value']) if full and full['value'] else '')
    if key == 'P3_hwm':
        if r.get('lo') is not None:
            s += ' (before %s)' % fmt_num(r['lo'], nd)
    elif r.get('lo') is not None and r.get('hi') is not None and (r.get('n') or 0) > 1:
        s += ' [%s–%s]' % (fmt_num(r['lo'], nd), fmt_num(r['hi'], nd))
    if ref and c != ref:
        rr = RESULTS.get((key, ref))
        if rr and rr['value']:
            s += ' ×%.2f' % (r['value'] / rr['value'])
    return s


def report(meta):
    cols = REPORT_CANDS
    out = []
    out.append('| measure | unit | ratio to | ' + ' | '.join(cols) + ' |')
    out.append('|---|---|---|' + '---|' * len(cols))
    tsv = ['measure\tunit\tcandidate\tvalue\tmin\tmax\tn\tratio\treference']
    for key, label, unit, nd, ref in MEASURES:
        if not any((key, c) in RESULTS for c in cols):
            continue
        out.append('| %s | %s | %s | %s |' % (label, unit, ref or '-', ' | '.join(cell(key, c, nd, ref) for c in cols)))
        for c in cols:
            r = RESULTS.get((key, c))
            if r is None:
                continue
            rr = RESULTS.get((key, ref)) if ref else None
            ratio = (r['value'] / rr['value']) if (rr and rr['value'] and r['value'] is not None) else None
            rnd = lambda x: None if x is None else round(x, max(nd, 3))
            tsv.append('\t'.join(str(x) if x is not None else '' for x in
                                 (key, unit, c, rnd(r['value']), rnd(r.get('lo')), rnd(r.get('hi')), r.get('n'),
                                  round(ratio, 3) if ratio else None, ref)))
    extra = []
    d0 = RESULTS.get(('P1_median', 'direct'))
    for c in cols:
        r = RESULTS.get(('P1_median', c))
        if r and r['value'] is not None:
            add = (' (adds %+.2f ms to direct)' % (r['value'] - d0['value'])) if (d0 and d0['value'] and c != 'direct') else ''
            extra.append('P1 %s: %d requests measured, %d failed%s' % (c, r['n'], r['fails'], add))
    for c in cols:
        r = RESULTS.get(('P2_rps', c))
        if r and r['value']:
            extra.append('P2 %s: wrk latency p50 %s ms, p99 %s ms, non-2xx %d, socket errors %d' % (
                c, fmt_num(r['p50_ms'], 3), fmt_num(r['p99_ms'], 3), r['non2xx'], r['sockerr']))
    for c in cols:
        r = RESULTS.get(('P3_wall', c))
        if r and r['value']:
            extra.append('P3 %s: %.0f MiB/s, failed uploads %d' % (c, r['mib_s'], r['fails']))
    for c in cols:
        r = RESULTS.get(('P4_wall', c))
        if r and r['value']:
            extra.append('P4 %s: %.2f s beyond the printer\'s 1 s (median of %d repeats); TCP counters over its repeats: %s'
                         % (c, r['value'] - 1.0, r['n'],
                            ', '.join('%s %d' % kv for kv in sorted(r['tcp'].items())) or 'no listen overflow, drop or SYN retransmit'))
    for c in cols:
        r = RESULTS.get(('P6_kept', c))
        if r and r['value'] is not None:
            extra.append('P6 %s: idle %s MiB, %s MiB %d s after the uploads'
                         % (c, fmt_num(r['idle_mib'], 1), fmt_num(r['kept_mib'], 1), CFG['p6_after']))
    for c in cols:
        r = RESULTS.get(('P5_rss', c))
        if r and r['value']:
            extra.append('P5 %s: idle RSS summed over %s process(es); PSS %s MiB' % (c, r['nproc'], fmt_num(r['pss_mib'], 1)))
    chk = ['| check | candidate | result | detail |', '|---|---|---|---|']
    for name, c, ok, detail in CHECKS:
        chk.append('| %s | %s | %s | %s |' % (name, c, 'ok' if ok else ('n/a' if ok is None else 'FAIL'),
                                                detail.replace('|', '/')))
    text = '\n'.join([
        '## Bridge bench %s (%s)' % (meta['when'], 'quick' if Q else 'full'),
        '',
        'Candidates: ' + ', '.join('%s%s' % (c, {'direct': ' (client→printer HTTPS)',
                                                  'nginx': ' (127.0.0.1:8001)',
                                                  'stunnel': ' (127.0.0.1:8002, no CORS)',
                                                  'bridge': ' (127.0.0.1:8000, %s)' % os.path.basename(str(meta.get('bridge')))}[c])
                                   for c in cols),
        'Cells: median [min–max over rounds/repeats] ×ratio to the "ratio to" column.',
        'Settings: %s; printer key %s; %s; %s' % (json.dumps(CFG), meta['key'], meta['host'], meta['load']),
        '',
    ] + out + ['', 'Details:', ''] + ['- ' + e for e in extra] + ['', 'Checks:', ''] + chk +
        ([''] + ['Note: ' + n for n in NOTES] if NOTES else []) +
        ['', 'Total bench time: %.0f s' % (time.monotonic() - T_START)])
    return text, '\n'.join(tsv) + '\n'


def chart_svg(title):
    """Bars of every candidate's ratio to each measure's reference (1.0 marked); lower is better
    except where the unit is a rate (req/s), which the label says."""
    cols = [c for c in REPORT_CANDS]
    colour = {'direct': '#7f7f7f', 'nginx': '#2b7bba', 'stunnel': '#8e6bbf', 'bridge': '#e63231'}
    rows = []
    for key, label, unit, nd, ref in MEASURES:
        if not ref:
            continue
        rr = RESULTS.get((key, ref))
        if not rr or not rr.get('value'):
            continue
        bars = []
        for c in cols:
            r = RESULTS.get((key, c))
            if r and r.get('value') is not None:
                bars.append((c, r['value'] / rr['value']))
        if bars:
            better = 'higher is better' if unit.endswith('/s') else 'lower is better'
            rows.append(('%s (×%s; %s)' % (label, ref, better), bars))
    if not rows:
        return None
    top = max(v for _, bars in rows for _, v in bars)
    scale = max(2.0, top * 1.1)
    w, left, bar, gap, head = 900, 80, 14, 14, 18
    height = 40 + sum(head + len(b) * bar + gap for _, b in rows) + 20
    x = lambda v: left + (w - left - 90) * v / scale
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" font-size="11">' % (w, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="20" font-size="14" font-weight="bold">%s</text>' % html_escape(title)]
    y = 36
    for label, bars in rows:
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 12, html_escape(label)))
        y += head
        for c, v in bars:
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' % (left - 6, y + 10, c))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' % (left, y, max(1.0, x(v) - left), bar - 3, colour.get(c, '#333')))
            out.append('<text x="%.1f" y="%d">×%.2f</text>' % (x(v) + 4, y + 10, v))
            y += bar
        y += gap
    one = x(1.0)
    out.append('<line x1="%.1f" y1="30" x2="%.1f" y2="%d" stroke="#000" stroke-dasharray="3,3"/>' % (one, one, y - gap + 4))
    out.append('<text x="%.1f" y="%d">×1.00</text>' % (one - 14, y + 10))
    out.append('</svg>')
    return '\n'.join(out) + '\n'


def html_escape(text):
    return str(text).replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')


PRINTER_DIR = None


def start_printer(mode):
    """(re)starts the fake printer in one of PRINTER_MODES and waits until it answers"""
    stop('printer')
    conf = os.path.join(PRINTER_DIR, 'nginx-%s.conf' % mode)
    start('printer', A.printer, ['nginx', '-p', PRINTER_DIR, '-c', conf,
                                 '-e', os.path.join(LOGS, 'printer-error.log')], cwd=PRINTER_DIR)
    # Checked from the desk side, over TCP without TLS, which every mode answers with a 400.
    for _ in range(100):
        r = run(desk([A.hclient, '--host', '10.42.0.1', '--port', '8000', '--ua', UA['probe'],
                      '--expect', '400', '--seq', '1', '--timeout', '2']), 10)
        if r.returncode == 0:
            return
        time.sleep(0.1)
    die('fake printer (%s) not reachable from the desk namespace: %s %s' % (mode, r.stdout, r.stderr))


def main():
    global ACCESS, BRIDGE, PRINTER_DIR
    os.makedirs(LOGS, exist_ok=True)
    when = datetime.datetime.now().strftime('%Y%m%d-%H%M%S')
    key = make_pki()
    # Every process from here on takes OpenSSL's own defaults, as the bridge does, whatever this
    # machine's configuration asks for (its key exchange groups, say).
    os.environ['OPENSSL_CONF'] = os.path.join(RUN, 'openssl.cnf')
    write(os.environ['OPENSSL_CONF'], '# empty: OpenSSL\'s defaults\n')
    PRINTER_DIR = make_printer_conf()
    for resume in (False, True):
        NGX_BRIDGE_DIRS[resume] = make_nginx_bridge_conf(resume)
        STUNNEL_DIRS[resume] = make_stunnel_conf(resume)
    BRIDGE = prepare_bridge()
    ACCESS = os.path.join(LOGS, 'printer-access.log')
    confs = [(A.printer, PRINTER_DIR, 'nginx-%s.conf' % m) for m in PRINTER_MODES]
    confs += [(A.desk, d, 'nginx.conf') for d in NGX_BRIDGE_DIRS.values()]
    for ns, d, conf in confs:   # nginx -t binds: do it in the namespace
        r = run(ns_cmd(ns, ['nginx', '-t', '-p', d, '-c', os.path.join(d, conf),
                            '-e', os.path.join(LOGS, 'nginx-t.log')]), 30)
        if r.returncode != 0:
            die('nginx -t failed for %s:\n%s' % (os.path.join(d, conf), r.stderr))
    r = run(desk([A.python, PROBE, 'wait', '1', '0']), 10)  # the probe's own root-namespace guard
    if r.returncode == 3:
        die('probe guard tripped')
    start_printer('full')
    start_bridges()
    sanity()
    # An installed anchor is older than any call; the bridge trusts a file's stamp only once its
    # last change is 5 s old, and reads a newer one again on every call.
    settle = ANCHOR_SETTLES - time.monotonic()
    if settle > 0:
        log('waiting %.1f s until the bridge\'s anchor is 6 s old' % settle)
        time.sleep(settle)
    for name, fn in (('P1', p1), ('P1R', p1r), ('P2', p2), ('P3', p3), ('P4', p4), ('P5', p5), ('P6', p6)):
        if name in ONLY:
            fn()
    stop_bridges()
    stop('printer')
    meta = {'load': 'CPU busy with nothing of the bench running: %.0f%% for 1 s before, %.0f%% for 1 s after'
                    % (BUSY0, cpu_busy()),
            'when': when, 'key': {'rsa': 'RSA-2048', 'ec': 'ECDSA P-256'}.get(key, key),
            'bridge': A.bridge,
            # What the run could use (taskset narrows it), and what the machine has.
            'host': 'ran on %d cores (of %d), %s' % (len(os.sched_getaffinity(0)), os.cpu_count(),
                                                      os.uname().release)}
    text, tsv = report(meta)
    os.makedirs(A.results, exist_ok=True)
    base = os.path.join(A.results, 'bench-%s%s' % (when, '-quick' if Q else ''))
    with open(base + '.md', 'w') as f:
        f.write(text + '\n')
    with open(base + '.tsv', 'w') as f:
        f.write(tsv)
    svg = chart_svg('Bridge bench %s: ratios to the reference' % when)
    if svg:
        with open(base + '.svg', 'w') as f:
            f.write(svg)
    with open(base + '.json', 'w') as f:
        json.dump({'meta': meta, 'cfg': CFG,
                   'results': {'%s/%s' % k: v for k, v in RESULTS.items()},
                   'samples': {'%s/%s' % k: v for k, v in SAMPLES.items()},
                   'notes': NOTES,
                   'checks': CHECKS}, f, indent=1)
    shutil.copytree(LOGS, base + '-logs', dirs_exist_ok=True)
    print(text)
    log('written %s.{md,tsv,json,svg} and %s-logs/' % (base, base))
    return 4 if any(ok is False for _, _, ok, _ in CHECKS) else 0


if __name__ == '__main__':
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(130))
    rc = 1
    try:
        rc = main()
    finally:
        for name in list(PROCS):
            stop(name)
    sys.exit(rc)
