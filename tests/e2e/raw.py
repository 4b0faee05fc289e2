#!/usr/bin/python3
"""Sends one request written byte for byte to the bridge on 127.0.0.1:8000, from the namespace
it runs in, and prints what came back until the bridge closed the connection (or ten seconds
passed), as JSON: {"answer": text, "closed": true when the bridge closed it}.

usage: raw.py REQUEST   (Python escapes such as \\r\\n are resolved)
"""
import json
import socket
import sys

request = sys.argv[1].encode().decode("unicode_escape").encode("latin-1")
connection = socket.create_connection(("127.0.0.1", 8000), timeout=10)
connection.sendall(request)
answer, closed = b"", False
try:
    while chunk := connection.recv(65536):
        answer += chunk
    closed = True
except OSError:
    pass
connection.close()
print(json.dumps({"answer": answer.decode(errors="replace"), "closed": closed}))
