#!/usr/bin/python3
"""Uploads held while the printer takes its time, against the bridge on 127.0.0.1:8000, from
the namespace it runs in: COUNT connections each send a whole chunked POST /file, then wait.
Prints "sent" once every request is written, reads a line from standard input, then reads the
answers and prints one JSON object: the answers' status codes and how many had each (0: none).
Bounded: each connection gives up after two minutes.

usage: held.py COUNT plain|trailers|many-trailers|long-head
  plain          a five-byte body, no trailers
  trailers       2,000 empty trailer fields after the last chunk: 8,000 bytes, within 8 KiB
  many-trailers  17,000 empty trailer fields: 68,000 bytes
  long-head      a head of 100 fields within 8 KiB (the most the bridge reads), and the plain body
"""
import json
import resource
import socket
import sys
from collections import Counter

from first_line import first_line

COUNT, KIND = int(sys.argv[1]), sys.argv[2]
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

head = b"POST /file HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n"
if KIND == "long-head":
    head += b"".join(b"X-%02d: %s\r\n" % (i, b"v" * 70) for i in range(98))
trailers = {"trailers": b"a:\r\n" * 2000, "many-trailers": b"a:\r\n" * 17000}.get(KIND, b"")
request = head + b"\r\n5\r\nhello\r\n0\r\n" + trailers + b"\r\n"

connections = []
for _ in range(COUNT):
    connection = socket.create_connection(("127.0.0.1", 8000), timeout=120)
    connection.sendall(request)
    connections.append(connection)
print("sent", flush=True)
sys.stdin.readline()
statuses = Counter()
for connection in connections:
    line = first_line(connection).split()
    statuses[int(line[1]) if len(line) > 1 and line[1].isdigit() else 0] += 1
    connection.close()
print(json.dumps(statuses))
