"""Serves page.html on 127.0.0.1:PORT and writes what the page POSTs to /report into FILE."""
import http.server
import os
import sys

PORT, REPORT = int(sys.argv[1]), sys.argv[2]
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page.html")


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(PAGE, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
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
