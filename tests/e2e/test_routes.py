"""The printer routes end to end: answers, uploads, failures, and what the printer may send."""
import json
import os
import shutil
import subprocess
import time

import pytest

from harness import (Bridge, Printer, WINE, WORK, check, desk, expect_log_line, fnv1a, http, project_version, read,
                     run, upload_file, wait_for, wine_prefix)


# What an ordinary user could create on 32-bit Windows where OpenSSL looks for its
# configuration: TLS that the printer does not speak. The program must not read it.
PLANTED_OPENSSL_CONFIG = """openssl_conf = conf
[conf]
ssl_conf = ssl
[ssl]
system_default = tls
[tls]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_CCM_8_SHA256
"""


@pytest.mark.linux
@pytest.mark.windows
def test_printer_routes():
    printer = Printer("--serial", "SIM-0042")
    if WINE:
        folder = os.path.join(wine_prefix()["WINEPREFIX"], "drive_c", "Program Files (x86)", "Common Files", "SSL")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "openssl.cnf"), "w") as f:
            f.write(PLANTED_OPENSSL_CONFIG)
    bridge = Bridge(anchor=printer.ca)

    status, body, _ = http("GET", "/state")
    check(status == 200 and body == b'{"state":{"serialNumber":"SIM-0042","status":"idle"}}',
          "GET /state answers 200 with the printer's body unchanged"
          + (" (an OpenSSL configuration planted in C:\\Program Files (x86) is not read)" if WINE else ""))

    # Large enough that holding it whole would show; the hash is computed in Python only.
    upload = upload_file(48 << 20)
    digest = fnv1a(upload)
    before = bridge.peak_kib()
    for route in ["/commands", "/file", "/logs/read"]:
        status, body, _ = http("POST", route, upload, "application/octet-stream")
        got = json.loads(body or b"{}")
        check(status == 200 and got.get("path") == route and got.get("bytes") == 48 << 20
              and got.get("fnv1a") == digest and got.get("contentType") == "application/octet-stream",
              f"POST {route} streams a 48 MiB upload to the printer intact")
    growth = bridge.peak_kib() - before
    check(growth < 24 << 10, f"the bridge's peak memory grew by {growth} KiB, well below the upload")

    status, body, _ = http("GET", "/client-state")
    record = json.loads(body)
    entries = record["networkInterfaces"]
    printer_entries = [i for i, e in enumerate(entries) if e.startswith("Korrin Printer - ")]
    check(status == 200 and "Korrin Printer - 10.42.0.23/24" in entries and "Korrin Printer - 10.1.2.3/8" in entries,
          "client-state labels the veth and 10.1.2.3/8 as the printer's network")
    check(set(entries) == {"Korrin Printer - 10.42.0.23/24", "Korrin Printer - 10.1.2.3/8", "eth-b - 10.42.1.5/24",
                           "eth-two - 192.168.50.1/24", "eth-two - 192.168.51.1/24", "eth-down - 172.16.5.5/16",
                           "lo - 127.0.0.1/8"},
          f"client-state lists exactly the desk's IPv4 addresses: {entries}")
    check(record["printerNetworkInterface"] == printer_entries[-1] and record["status"] is True
          and record["clientVersion"] == project_version(), "printerNetworkInterface is the last printer entry")

    for pattern, what in [("STARTING server", "STARTING server"), ("GET state", "GET state"),
                          ("POST commands", "POST commands"), ("POST file", "POST file"),
                          ("POST logs", "POST logs"), ("GET client-state", "GET client-state")]:
        expect_log_line(bridge, pattern, f"the log has the line '{what}' in the log format")
    bridge.stop()
    printer.stop()


def pattern_mismatch(path, size):
    """Where the file first differs from the simulator's --huge-logs pattern (byte i is i % 251),
    or None when it holds exactly size bytes of it."""
    block = bytes(range(251)) * 4096
    at = 0
    with open(path, "rb") as f:
        while chunk := f.read(len(block)):  # a multiple of 251 bytes, so each starts at 0
            if chunk != block[:len(chunk)]:
                return at + next(i for i, (a, b) in enumerate(zip(chunk, block)) if a != b)
            at += len(chunk)
    return None if at == size else at


@pytest.mark.linux
@pytest.mark.windows
def test_large_answer_and_hang_up():
    size = 256 << 20
    printer = Printer("--huge-logs", str(size))
    bridge = Bridge(anchor=printer.ca)
    before = bridge.peak_kib()
    body_file = os.path.join(WORK, "large-answer")
    result = subprocess.run(desk("curl", "-s", "-o", body_file, "-w", "%{http_code}", "-X", "POST", "--max-time",
                                 "70", "--data-binary", "{}", "http://127.0.0.1:8000/logs/read"),
                            capture_output=True, text=True)
    growth = bridge.peak_kib() - before
    mismatch = pattern_mismatch(body_file, size)
    os.remove(body_file)
    check(result.returncode == 0 and result.stdout == "200" and mismatch is None,
          f"a 256 MiB answer to POST /logs/read reaches curl byte-exact (curl {result.returncode}, "
          f"status {result.stdout}, first difference at {mismatch})")
    check(growth < 64 << 10, f"the bridge's peak memory grew by {growth} KiB while passing it on")
    bridge.stop()
    printer.stop()

    printer = Printer("--delay", "30000")
    bridge = Bridge(anchor=printer.ca)
    result = subprocess.run(desk("curl", "-s", "-o", "/dev/null", "-X", "POST", "--max-time", "1",
                                 "--data-binary", "{}", "http://127.0.0.1:8000/commands"))
    left = time.monotonic()
    wait_for(lambda: "closed by the bridge" in read(printer.log), "the printer to see its connection close",
             seconds=5)
    took = time.monotonic() - left
    check(result.returncode == 28 and took < 1.5,
          f"a browser that gives up on a slow POST /commands ends the printer call ({took:.2f} s later)")
    wait_for(lambda: any("ERROR the browser went away" in line for line in bridge.lines()), "the log line", seconds=2)
    expect_log_line(bridge, "ERROR the browser went away ", "the log says the browser went away")
    bridge.stop()
    printer.stop()


@pytest.mark.linux
@pytest.mark.windows
def test_printer_failures():
    printer = Printer("--status", "500")
    bridge = Bridge(anchor=printer.ca)
    status, body, _ = http("GET", "/state")
    check(status == 500 and body == b"", "a printer error on /state answers 500 with an empty body")
    status, body, _ = http("POST", "/commands", upload_file(10), "application/json")
    check(status == 500 and body == b"failed to get printer response", "a printer error on /commands names it")
    expect_log_line(bridge, "ERROR failed to get printer state ", "the ERROR line ends with a space")
    printer.stop()
    bridge.stop()

    # Every simulator run makes an authority of its own: the bridge gets the new one.
    printer = Printer("--delay", "8000")
    bridge = Bridge(anchor=printer.ca)
    status, body, took = http("GET", "/state")
    check(status == 500 and 3.5 <= took <= 5.5, f"a slow printer hits the 4-second limit ({took:.1f} s)")
    printer.stop()

    status, body, took = http("GET", "/state")
    check(status == 500 and body == b"", "no printer at all: /state answers 500")
    status, body, _ = http("POST", "/commands", upload_file(10), "application/json")
    check(status == 500 and body not in (b"", b"failed to get printer response"),
          f"no printer at all: /commands carries the client's error ({body[:80]!r})")
    bridge.stop()

    for version in ("1.0", "1.1"):
        printer = Printer("--old-tls", version)
        bridge = Bridge(anchor=printer.ca)
        status, _, _ = http("GET", "/state")
        check(status == 500 and printer.requests() == [],
              f"a printer that speaks only TLS {version} is refused, and nothing reaches it")
        bridge.stop()
        printer.stop()

    # One bridge; each printer has an authority of its own, which the next call reads.
    bridge = None
    for leaf, accepted in (("rsa2048", True), ("rsa1024", False), ("sha1", False)):
        printer = Printer("--leaf", leaf)
        bridge = bridge or Bridge(anchor=printer.ca)
        shutil.copy(printer.ca, os.path.join(bridge.folder, "printer-ca.pem"))
        status, _, _ = http("GET", "/state")
        check(status == (200 if accepted else 500) and bool(printer.requests()) == accepted,
              f"a printer presenting a {leaf} certificate is "
              + ("accepted" if accepted else "refused, and nothing reaches it"))
        printer.stop()
    bridge.stop()

    printer = Printer()
    wrong = os.path.join(WORK, "wrong-ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", wrong + ".key", "-out", wrong, "-subj", "/CN=Someone Else", "-days", "2")
    bridge = Bridge(anchor=wrong)
    status, _, _ = http("GET", "/state")
    status2, _, _ = http("POST", "/file", upload_file(1000), "application/octet-stream")
    check(status == 500 and status2 == 500 and printer.requests() == [],
          "a wrong trust anchor: 500, and nothing reaches the printer")
    bridge.stop()

    bridge = Bridge(anchor=None)
    anchor_path = bridge.anchor_name()
    status, body, _ = http("POST", "/commands", upload_file(10), "application/json")
    check(status == 500 and anchor_path.encode() in body, "no trust anchor file: the POST answer names the file")
    check(any(anchor_path in line and line.split(" ")[2] == "ERROR" for line in bridge.lines()),
          "no trust anchor file: the log names the file")
    check(printer.requests() == [], "no trust anchor file: nothing reaches the printer")
    bridge.stop()
    printer.stop()


STATE = b'{"state":{"serialNumber":"RAW-1"}}'


LENGTH = b"Content-Length: %d" % len(STATE)


# Answers that standard clients read and a strict parser refuses, byte for byte.
LENIENT_ANSWERS = [  # name, the printer's bytes, the body the browser gets
    ("16 KiB of headers", b"HTTP/1.1 200 OK\r\nSet-Cookie: a=" + b"c" * (16 << 10) + b"\r\n" + LENGTH + b"\r\n\r\n" + STATE,
     STATE),
    ("64 KiB of headers", b"HTTP/1.1 200 OK\r\nSet-Cookie: a=" + b"c" * (64 << 10) + b"\r\n" + LENGTH + b"\r\n\r\n" + STATE,
     STATE),
    ("a status line without a reason phrase", b"HTTP/1.1 200\r\n" + LENGTH + b"\r\n\r\n" + STATE, STATE),
    ("a body that ends with the connection, without close_notify", b"HTTP/1.0 200 OK\r\n\r\n" + STATE, STATE),
    ("bare LF line ends", b"HTTP/1.1 200 OK\n" + LENGTH + b"\n\n" + STATE, STATE),
    ("gzip with an empty body", b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", b""),
]


@pytest.mark.linux
@pytest.mark.windows
def test_printer_answers():
    """A printer whose answers are written byte for byte, one bridge reading them all."""
    bridge = None
    for name, raw, expected in LENIENT_ANSWERS:
        path = os.path.join(WORK, "raw-answer")
        with open(path, "wb") as f:
            f.write(raw)
        printer = Printer("--raw", path)
        bridge = bridge or Bridge(anchor=printer.ca)
        shutil.copy(printer.ca, os.path.join(bridge.folder, "printer-ca.pem"))
        status, body, _ = http("GET", "/state")
        check(status == 200 and body == expected, f"a printer answering with {name}: 200 with its body ({status})")
        printer.stop()
    bridge.stop()
