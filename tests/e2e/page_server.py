"""Serves the test pages (tests/e2e) and the JavaScript client (sdk/js) on 127.0.0.1:PORT, and
writes what a page POSTs to /report into FILE."""
import http.server
import os
import sys

PORT, REPORT = int(sys.argv[1]), sys.argv[2]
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


http.server.HTTPServer(("127.0.0.1", PORT), Handler).serve_forever()
