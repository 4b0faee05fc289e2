#!/usr/bin/python3
"""Connections by the thousand against the bridge on 127.0.0.1:8000, from the namespace it
runs in. Prints one JSON object:
  held            idle connections still open when the probe was sent
  probeSeconds    how long a new GET /client-state took while they were held (-1: no answer)
  burstAnswered   of a burst of connections, each sending GET /client-state at once, how
                  many got a whole 200 answer
  burstSeconds    how long the burst took
Everything is bounded: each phase gives up after its own limit.

usage: load.py COUNT [PROBE_LIMIT]   (seconds the probe may take, 30 unless given)
"""
import json
import resource
import selectors
import socket
import sys
import time

COUNT = int(sys.argv[1])
PROBE_LIMIT = float(sys.argv[2]) if len(sys.argv) > 2 else 30
ADDRESS = ("127.0.0.1", 8000)
REQUEST = b"GET /client-state HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def connect_all(count, limit):
    """count connections, made without waiting on each other; those connected in time."""
    selector = selectors.DefaultSelector()
    pending = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(ADDRESS)
        selector.register(s, selectors.EVENT_WRITE)
        pending.append(s)
    connected = []
    until = time.monotonic() + limit
    while len(connected) < count and time.monotonic() < until:
        for key, _ in selector.select(timeout=0.5):
            selector.unregister(key.fileobj)
            if key.fileobj.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                connected.append(key.fileobj)
            else:
                key.fileobj.close()
    selector.close()
    return connected


def still_open(s):
    try:
        return s.recv(1, socket.MSG_PEEK) != b""
    except BlockingIOError:
        return True  # nothing to read, not closed
    except OSError:
        return False


def probe(limit):
    begin = time.monotonic()
    try:
        with socket.create_connection(ADDRESS, timeout=limit) as s:
            s.sendall(REQUEST)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        if answer.startswith(b"HTTP/1.1 200") and b'"clientVersion"' in answer:
            return time.monotonic() - begin
    except OSError:
        pass
    return -1


def burst(count, limit):
    begin = time.monotonic()
    connections = connect_all(count, limit)
    selector = selectors.DefaultSelector()
    answers = {}
    for s in connections:
        try:
            s.send(REQUEST)
        except OSError:
            s.close()
            continue
        answers[s] = b""
        selector.register(s, selectors.EVENT_READ)
    answered = 0
    until = begin + limit
    while answers and time.monotonic() < until:
        for key, _ in selector.select(timeout=0.5):
            s = key.fileobj
            try:
                chunk = s.recv(65536)
            except OSError:
                chunk = b""
            if chunk:
                answers[s] += chunk
                continue
            answered += answers[s].startswith(b"HTTP/1.1 200") and answers[s].endswith(b'"1.0.17"}')
            selector.unregister(s)
            s.close()
            del answers[s]
    for s in answers:
        s.close()
    selector.close()
    return answered, time.monotonic() - begin


idle = connect_all(COUNT, 120)
time.sleep(2)  # let the bridge take them all up
seconds = probe(PROBE_LIMIT)
held = sum(still_open(s) for s in idle)
for s in idle:
    s.close()
time.sleep(2)
answered, took = burst(COUNT, 180)
print(json.dumps({"held": held, "probeSeconds": seconds, "burstAnswered": answered, "burstSeconds": took}))
