"""The fake printer: nginx with HTTPS on 10.42.0.1:8000 in the printer namespace, its access
log (which candidate called, on which connection, resumed or not) and the bodies it stored."""
import os
import time

from .run import call, write
from .topology import NGINX_COMMON, NGINX_TEMPS, nginx_check

STATE_BODY = '{"state":{"serialNumber":"SN-1"}}'
PROBE_UA = 'bench-probe'

# How the printer can be run: full handshakes on every call (as in every measure but P1r), with
# its session cache and tickets on (P1r), or as an impostor whose certificate no candidate may
# accept.
MODES = {
    'full': ('leaf', 'ssl_session_cache off;\n        ssl_session_tickets off;'),
    'resume': ('leaf', 'ssl_session_cache shared:bench:4m;\n        ssl_session_tickets on;'),
    'impostor': ('impostor', 'ssl_session_cache off;\n        ssl_session_tickets off;'),
}

LOG_FIELDS = ['msec', 'method', 'uri', 'status', 'request_length', 'te', 'content_length', 'ctype',
              'conn', 'conn_requests', 'ssl_protocol', 'ssl_reused', 'ua', 'request_time', 'body_file', 'remote',
              'ssl_curve']


def conf(run, folder, leaf, sessions):
    return ('load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n' +
            NGINX_COMMON.format(dir=folder, logs=run.logs, name='printer') +
            'worker_processes 2;\nhttp {\n' + NGINX_TEMPS.format(dir=folder) + r"""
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
""" % {'logs': run.logs, 'pki': run.pki, 'leaf': leaf, 'sessions': sessions})


class Printer:
    def __init__(self, run, agents):
        self.run = run
        self.dir = run.path('printer')
        self.access = os.path.join(run.logs, 'printer-access.log')
        self.by_agent = {ua: cand for cand, ua in agents.items()}   # anything else is the bridge
        os.makedirs(os.path.join(self.dir, 'body'), exist_ok=True)
        for mode, (leaf, sessions) in MODES.items():
            write(os.path.join(self.dir, 'nginx-%s.conf' % mode), conf(run, self.dir, leaf, sessions))

    def check_confs(self):
        for mode in MODES:
            nginx_check(self.run, self.run.net.printer_ns, self.dir, 'nginx-%s.conf' % mode)

    def start(self, mode):
        """(re)starts the printer in one of MODES and waits until it answers"""
        run = self.run
        run.procs.stop('printer')
        conf_file = os.path.join(self.dir, 'nginx-%s.conf' % mode)
        pinned = ['taskset', '-c', run.args.printer_cpus] if run.args.printer_cpus else []
        run.procs.start('printer', run.net.printer_ns,
                        pinned + ['nginx', '-p', self.dir, '-c', conf_file, '-e', os.path.join(run.logs, 'printer-error.log')],
                        cwd=self.dir)
        # Checked from the desk side, over TCP without TLS, which every mode answers with a 400.
        for _ in range(100):
            proc = run.procs.get('printer')
            if proc.poll() is not None:   # a bad --printer-cpus, say
                run.die('fake printer (%s) exited with status %s (see %s)'
                        % (mode, proc.returncode, os.path.join(run.logs, 'printer.log')))
            result = call(run.net.desk([run.args.hclient, '--host', '10.42.0.1', '--port', '8000', '--ua', PROBE_UA,
                                        '--expect', '400', '--seq', '1', '--timeout', '2']), 10)
            if result.returncode == 0:
                return
            time.sleep(0.1)
        run.die('fake printer (%s) not reachable from the desk namespace: %s %s'
                % (mode, result.stdout, result.stderr))

    def stop(self):
        self.run.procs.stop('printer')

    def mark(self):
        try:
            return os.path.getsize(self.access)
        except OSError:
            return 0

    def requests_since(self, mark):
        """the access log's rows after mark, each with the candidate that made it"""
        time.sleep(0.05)
        with open(self.access) as f:
            f.seek(mark)
            rows = [dict(zip(LOG_FIELDS, line.rstrip('\n').split('\t'))) for line in f if line.strip()]
        for row in rows:
            row['cand'] = self.by_agent.get(row.get('ua'), 'bridge')
        return rows

    def body_files(self):
        out = []
        for root, _, files in os.walk(os.path.join(self.dir, 'body')):
            out += [os.path.join(root, name) for name in files]
        return out

    def clear_body_files(self):
        for name in self.body_files():
            os.unlink(name)
