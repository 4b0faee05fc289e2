#!/usr/bin/python3
"""One request that never ends, against the bridge on 127.0.0.1:8000, from the namespace it runs
in: a chunk extension, or a trailer section, sent on and on up to SIZE MiB or until the bridge
closes the connection. Prints one JSON object:
  sent     the bytes the bridge took before it closed the connection (or all of them)
  answer   the first line of its answer, empty without one
Bounded: the connection gives up after a minute.

usage: flood.py extension|trailer SIZE
"""
import json
import socket
import sys
import threading

from first_line import first_line

KIND, SIZE = sys.argv[1], int(sys.argv[2]) << 20
HEAD = b"POST /commands HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
START, FILLER = {"extension": (b"1;x=", b"a" * 65536),
                 "trailer": (b"0\r\n", b"X-Trailer: aaaaaaaaaaaaaaaa\r\n" * 2048)}[KIND]

connection = socket.create_connection(("127.0.0.1", 8000), timeout=60)
answer = []


def read():
    answer.append(first_line(connection).decode(errors="replace"))


reader = threading.Thread(target=read)
reader.start()
sent = 0
try:
    connection.sendall(HEAD + START)
    while sent < SIZE:
        sent += connection.send(FILLER)
except OSError:
    pass
reader.join(60)
connection.close()
print(json.dumps({"sent": sent, "answer": answer[0] if answer else ""}))
