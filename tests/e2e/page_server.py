"""Serves the test pages (tests/e2e) and the JavaScript client (sdk/js) on ADDRESS:PORT
(127.0.0.1 unless given), over HTTPS when given a certificate and its key, and writes what a
page POSTs to /report into FILE.

usage: page_server.py PORT FILE [ADDRESS CERTIFICATE KEY]"""
import http.server
import os
import ssl
import sys

PORT, REPORT = int(sys.argv[1]), sys.argv[2]
ADDRESS = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
HERE = os.path.dirname(os.path.abspath(__file__))
FOLDERS = [HERE, os.path.join(HERE, "..", "..", "sdk", "js")]
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8"}


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        name = os.path.basename(self.path.split("?")[0]) or "page.html"
        found = [os.path.join(folder, name) for folder in FOLDERS if os.path.isfile(os.path.join(folder, name))]
        if not found or os.path.splitext(name)[1] not in TYPES:
            self.send_error(404)
            return
        with open(found[0], "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", TYPES[os.path.splitext(name)[1]])
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        with open(REPORT + ".part", "wb") as f:
            f.write(body)
        os.replace(REPORT + ".part", REPORT)
        self.send_response(204)
        self.end_headers()


server = http.server.ThreadingHTTPServer((ADDRESS, PORT), Handler)
if len(sys.argv) > 5:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
