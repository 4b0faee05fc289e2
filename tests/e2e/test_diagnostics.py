"""GET /diagnostics end to end: one row per verdict, the namespaces taking away what each
verdict names, the shipped program telling which step of the path broke."""
import json
import os
import re
import sys

import pytest

from harness import (DESK, PRINTER, STAMP, WORK, Bridge, Printer, check, exchange, expect_log_line, http, run, start,
                     stop, wait_for)

STEPS = ["interface", "anchor", "connect", "tls", "state"]

# The desk's addresses whose networks hold 10.42.0.0: the veth's and a dead end's /8.
ON_PRINTER_NETWORK = [("veth-desk", "10.42.0.23/24"), ("eth-a", "10.1.2.3/8")]

# A listener on the printer's address that accepts and then says nothing.
SILENT = """import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("10.42.0.1", 8000))
s.listen()
held = []
print("listening", file=sys.stderr, flush=True)
while True:
    held.append(s.accept()[0])
"""


def silent_listener():
    log = os.path.join(WORK, "silent.log")
    process = start(["ip", "netns", "exec", PRINTER, sys.executable, "-c", SILENT], log)
    wait_for(lambda: "listening" in open(log).read(), "the silent listener")
    return process


def off_the_printer_network():
    for device, address in ON_PRINTER_NETWORK:
        run("ip", "-n", DESK, "addr", "del", address, "dev", device)


def back_on_the_printer_network():
    for device, address in ON_PRINTER_NETWORK:
        run("ip", "-n", DESK, "addr", "add", address, "dev", device, check=False)
    run("ip", "-n", DESK, "link", "set", "veth-desk", "up")


# name, verdict, steps run, the simulator's flags (None: no simulator), whether the bridge gets
# the simulator's anchor, what else the row sets up and takes down ("soon": the warning it expects).
ROWS = [
    ("a printer that answers", "ok", STEPS, [], True, None),
    ("no interface on the printer's network", "no-printer-network", STEPS[:1], [], True,
     (off_the_printer_network, back_on_the_printer_network)),
    ("no anchor beside the program", "no-anchor", STEPS[:2], [], False, None),
    ("the printer's listener stopped", "printer-unreachable", STEPS[:3], None, True, None),
    ("a listener that never answers the handshake", "printer-silent", STEPS[:4], None, True, "silent"),
    ("a chain from another authority", "printer-untrusted", STEPS[:4], ["--leaf", "unrelated"], True, None),
    ("only TLS 1.1", "printer-untrusted", STEPS[:4], ["--old-tls", "1.1"], True, None),
    ("an expired leaf", "printer-certificate-expired", STEPS[:4], ["--leaf", "expired"], True, None),
    ("an impostor's long-expired self-signed leaf", "printer-untrusted", STEPS[:4], ["--leaf", "impostor"],
     True, None),
    ("a printer certificate ending in 10 days", "ok", STEPS, ["--leaf", "soon"], True, "soon"),
    ("503 to GET /state", "printer-error", STEPS, ["--status", "503"], True, None),
]


@pytest.mark.linux
@pytest.mark.windows
def test_each_verdict_names_its_step():
    # An anchor for the rows whose printer is not the simulator: any authority will do.
    spare = Printer()
    spare.stop()
    for name, verdict, steps, flags, with_anchor, extra in ROWS:
        printer = Printer(*flags) if flags is not None else None
        listener = silent_listener() if extra == "silent" else None
        anchor = (printer or spare).ca if with_anchor else None
        bridge = Bridge(anchor=anchor)
        if isinstance(extra, tuple):
            extra[0]()
        try:
            status, body, took = http("GET", "/diagnostics")
        finally:
            if isinstance(extra, tuple):
                extra[1]()
        try:
            report = json.loads(body)
        except ValueError:
            report = {}
        ran = [step.get("name") for step in report.get("steps", [])]
        oks = [step.get("ok") for step in report.get("steps", [])]
        expected_oks = [True] * len(steps) if verdict == "ok" else [True] * (len(steps) - 1) + [False]
        right = status == 200 and report.get("verdict") == verdict and ran == steps and oks == expected_oks
        check(right, f"{name}: {verdict}, after {' '.join(steps[:-1]) or 'nothing'} passed"
              + ("" if right else f", not {status} {report.get('verdict')} after {ran} {oks}"))
        check(took < 6, f"{name}: the check ends within the state call's limit ({took:.1f} s)")
        # Only a certificate that ends within 30 days is warned of; the simulator's others last 400.
        warned = [(warning.get("name"), warning.get("days")) for warning in report.get("warnings", [])]
        wanted = ["printer-certificate-expires-soon"] if extra == "soon" else []
        check([warning for warning, _ in warned] == wanted and all(days in (9, 10) for _, days in warned),
              f"{name}: warnings {warned or 'none'}")
        for process in (printer, listener):
            if process is not None:
                stop(process.process if isinstance(process, Printer) else process)
        bridge.stop()


# Who asks for the support report, the headers curl sends for them, whether it is served.
ASKERS = [
    ("a program such as curl", [], True),
    ("the address typed into the browser", ["Sec-Fetch-Site: none"], True),
    ("the diagnostics page's button", ["Sec-Fetch-Site: same-origin"], True),
    ("a page on another site", ["Sec-Fetch-Site: cross-site"], False),
    ("a page's fetch", ["Origin: https://app.example.com"], False),
    ("a listed page's fetch", ["Origin: https://app.example.com", "Sec-Fetch-Site: cross-site"], False),
]


@pytest.mark.linux
@pytest.mark.windows
def test_support_report_download():
    """GET /diagnostics/report: one text file with the report and the log's lines before it,
    for this PC's own user only, with and without an origin list."""
    printer = Printer("--serial", "REPORT-1")
    for origins in (None, "https://app.example.com\n"):
        under = "without an origin list" if origins is None else "under an origin list"
        bridge = Bridge(anchor=printer.ca, origins=origins)
        status, _, _ = http("GET", "/state")
        for name, headers, served in ASKERS:
            status, answer, body, _ = exchange("GET", "/diagnostics/report", headers=headers)
            text = body.decode(errors="replace")
            if not served:
                check(status == 403 and body == b"" and "access-control-allow-origin" not in answer,
                      f"{under}, {name}: refused, 403 and nothing of the log ({status}, {len(body)} bytes)")
                continue
            disposition = answer.get("content-disposition", [""])[0]
            named = re.fullmatch(r'attachment; filename="korrin-client-report-\d{8}-\d{6}\.txt"', disposition)
            report_line = re.search(r"== Diagnostics report \(GET /diagnostics\) ==\n(.*)\n", text)
            try:
                report = json.loads(report_line.group(1)) if report_line else {}
            except ValueError:
                report = {}
            log = text.partition("\n== Log: ")[2]
            check(status == 200 and named and "access-control-allow-origin" not in answer,
                  f"{under}, {name}: served as an attachment ({status}, {disposition!r})")
            check(report.get("verdict") == "ok" and report.get("bridge", {}).get("calls"),
                  f"{under}, {name}: the file holds the report as /diagnostics gives it ({report.get('verdict')})")
            check(re.search(r"^" + STAMP + r"STARTING server$", log, re.M) and
                  re.search(r"^" + STAMP + r"GET state$", log, re.M) and
                  re.search(r"^" + STAMP + r"DIAGNOSTICS ok$", log, re.M),
                  f"{under}, {name}: the file holds the log's lines before it, as written")
        # Under a list, another site's request is turned away before any route.
        refusal = (r"REFUSED support report to a page, Sec-Fetch-Site cross-site" if origins is None
                   else r"REFUSED Sec-Fetch-Site cross-site without an Origin")
        expect_log_line(bridge, refusal, f"{under}: a refusal is logged")
        bridge.stop()
    printer.stop()


@pytest.mark.linux
@pytest.mark.windows
def test_a_pipe_as_the_anchor():
    """A named pipe where the anchor should be, which no one writes to: opened to be read, it
    would wait for a writer. The check says no-anchor at once, and the state call fails at once."""
    printer = Printer()
    bridge = Bridge(anchor=printer.ca)
    try:
        anchor = os.path.join(bridge.folder, "printer-ca.pem")
        os.remove(anchor)
        os.mkfifo(anchor)
        status, body, took = http("GET", "/diagnostics")
        try:
            report = json.loads(body)
        except ValueError:
            report = {}
        found = report.get("steps", [{}])[-1]
        check(status == 200 and report.get("verdict") == "no-anchor" and took < 2,
              f"the report: {status} {report.get('verdict')} ({found.get('error')}) in {took:.1f} s")
        check(found.get("found", {}).get("certificates") == [], "it lists no certificate")
        status, _, took = http("GET", "/state")
        check(status == 500 and took < 2, f"a state call: {status} in {took:.1f} s")
    finally:
        bridge.stop()
        printer.stop()
