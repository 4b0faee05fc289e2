"""The candidates, all in the desk namespace: direct (the client calls the printer itself),
nginx, stunnel and the bridge; how each is configured, started and called."""
import os
import re
import shutil
import time

from .printer import PROBE_UA
from .run import call, write
from .topology import NGINX_COMMON, NGINX_TEMPS, nginx_check

CORS = [
    ('Access-Control-Allow-Origin', '*'),
    ('Access-Control-Allow-Methods', 'POST, GET, OPTIONS, PUT, DELETE'),
    ('Access-Control-Allow-Headers',
     'Accept, Content-Type, Content-Length, Accept-Encoding, Authorization,X-CSRF-Token'),
    ('Access-Control-Expose-Headers', 'Authorization'),
]
PORTS = {'nginx': 8001, 'stunnel': 8002, 'bridge': 8000}
# The printer's log tells the candidates apart by these.
AGENTS = {'direct': 'bench-direct', 'nginx': 'bench-nginx', 'stunnel': 'bench-stunnel', 'bridge': 'bench-bridge',
          'probe': PROBE_UA}


def nginx_conf(run, reuse):
    folder = run.path('nginx-bridge' + ('-resume' if reuse else ''))
    os.makedirs(folder, exist_ok=True)
    headers = ''.join('        add_header %s "%s" always;\n' % (k, v) for k, v in CORS)
    text = (NGINX_COMMON.format(dir=folder, logs=run.logs, name='nginx-bridge') +
            'worker_processes auto;\nhttp {\n' + NGINX_TEMPS.format(dir=folder) + """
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
""" % {'port': PORTS['nginx'], 'hdrs': headers, 'ca': run.ca, 'reuse': 'on' if reuse else 'off'})
    write(os.path.join(folder, 'nginx.conf'), text)
    return folder


def stunnel_conf(run, resume):
    folder = run.path('stunnel' + ('-resume' if resume else ''))
    text = """foreground = yes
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
""" % (PORTS['stunnel'], run.ca, 'yes' if resume else 'no')
    write(os.path.join(folder, 'stunnel.conf'), text)
    return folder


def parse_head(text):
    """curl -D - output -> (status, {lower-name: [values]})"""
    blocks = [b for b in re.split(r'\r?\n\r?\n', text) if b.startswith('HTTP/')]
    if not blocks:
        return None, {}
    lines = blocks[-1].splitlines()
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ':' in line:
            name, value = line.split(':', 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
    return status, headers


class Candidates:
    """the candidates still in the run (`names`), those that are processes of their own
    (`bridges`), and whether they run as in P1r, keeping TLS sessions (`resume`)"""

    def __init__(self, run):
        self.run = run
        self.bridge_file = run.args.bridge
        self.names = ['direct', 'nginx', 'stunnel'] + (['bridge'] if self.bridge_file else [])
        self.bridges = [c for c in self.names if c != 'direct']
        self.reported = list(self.names)   # a dropped candidate keeps its column
        self.resume = False
        self.nginx_dirs = {reuse: nginx_conf(run, reuse) for reuse in (False, True)}
        self.stunnel_dirs = {resume: stunnel_conf(run, resume) for resume in (False, True)}
        self.bridge = None   # (folder, command) of the bridge under test
        self.bridge_env = None
        self.anchor_settles = 0.0   # when the bridge's copied anchor is old enough for its stamp to be kept

    def check_confs(self):
        for folder in self.nginx_dirs.values():
            nginx_check(self.run, self.run.net.desk_ns, folder, 'nginx.conf')

    def prepare_bridge(self):
        """copies the program (or a .py bridge) into the run's bridge/ with printer-ca.pem beside it"""
        if not self.bridge_file:
            return
        run = self.run
        src = os.path.abspath(self.bridge_file)
        folder = run.path('bridge')
        os.makedirs(folder, exist_ok=True)
        dst = os.path.join(folder, os.path.basename(src))
        shutil.copy2(src, dst)
        shutil.copy2(run.ca, os.path.join(folder, 'printer-ca.pem'))
        self.anchor_settles = time.monotonic() + 6
        if src.endswith('.py'):
            cmd = [run.net.python, dst]
        else:
            os.chmod(dst, 0o755)
            cmd = ['env', 'QT_QPA_PLATFORM=offscreen', dst]
            if '$ORIGIN' in call(['readelf', '-d', src], 30).stdout:
                # libraries found relative to the executable: let the loader find them at the source
                self.bridge_env = dict(os.environ, LD_LIBRARY_PATH=os.path.dirname(src))
                run.notes.append('bridge RUNPATH uses $ORIGIN; LD_LIBRARY_PATH=%s set for it' % os.path.dirname(src))
        self.bridge = folder, cmd

    def command(self, cand):
        """(command, folder) that starts a candidate"""
        logs = self.run.logs
        if cand == 'nginx':
            folder = self.nginx_dirs[self.resume]
            return ['nginx', '-p', folder, '-c', os.path.join(folder, 'nginx.conf'),
                    '-e', os.path.join(logs, 'nginx-bridge-error.log')], folder
        if cand == 'stunnel':
            folder = self.stunnel_dirs[self.resume]
            return ['stunnel4', os.path.join(folder, 'stunnel.conf')], folder
        if cand == 'bridge':
            return self.bridge[1], self.bridge[0]
        raise ValueError(cand)

    def env(self, cand):
        return self.bridge_env if cand == 'bridge' else None

    def drop(self, cand, why):
        run = self.run
        run.notes.append('%s dropped from the rest of the run: %s' % (cand, why))
        run.check('bridge binds its port', cand, False, why)
        run.log('dropping', cand, ':', why)
        run.procs.stop(cand)
        for names in (self.names, self.bridges):
            if cand in names:
                names.remove(cand)

    def start(self):
        run = self.run
        for cand in self.bridges:
            cmd, cwd = self.command(cand)
            run.procs.start(cand, run.net.desk_ns, cmd, cwd=cwd, env=self.env(cand))
        for cand in list(self.bridges):
            if run.net.wait_port(PORTS[cand], proc=run.procs.get(cand)):
                continue
            if cand != 'bridge':
                run.die('%s did not bind 127.0.0.1:%d (see %s)' % (cand, PORTS[cand], run.logs))
            proc = run.procs.get(cand)
            why = ('exited with status %s before binding' % proc.returncode) if proc and proc.poll() is not None \
                else 'did not bind 127.0.0.1:%d within 20 s' % PORTS[cand]
            self.drop(cand, why + ' (see logs/bridge.log)')

    def stop(self):
        for cand in self.bridges:
            self.run.procs.stop(cand)

    def restart(self):
        self.stop()
        self.start()

    def url(self, cand, path):
        if cand == 'direct':
            return 'https://10.42.0.1:8000' + path
        return 'http://127.0.0.1:%d%s' % (PORTS[cand], path)

    def client_args(self, cand):
        """hclient's arguments that reach the printer through cand"""
        if cand == 'direct':
            # In P1r the direct client keeps its last session, in a file from one run to the next.
            resume = ['--resume', self.run.path('direct-session.pem')] if self.resume else []
            return ['--host', '10.42.0.1', '--port', '8000', '--tls', self.run.ca] + resume
        return ['--host', '127.0.0.1', '--port', str(PORTS[cand])]

    def hclient(self, cand, args, timeout):
        """hclient in the desk namespace, calling through cand"""
        run = self.run
        return call(run.net.desk([run.args.hclient] + self.client_args(cand) + ['--ua', AGENTS[cand]] + args), timeout)

    def curl(self, cand, extra, timeout=120, stdin=None):
        cmd = ['curl', '-sS', '--max-time', str(timeout - 5), '-A', AGENTS[cand]]
        if cand == 'direct':
            cmd += ['--cacert', self.run.ca]
        return call(self.run.net.desk(cmd + extra), timeout, stdin=stdin)
