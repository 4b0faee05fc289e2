"""The two namespaces run.sh made, the processes the run starts in them, and the run's
certificates."""
import os
import subprocess
import time

from . import probe
from .run import call, write

PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'probe.py')
TCP_KEYS = ('ListenOverflows', 'ListenDrops', 'TCPSynRetrans')


def cpu_busy(secs=1.0):
    """share of the machine's CPU time that was busy over `secs` (from /proc/stat), in %"""
    def snap():
        with open('/proc/stat') as f:
            ticks = [int(x) for x in f.readline().split()[1:]]
        return sum(ticks), ticks[3] + ticks[4]   # total, idle + iowait
    total0, idle0 = snap()
    time.sleep(secs)
    total1, idle1 = snap()
    return 100.0 * (1 - (idle1 - idle0) / max(1, total1 - total0))


class Namespaces:
    def __init__(self, run, desk, printer, python):
        self.run = run
        self.desk_ns = desk
        self.printer_ns = printer
        self.python = python

    @staticmethod
    def inside(ns, cmd):
        return ['ip', 'netns', 'exec', ns] + list(cmd)

    def desk(self, cmd):
        return self.inside(self.desk_ns, cmd)

    def probe_guard(self):
        """the probe's own check that it is in the desk namespace, before it is relied on"""
        if call(self.desk([self.python, PROBE, 'wait', '1', '0']), 10).returncode == 3:
            self.run.die('probe guard tripped')

    def wait_port(self, port, timeout=20, proc=None):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            result = call(self.desk([self.python, PROBE, 'wait', str(port), '0.5']), 10)
            if result.returncode == 0:
                return True
            if result.returncode == 3:
                self.run.die('probe guard tripped')
            if proc is not None and proc.poll() is not None:
                return False   # exited before binding
        return False

    def tcpext(self, ns):
        """TcpExt counters of one namespace (read inside it)"""
        out = call(self.inside(ns, ['cat', '/proc/net/netstat']), 10).stdout
        lines = [ln.split() for ln in out.splitlines() if ln.startswith('TcpExt:')]
        if len(lines) < 2:
            return {}
        return dict(zip(lines[0][1:], (int(x) for x in lines[1][1:])))

    def tcp_snapshot(self):
        return {ns: self.tcpext(ns) for ns in (self.desk_ns, self.printer_ns)}

    def tcp_delta(self, before, after):
        out = {}
        for ns, side in ((self.desk_ns, 'desk'), (self.printer_ns, 'printer')):
            for key in TCP_KEYS:
                delta = after[ns].get(key, 0) - before[ns].get(key, 0)
                if delta:
                    out['%s %s' % (side, key)] = delta
        return out


class Processes:
    """the long-running processes of the run, by name; run.sh's trap ends them by PID too"""

    def __init__(self, run):
        self.run = run
        self.by_name = {}

    def get(self, name):
        return self.by_name.get(name)

    def _write_pidfile(self):
        pidfile = self.run.pidfile
        with open(pidfile + '.tmp', 'w') as f:
            f.write(''.join('%d\n' % proc.pid for proc in self.by_name.values()))
        os.replace(pidfile + '.tmp', pidfile)

    def start(self, name, ns, cmd, cwd=None, env=None):
        logf = open(os.path.join(self.run.logs, name + '.log'), 'ab')
        proc = subprocess.Popen(Namespaces.inside(ns, cmd), cwd=cwd, env=env, stdout=logf,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        logf.close()
        self.by_name[name] = proc
        self._write_pidfile()
        return proc

    @staticmethod
    def children(pid):
        """every process below pid"""
        return probe.descendants(pid)[1:]

    def stop(self, name):
        proc = self.by_name.pop(name, None)
        if proc is None:
            return
        probe.stop(proc, self.children(proc.pid))   # e.g. nginx workers, normally gone with the master
        self._write_pidfile()

    def stop_all(self):
        for name in list(self.by_name):
            self.stop(name)

    def serving_pids(self, name):
        """processes that handle requests: nginx -> its workers, others -> the process itself"""
        proc = self.by_name.get(name)
        if proc is None:
            return []
        if name == 'nginx':
            return self.children(proc.pid)
        return [proc.pid]

    def mem(self, name, key):
        values = [probe.proc_kb(pid, 'status', key) for pid in self.serving_pids(name)]
        values = [v for v in values if v is not None]
        return max(values) if values else None

    def cpu_ms(self, name):
        """user + system time the processes of name (the process and every process below it)
        have used so far"""
        proc = self.by_name.get(name)
        if proc is None:
            return None
        ticks = 0
        for pid in [proc.pid] + self.children(proc.pid):
            try:
                with open('/proc/%d/stat' % pid) as f:
                    stat = f.read()
                fields = stat[stat.rindex(')') + 2:].split()
                ticks += int(fields[11]) + int(fields[12])   # utime, stime
            except (OSError, ValueError, IndexError):
                pass
        return ticks * 1000.0 / os.sysconf('SC_CLK_TCK')


def make_pki(run):
    """the printer's CA and leaf, and an impostor's: the same names, signed by a CA that no
    candidate trusts; returns the key kind"""
    os.makedirs(run.pki, exist_ok=True)
    key = os.environ.get('BENCH_KEY', 'rsa')  # rsa (2048) or ec (P-256)
    newkey = ['-newkey', 'rsa:2048'] if key == 'rsa' else ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256']
    write(os.path.join(run.pki, 'leaf.ext'),
          'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\n'
          'extendedKeyUsage=serverAuth\nsubjectAltName=IP:10.42.0.1,DNS:printer.bench\n')
    steps = []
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
    for step in steps:
        result = call(step, 60, cwd=run.pki)
        if result.returncode != 0:
            run.die('openssl failed: %s\n%s' % (' '.join(step), result.stderr))
    return key


# What every nginx of the run (the printer, the nginx candidate) starts with.
NGINX_COMMON = """
user root;
daemon off;
master_process on;
worker_rlimit_nofile 16384;
pid {dir}/nginx.pid;
error_log {logs}/{name}-error.log warn;
events {{ worker_connections 8192; }}
"""
NGINX_TEMPS = """
    client_body_temp_path {dir}/body;
    proxy_temp_path {dir}/proxy;
    fastcgi_temp_path {dir}/fastcgi;
    uwsgi_temp_path {dir}/uwsgi;
    scgi_temp_path {dir}/scgi;
"""


def nginx_check(run, ns, folder, conf):
    """nginx -t binds, so it runs in the namespace the server will"""
    result = call(Namespaces.inside(ns, ['nginx', '-t', '-p', folder, '-c', os.path.join(folder, conf),
                                         '-e', os.path.join(run.logs, 'nginx-t.log')]), 30)
    if result.returncode != 0:
        run.die('nginx -t failed for %s:\n%s' % (os.path.join(folder, conf), result.stderr))
