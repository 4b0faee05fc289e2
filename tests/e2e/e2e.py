#!/usr/bin/python3
"""The built program, unmodified, end to end.

Two network namespaces joined by a veth pair: "desk" (10.42.0.23/24, plus dead-end interfaces
for discovery) and "printer" (10.42.0.1/24, the printer simulator on port 8000). The bridge
runs only inside the desk namespace; if the namespaces cannot be made, nothing is run.

A CLIENT under /usr is an installed package's command: only the package's group runs, with
the anchor where an administrator puts it. A CLIENT ending in .exe is the Windows program: it
runs under wine on an X display, and the installer and the zip beside it are checked too.
wine's sockets belong to the namespace of the prefix's wineserver, so each prefix gets its
wineserver started inside the desk namespace, and a program's listener must be seen there
before anything is sent.

usage: e2e.py CLIENT SIMULATOR ARTIFACTS
"""
import atexit
import glob
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

CLIENT, SIMULATOR, ARTIFACTS = (os.path.abspath(p) for p in sys.argv[1:4])
WINE = CLIENT.endswith(".exe")
INSTALLED = CLIENT.startswith("/usr/")
HERE = os.path.dirname(os.path.abspath(__file__))
TAG = f"k{os.getpid()}"
DESK, PRINTER = f"{TAG}-desk", f"{TAG}-printer"
WORK = tempfile.mkdtemp(prefix="korrin-e2e-")
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

started = []      # every process this run started, ended by PID at exit
shared = {}       # the X display and wine prefixes of the current group, ended with it
shared_run = {}   # what the whole run makes once (the public page's site)
netns_folders = []  # /etc/netns folders this run made, removed at exit
namespaces = []   # every namespace this run made, removed at exit
failures = []
passes = []


def end_wine_prefixes():
    """Ends every wine prefix of the current group: wineserver -k inside the namespace, then
    wait for it; ending the server's process alone leaves its clients running."""
    for name, env in list(shared.items()):
        if name != "display":
            subprocess.run(desk("wineserver", "-k"), env=env, capture_output=True, timeout=60)
            subprocess.run(desk("wineserver", "-w"), env=env, capture_output=True, timeout=60)


def processes():
    """(pid, command line, environment variables) of every other process, as bytes."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as c, open(f"/proc/{entry}/environ", "rb") as e:
                yield int(entry), c.read(), e.read().split(b"\0")
        except OSError:  # ended meanwhile
            pass


def leftovers():
    """PIDs of processes still running whose environment names this run's folder: whatever
    this run started, wine's helpers included."""
    return [pid for pid, _, environ in processes() if any(WORK.encode() in v for v in environ)]


def cleanup():
    for process in reversed(started):
        if process.poll() is None:
            try:
                os.killpg(process.pid, signal.SIGTERM)
                process.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
    for namespace in namespaces:
        subprocess.run(["ip", "netns", "del", namespace], capture_output=True)
    for folder in netns_folders:
        shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(WORK, ignore_errors=True)


atexit.register(cleanup)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def run(*command, check=True):
    result = subprocess.run(command, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {result.stderr.strip()}")
    return result


def start(command, log, **options):
    # A session of its own, so the process and its children end together.
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=open(log, "wb"),
                               start_new_session=True, **options)
    started.append(process)
    return process


def describe(pids):
    names = []
    for pid in pids:
        try:
            names.append(f"{pid} {read(f'/proc/{pid}/cmdline').replace(chr(0), ' ').strip()}")
        except OSError:
            pass
    return names


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    (passes if condition else failures).append(what)


# Interfaces of the desk namespace: name, addresses, up.
DEAD_ENDS = [
    ("eth-a", ["10.1.2.3/8"], True),
    ("eth-b", ["10.42.1.5/24"], True),
    ("eth-two", ["192.168.50.1/24", "192.168.51.1/24"], True),
    ("eth-down", ["172.16.5.5/16"], False),
    ("eth-v6", ["fd00::5/64"], True),
]


def make_network():
    for namespace in (DESK, PRINTER):
        run("ip", "netns", "add", namespace)
        namespaces.append(namespace)
        run("ip", "-n", namespace, "link", "set", "lo", "up")
    run("ip", "link", "add", "veth-desk", "netns", DESK, "type", "veth", "peer", "name", "veth-printer",
        "netns", PRINTER)
    run("ip", "-n", DESK, "addr", "add", "10.42.0.23/24", "dev", "veth-desk")
    run("ip", "-n", PRINTER, "addr", "add", "10.42.0.1/24", "dev", "veth-printer")
    run("ip", "-n", DESK, "link", "set", "veth-desk", "up")
    run("ip", "-n", PRINTER, "link", "set", "veth-printer", "up")
    for name, addresses, up in DEAD_ENDS:
        # Some kernels lack the dummy driver; an ifb device is a dead end too.
        if run("ip", "-n", DESK, "link", "add", name, "type", "dummy", check=False).returncode != 0:
            run("ip", "-n", DESK, "link", "add", name, "type", "ifb")
        for address in addresses:
            extra = ["nodad"] if ":" in address else []
            run("ip", "-n", DESK, "addr", "add", address, "dev", name, *extra)
        if up:
            run("ip", "-n", DESK, "link", "set", name, "up")
    shown = run("ip", "-n", DESK, "-4", "addr", "show", "dev", "veth-desk").stdout
    if "10.42.0.23/24" not in shown:
        raise RuntimeError("the desk namespace does not hold 10.42.0.23/24")


def desk(*command):
    return ["ip", "netns", "exec", DESK, *command]


def x_display():
    """An Xvfb display for the current group."""
    if "display" not in shared:
        display = next(f":{n}" for n in range(90, 200) if not os.path.exists(f"/tmp/.X{n}-lock"))
        start(["Xvfb", display, "-nolisten", "tcp", "-screen", "0", "800x600x24"],
              os.path.join(WORK, f"xvfb{display[1:]}.log"))
        wait_for(lambda: run("xwininfo", "-display", display, "-root", check=False).returncode == 0, "Xvfb")
        shared["display"] = display
    return shared["display"]


def wine_prefix(name="wine"):
    """The environment of a 32-bit wine prefix whose wineserver runs in the desk namespace."""
    if name not in shared:
        prefix = os.path.join(WORK, name)
        fresh = not os.path.exists(prefix)
        os.makedirs(prefix, exist_ok=True)
        # A temporary folder of its own: the server's socket is found there, and nothing is
        # left in /tmp.
        temporary = prefix + ".tmp"
        os.makedirs(temporary, exist_ok=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": WORK, "TMPDIR": temporary,
               "WINEPREFIX": prefix, "WINEARCH": "win32", "WINEDEBUG": "-all",
               "WINEDLLOVERRIDES": "mscoree,mshtml=", "DISPLAY": x_display()}
        start(desk("wineserver", "--foreground", "--persistent"), prefix + ".server.log", env=env)
        wait_for(lambda: glob.glob(os.path.join(temporary, "*", "server-*", "socket")), "the wineserver")
        if fresh:
            wine_run(env, "wineboot", "--init", timeout=180)
        shared[name] = env
    return shared[name]


def wine_run(env, *command, timeout=120):
    """Runs a Windows command in the desk namespace: (exit status, output). The output goes
    through a file, since the helpers that wine leaves running would hold a pipe open."""
    with tempfile.TemporaryFile(dir=WORK) as output:
        code = subprocess.run(desk("wine", *command), env=env, stdout=output, stderr=subprocess.STDOUT,
                              timeout=timeout).returncode
        output.seek(0)
        return code, output.read().decode(errors="replace")


def listener_in_desk():
    shown = run(*desk("ss", "-Hltn", "sport", "=", ":8000")).stdout
    return "127.0.0.1:8000" in shown


class Printer:
    """The simulator in the printer namespace on 10.42.0.1:8000."""

    def __init__(self, *flags):
        self.ca = os.path.join(WORK, f"ca-{time.monotonic_ns()}.pem")
        self.log = self.ca + ".log"
        self.process = start(["ip", "netns", "exec", PRINTER, SIMULATOR, "--listen", "10.42.0.1:8000",
                              "--ca-out", self.ca, *flags], self.log)
        wait_for(lambda: os.path.exists(self.ca) and "listening" in read(self.log), "the printer simulator")

    def requests(self):
        return [line for line in read(self.log).splitlines() if line.startswith("printer: ")]

    def stop(self):
        stop(self.process)


class Bridge:
    """The built executable in a folder of its own, in the desk namespace."""

    def __init__(self, anchor=None, display=None, program=None, prefix="wine", origins=None):
        self.folder = tempfile.mkdtemp(dir=WORK, prefix="bridge-")
        if origins is not None:
            with open(os.path.join(self.folder, "allowed-origins.txt"), "w") as f:
                f.write(origins)
        if program is None:  # a copy of its own, with the anchor beside it
            shutil.copy(CLIENT, self.folder)
            program = os.path.join(self.folder, os.path.basename(CLIENT))
        if anchor is not None:
            shutil.copy(anchor, os.path.join(self.folder, "printer-ca.pem"))
        self.log = os.path.join(self.folder, "stderr.log")
        self.prefix = prefix
        if WINE:
            env, command = wine_prefix(prefix), ["wine", program]
        else:
            env, command = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": self.folder}, [program]
            env.update({"DISPLAY": display} if display else {"QT_QPA_PLATFORM": "offscreen"})
        self.process = start(desk(*command), self.log, env=env, cwd=self.folder)
        # Nothing is sent before the listener is seen in the desk namespace.
        wait_for(listener_in_desk, "the bridge to listen in the desk namespace", seconds=60)
        wait_for(lambda: http("OPTIONS", "/state")[0] == 200, "the bridge to serve")

    def program_pid(self):
        """The program's own process: under wine, the one running the executable."""
        if not WINE:
            return self.process.pid
        prefix = ("WINEPREFIX=" + wine_prefix(self.prefix)["WINEPREFIX"]).encode()
        for pid, cmdline, environ in processes():
            if b"korrin-client.exe" in cmdline and prefix in environ:
                return pid
        raise RuntimeError("the program's process was not found")

    def anchor_name(self):
        path = os.path.join(self.folder, "printer-ca.pem")
        return "Z:" + path if WINE else path  # wine's drive for the machine's root

    def lines(self):
        return read(self.log).splitlines()

    def peak_kib(self):
        for line in read(f"/proc/{self.process.pid}/status").splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
        return -1

    def stop(self):
        stop(self.process)


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def wait_for(condition, what, seconds=20):
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        if condition():
            return
        time.sleep(0.1)
    raise RuntimeError(f"timed out waiting for {what}")


def http(method, path, data=None, content_type=None):
    """A request from inside the desk namespace with curl: (status, body bytes, seconds)."""
    body_file = os.path.join(WORK, "body")
    command = ["curl", "-s", "-o", body_file, "-w", "%{http_code}", "-X", method, "--max-time", "70",
               "-H", "Expect:"]
    if content_type:
        command += ["-H", f"Content-Type: {content_type}"]
    if data is not None:
        command += ["--data-binary", "@" + data]
    begin = time.monotonic()
    result = subprocess.run(desk(*command, "http://127.0.0.1:8000" + path), capture_output=True, text=True)
    took = time.monotonic() - begin
    status = int(result.stdout or 0)
    try:
        with open(body_file, "rb") as f:
            body = f.read()
        os.remove(body_file)
    except FileNotFoundError:  # no answer at all
        body = b""
    return status, body, took


def fnv1a(path):
    value = 14695981039346656037
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            for byte in chunk:
                value = ((value ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return f"{value:016x}"


def upload_file(size):
    path = os.path.join(WORK, f"upload-{size}")
    with open(path, "wb") as f:
        f.write(os.urandom(size))
    return path


def expect_log_line(bridge, pattern, what):
    check(any(re.fullmatch(STAMP + pattern, line) for line in bridge.lines()), what)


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
          and record["clientVersion"] == "1.0.17", "printerNetworkInterface is the last printer entry")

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


def i386_emulated():
    """Whether 32-bit programs, wine32 among them, run through qemu-user here
    (scripts/windows/i386-emulation)."""
    return read("/proc/sys/fs/binfmt_misc/korrin-i386").startswith("enabled")


def counts(pid):
    """The process's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def test_load():
    """Thousands of connections: held idle while a new one is answered, then all at once; the
    threads and descriptors they took are given back."""
    count = 2000
    bridge = Bridge(anchor=None)
    pid = bridge.program_pid()
    time.sleep(1)
    baseline = counts(pid)
    result = subprocess.run(desk("/usr/bin/python3", os.path.join(HERE, "load.py"), str(count)),
                            capture_output=True, text=True, timeout=600)
    got = json.loads(result.stdout or "{}")
    alive = bridge.process.poll() is None
    refused = [line for line in bridge.lines() if "no thread could be started" in line]
    peak = next((line.split(":")[1].strip() for line in read(f"/proc/{pid}/status").splitlines()
                 if line.startswith("VmPeak:")), "?")
    figures = (f"{got}, threads and descriptors before {baseline}, address space at most {peak}, "
               f"{len(refused)} lines of refused connections {refused[:1]}")
    if WINE:
        # wine keeps each thread's kernel-side stack inside the 32-bit address space, which
        # Windows does not: it held about 1,840 idle connections under native wine32 and 1,871
        # through qemu-user, which is also far slower. What every machine can show: the program
        # survives, closes what it cannot take at once and says so, and answers as soon as the
        # held ones are gone.
        answer = run(*desk("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "30",
                            "http://127.0.0.1:8000/client-state"), check=False).stdout.split()
        status, took = (int(answer[0]), float(answer[1])) if len(answer) == 2 else (0, -1.0)
        held_all = got.get("held") == count
        check(alive and status == 200 and 0 <= took < 1 and (held_all or refused),
              f"under wine the program survives {count} connections, logs those it cannot take, "
              f"and answers within 1 s once they are gone ({took:.2f} s): {figures}")
    else:
        check(alive and got.get("held") == count and 0 <= got.get("probeSeconds", -1) < 1,
              f"{count} idle connections are held while a new GET /client-state is answered within 1 s: {figures}")
        check(alive and got.get("burstAnswered") == count, f"a burst of {count} connections is answered: {figures}")
    settled = None

    def back_to_baseline():
        nonlocal settled
        settled = counts(pid)
        return settled[0] <= baseline[0] + 2 and settled[1] <= baseline[1] + 8

    try:
        wait_for(back_to_baseline, "the threads and descriptors to be given back", seconds=60)
    except RuntimeError:
        pass
    check(alive and back_to_baseline(), f"afterwards the threads and descriptors are back to {baseline}: {settled}")
    bridge.stop()


def test_calls_give_back():
    """Printer calls of every outcome leave no thread or descriptor behind."""
    printer = Printer()
    bridge = Bridge(anchor=printer.ca)
    pid = bridge.program_pid()
    http("GET", "/state")  # whatever the first call sets up for good
    time.sleep(1)
    baseline = counts(pid)
    outcomes = {}

    def calls(what, number, method="GET", path="/state", limit="70"):
        urls = ["-o", "/dev/null", f"http://127.0.0.1:8000{path}"] * number
        command = ["curl", "-s", "-w", "%{http_code}\\n", "-X", method, "--max-time", limit,
                   "-H", "Connection: close", "-H", "Expect:"]
        if method == "POST":
            command += ["--data-binary", "{}"]
        result = subprocess.run(desk(*command, *urls), capture_output=True, text=True, timeout=600)
        outcomes[what] = " ".join(sorted(set(result.stdout.split())))

    calls("200", 40)
    calls("200 to POST", 10, "POST", "/commands")
    printer.stop()
    printer = Printer("--status", "500")
    shutil.copy(printer.ca, os.path.join(bridge.folder, "printer-ca.pem"))
    calls("500 from the printer", 30)
    calls("500 from the printer to POST", 10, "POST", "/file")
    printer.stop()
    printer = Printer()  # an authority the bridge does not trust
    calls("certificate refused", 30)
    printer.stop()
    printer = Printer("--old-tls", "1.0")
    calls("TLS refused", 20)
    printer.stop()
    calls("connection refused", 30)
    calls("connection refused to POST", 10, "POST", "/logs/read")
    printer = Printer("--delay", "30000")
    shutil.copy(printer.ca, os.path.join(bridge.folder, "printer-ca.pem"))
    calls("browser gone", 20, "POST", "/commands", limit="0.5")
    wait_for(lambda: read(printer.log).count("closed by the bridge") >= 20, "the printer to see the calls end",
             seconds=30)
    printer.stop()
    settled = None

    def back():
        nonlocal settled
        settled = counts(pid)
        return settled[0] <= baseline[0] and settled[1] <= baseline[1]

    try:
        wait_for(back, "the threads and descriptors to be given back", seconds=2)
    except RuntimeError:
        pass
    check(back(), f"after 200 printer calls ({outcomes}) the threads and descriptors are back at "
          f"{baseline} within 2 s: {settled}")
    bridge.stop()


def pids_hierarchy():
    """A cgroup hierarchy that can cap a process's threads, or None."""
    if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs"):
        return "/sys/fs/cgroup/pids"
    if "pids" in read("/sys/fs/cgroup/cgroup.subtree_control").split():
        return "/sys/fs/cgroup"
    return None


def test_threads_capped():
    """The Linux build with its threads capped, as 32 bits cap the Windows program's: the
    connections that get no thread are closed, and the program goes on serving."""
    hierarchy = pids_hierarchy()
    if hierarchy is None:
        print("skip the threads cap: no pids cgroup on this machine")
        return
    group = os.path.join(hierarchy, f"korrin-{TAG}")
    os.mkdir(group)
    try:
        bridge = Bridge(anchor=None)
        with open(os.path.join(group, "pids.max"), "w") as f:
            f.write("40")
        with open(os.path.join(group, "cgroup.procs"), "w") as f:
            f.write(str(bridge.process.pid))
        begin = time.monotonic()
        result = subprocess.run(desk("/usr/bin/python3", os.path.join(HERE, "load.py"), "500"),
                                capture_output=True, text=True, timeout=600)
        took = time.monotonic() - begin
        status, _, _ = http("GET", "/client-state")
        refused = [line for line in bridge.lines() if re.fullmatch(
            STAMP + "ERROR a connection was closed: no thread could be started for it: .+", line)]
        check(bridge.process.poll() is None and status == 200,
              f"capped at 40 threads, the program survives 500 connections and still answers: {result.stdout.strip()}")
        check(0 < len(refused) <= took + 1,
              f"the connections without a thread are logged, one line a second at most ({len(refused)} in {took:.0f} s)")
        bridge.stop()
    finally:
        os.rmdir(group)


def serve_pages(port, report, url, *tls, curl_options=()):
    """page_server.py in the desk namespace, writing the page's report to REPORT (an earlier
    page's removed first), once it answers at URL."""
    if os.path.exists(report):
        os.remove(report)
    server = start(desk("/usr/bin/python3", os.path.join(HERE, "page_server.py"), str(port), report, *tls),
                   os.path.join(WORK, f"page-{port}.log"))
    wait_for(lambda: run(*desk("curl", "-s", "-o", "/dev/null", *curl_options, url), check=False).returncode == 0,
             "the page server")
    return server


def chromium(profile, url):
    """Headless Chromium with a new profile and none of its own traffic; no sandbox as root,
    where it would not start."""
    sandbox = ["--no-sandbox"] if os.geteuid() == 0 else []
    return ["chromium", "--headless=new", *sandbox, "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            f"--user-data-dir={profile}", url]


def browse(port, page="page.html"):
    """Headless Chromium opens PAGE served from 127.0.0.1:PORT; what the page reported."""
    report = os.path.join(WORK, f"report-{port}.json")
    serve_pages(port, report, f"http://127.0.0.1:{port}/")
    profile = tempfile.mkdtemp(dir=WORK, prefix="chromium-")
    browser = start(desk(*chromium(profile, f"http://127.0.0.1:{port}/{page}")),
                    os.path.join(WORK, f"chromium-{port}.log"), env=dict(os.environ, HOME=profile))
    try:
        wait_for(lambda: os.path.exists(report), "the browser's report", seconds=60)
    finally:
        stop(browser)
    shutil.copy(report, os.path.join(ARTIFACTS, f"browser-report-{port}.json"))
    return json.loads(read(report))


ROUTES = {"clientState": "/client-state", "state": "/state", "commands": "/commands", "file": "/file",
          "logs": "/logs/read"}


def test_browser():
    printer = Printer("--serial", "WEB-1")
    bridge = Bridge(anchor=printer.ca)
    got = browse(8081)
    state = json.loads(got["clientState"].get("body", "{}") or "{}")
    check(got["clientState"].get("status") == 200 and state.get("clientVersion") == "1.0.17",
          "the browser reads /client-state cross-origin")
    check(got["state"].get("status") == 200 and "WEB-1" in got["state"].get("body", ""),
          "the browser reads /state cross-origin")
    check(got["commands"].get("status") == 200 and '"path":"/commands"' in got["commands"].get("body", ""),
          f"the browser's JSON POST passes its pre-flight and reaches the printer: {got['commands']}")
    check(any("POST /commands" in line for line in printer.requests()), "the printer received the browser's command")
    bridge.stop()
    printer.stop()


def test_browser_origins():
    """With allowed-origins.txt beside the program, a listed page may call every route and
    another page none; the printer sees nothing of the other."""
    printer = Printer("--serial", "ORIGIN-1")
    bridge = Bridge(anchor=printer.ca, origins="# the web app\nhttp://127.0.0.1:8081\nnot an origin\n")
    listed = browse(8081)
    reached = {line.split()[2] for line in printer.requests() if line.endswith("-> 200")}
    check(all(listed[key].get("status") == 200 for key in ROUTES)
          and reached == {"/state", "/commands", "/file", "/logs/read"},
          f"a page on a listed origin calls every route: { {k: listed[k].get('status') for k in ROUTES} }, "
          f"the printer saw {printer.requests()}")
    before = len(printer.requests())
    other = browse(8082)
    check(all("error" in other[key] for key in ROUTES) and len(printer.requests()) == before,
          f"a page on another origin can call none, and the printer sees nothing: {other}")
    check(any(re.fullmatch(STAMP + "REFUSED origin http://127.0.0.1:8082", line) for line in bridge.lines())
          and any("line 3 is not an origin" in line for line in bridge.lines()),
          "the log names the refused origin and the line that is not one")
    bridge.stop()
    printer.stop()


# Accepts connections on 127.0.0.1:8010 and never answers.
SILENT_SERVER = """
import socket
server = socket.create_server(("127.0.0.1", 8010))
held = []
while True:
    held.append(server.accept())
"""


def test_js_client():
    """sdk/js/korrin-client.js in Chromium, imported by a page of another origin: each call's
    main path, the limits and aborts, the bridge absent or too old, then a failing printer,
    then an origin list that leaves the page out. The page reports every case."""
    start(desk("/usr/bin/python3", "-c", SILENT_SERVER), os.path.join(WORK, "silent-server.log"))
    printer = Printer("--serial", "SDK-1")
    bridge = Bridge(anchor=printer.ca)
    reports = [browse(8083, f"sdk-page.html?phase=main&version={project_version()}")]
    bridge.stop()
    printer.stop()
    printer = Printer("--status", "503")
    bridge = Bridge(anchor=printer.ca)
    reports.append(browse(8084, "sdk-page.html?phase=errors"))
    bridge.stop()
    bridge = Bridge(anchor=printer.ca, origins="http://app.example.com\n")
    reports.append(browse(8085, "sdk-page.html?phase=refused"))
    bridge.stop()
    printer.stop()
    for report in reports:
        check(report.get("results"), f"the JavaScript client's {report.get('phase')} page ran its cases")
        for case in report.get("results", []):
            check(case["ok"], f"JavaScript client: {case['name']}" + (f" ({case['detail']})" if case["detail"] else ""))


# A web app served from the internet, as the browsers see it: a public address in the desk
# namespace, a name for it in that namespace's hosts file alone, and a certificate from an
# authority that only the test's browser profiles trust.
PUBLIC_HOST, PUBLIC_ADDRESS, PUBLIC_PORT = "app.korrin.test", "203.0.113.10", 8443
PUBLIC_ORIGIN = f"https://{PUBLIC_HOST}:{PUBLIC_PORT}"


def public_site():
    """(authority, certificate, key) of the public page's site, made once per run."""
    if "site" not in shared_run:
        folder = tempfile.mkdtemp(dir=WORK, prefix="site-")
        ca, ca_key, cert, key = (os.path.join(folder, name) for name in ("ca.pem", "ca.key", "site.pem", "site.key"))
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", ca_key, "-out", ca, "-subj", "/CN=Korrin test sites", "-days", "2")
        run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", key, "-out", cert, "-subj", f"/CN={PUBLIC_HOST}", "-days", "2", "-CA", ca, "-CAkey", ca_key,
            "-addext", f"subjectAltName=DNS:{PUBLIC_HOST}", "-addext", "basicConstraints=critical,CA:FALSE")
        run("ip", "-n", DESK, "addr", "add", f"{PUBLIC_ADDRESS}/32", "dev", "lo")
        hosts = f"/etc/netns/{DESK}"
        os.makedirs(hosts, exist_ok=True)
        netns_folders.append(hosts)
        with open(os.path.join(hosts, "hosts"), "w") as f:
            f.write(f"127.0.0.1 localhost\n::1 localhost\n{PUBLIC_ADDRESS} {PUBLIC_HOST}\n")
        shared_run["site"] = (ca, cert, key)
    return shared_run["site"]


# Where each browser reads the policies that an administrator deploys.
POLICY_FILES = {"chromium": "/etc/chromium/policies/managed/korrin-e2e.json",
                "firefox": "/etc/firefox/policies/policies.json"}


class BrowserPolicy:
    """The local-network policy for the public page's origin, in force for one browser while
    the block runs; what was there before is put back."""

    def __init__(self, browser):
        self.path = POLICY_FILES[browser]
        if browser == "chromium":
            self.policy = {"LocalNetworkAccessAllowedForUrls": [PUBLIC_ORIGIN]}
        else:
            self.policy = {"policies": {"LocalNetworkAccess": {"SkipDomains": [PUBLIC_HOST]}}}

    def __enter__(self):
        self.before = read(self.path) if os.path.exists(self.path) else None
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w") as f:
            json.dump(self.policy, f)

    def __exit__(self, *_):
        if self.before is None:
            os.remove(self.path)
        else:
            with open(self.path, "w") as f:
                f.write(self.before)


def browse_public(browser, page, firefox_prefs=()):
    """PAGE from the public origin in headless Chromium or Firefox ESR; what the page reported."""
    ca, cert, key = public_site()
    report = os.path.join(WORK, f"report-public-{browser}.json")
    server = serve_pages(PUBLIC_PORT, report, f"{PUBLIC_ORIGIN}/", PUBLIC_ADDRESS, cert, key,
                         curl_options=("--cacert", ca))
    profile = tempfile.mkdtemp(dir=WORK, prefix=f"{browser}-")
    url = f"{PUBLIC_ORIGIN}/{page}"
    if browser == "chromium":
        nssdb = os.path.join(profile, ".pki", "nssdb")
        os.makedirs(nssdb)
        run("certutil", "-N", "-d", f"sql:{nssdb}", "--empty-password")
        run("certutil", "-A", "-d", f"sql:{nssdb}", "-n", "korrin-test", "-t", "C,,", "-i", ca)
        command = chromium(profile, url)
    else:
        run("certutil", "-N", "-d", f"sql:{profile}", "--empty-password")
        run("certutil", "-A", "-d", f"sql:{profile}", "-n", "korrin-test", "-t", "C,,", "-i", ca)
        prefs = ['"browser.shell.checkDefaultBrowser", false', '"datareporting.policy.dataSubmissionEnabled", false',
                 '"app.update.enabled", false', '"browser.startup.homepage_override.mstone", "ignore"',
                 *firefox_prefs]
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.writelines(f"user_pref({pref});\n" for pref in prefs)
        command = ["firefox-esr", "--headless", "--no-remote", "--profile", profile, url]
    process = start(desk(*command), os.path.join(WORK, f"{browser}-public.log"), env=dict(os.environ, HOME=profile))
    try:
        wait_for(lambda: os.path.exists(report), f"{browser}'s report", seconds=120)
    finally:
        stop(process)
        stop(server)
    shutil.copy(report, os.path.join(ARTIFACTS, f"public-report-{browser}.json"))
    return json.loads(read(report))


def test_js_client_public():
    """sdk/js/korrin-client.js on a page served from the internet, in headless Chromium and
    Firefox ESR, through each state of the browsers' local-network permission: refused, asked
    and left unanswered, allowed by a policy, allowed with the bridge stopped."""
    printer = Printer("--serial", "PUBLIC-1")
    bridge = Bridge(anchor=printer.ca)
    # Headless Chromium refuses by itself; Firefox asks, unless its profile says to refuse.
    refuse = {"chromium": (), "firefox": ('"permissions.default.loopback-network", 2',)}
    reports = []
    for browser in ("chromium", "firefox"):
        before = len(printer.requests())
        reports.append((browser, browse_public(browser, "sdk-public-page.html?setup=denied", refuse[browser])))
        check(len(printer.requests()) == before, f"{browser} refusing: the printer sees nothing")
        if browser == "firefox":
            reports.append((browser, browse_public(browser, "sdk-public-page.html?setup=prompt")))
        with BrowserPolicy(browser):
            reports.append((browser, browse_public(browser, "sdk-public-page.html?setup=allowed")))
    bridge.stop()
    for browser in ("chromium", "firefox"):
        with BrowserPolicy(browser):
            reports.append((browser, browse_public(browser, "sdk-public-page.html?setup=stopped")))
    printer.stop()
    for browser, report in reports:
        check(report.get("results"), f"{browser}: the public page's {report.get('setup')} setup ran its cases")
        for case in report.get("results", []):
            check(case["ok"], f"{browser}, {report.get('setup')}: {case['name']}"
                  + (f" ({case['detail']})" if case["detail"] else ""))


def xwd_to_rgb(data):
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits, stride, ncolors = fields[7], fields[11], fields[12], fields[19]
    if bits != 32:
        raise RuntimeError(f"xwd: {bits} bits per pixel")
    pixels = data[header_size + ncolors * 12:]
    order = "<" if byte_order == 0 else ">"
    rows = []
    for y in range(height):
        row = struct.unpack_from(f"{order}{width}I", pixels, y * stride)
        rows.append([((p >> 16) & 255, (p >> 8) & 255, p & 255) for p in row])
    return rows


def save_png(rows, path):
    raw = b"".join(b"\x00" + bytes(c for pixel in row for c in pixel) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def wait_for_window(display):
    wait_for(lambda: run("xwininfo", "-display", display, "-name", "Korrin Client", check=False).returncode == 0,
             "the window")


def screenshot(display, name, title="Korrin Client"):
    info = run("xwininfo", "-display", display, "-name", title).stdout
    window = re.search(r"Window id: (0x[0-9a-f]+)", info).group(1)
    data = subprocess.run(["xwd", "-display", display, "-id", window, "-silent"], capture_output=True, check=True).stdout
    rows = xwd_to_rgb(data)
    save_png(rows, os.path.join(ARTIFACTS, name))
    return rows


def near(pixel, colour, tolerance=40):
    return sum(abs(a - b) for a, b in zip(pixel, colour)) <= tolerance


GREEN, RED, BLACK, GREY = (0, 160, 0), (230, 50, 49), (0, 0, 0), (141, 140, 139)


def row_colours(rows, index):
    """Counts of the status colours in the index-th status row (0 adapter, 1 server)."""
    # The rows are found by their icons, in the icon column below the header.
    icon_rows = [y for y in range(100, len(rows)) if any(not near(rows[y][x], (255, 255, 255), 30)
                                                          for x in range(14, 34))]
    bands = []
    for y in icon_rows:
        if bands and y == bands[-1][1] + 1:
            bands[-1][1] = y
        else:
            bands.append([y, y])
    top, bottom = bands[index]
    counts = {"green": 0, "red": 0, "black": 0, "grey": 0}
    for y in range(top, bottom + 1):
        for pixel in rows[y]:
            for name, colour in (("green", GREEN), ("red", RED), ("black", BLACK), ("grey", GREY)):
                counts[name] += near(pixel, colour)
    return counts


def test_window():
    display = x_display()
    printer = Printer("--serial", "SCREEN-7")
    bridge = Bridge(anchor=printer.ca, display=display)
    wait_for_window(display)
    status, _, _ = http("GET", "/state")
    time.sleep(1)
    shot = screenshot(display, "window-connected.png")
    check(len(shot[0]) == 459, f"the window is 459 px wide: the header and the margins ({len(shot[0])})")
    band = [shot[y][x] for y in range(10, 90, 8) for x in range(10, 450, 8)]
    red = sum(near(pixel, RED) for pixel in band)
    white = sum(near(pixel, (255, 255, 255)) for pixel in band)
    check(red > len(band) * 0.6 and white > 0 and red + white > len(band) * 0.9,
          f"the header band is red with white lettering ({red} red, {white} white of {len(band)})")
    connected, server_row = row_colours(shot, 0), row_colours(shot, 1)
    check(status == 200 and connected["green"] > 20 and connected["black"] > 20 and connected["red"] == 0,
          f"after a successful state call the adapter row is black with the green icon: {connected}")
    check(server_row["green"] > 20 and server_row["black"] > 20, f"the server row shows running: {server_row}")

    printer.stop()
    status, _, _ = http("GET", "/state")
    time.sleep(1)
    failed = row_colours(screenshot(display, "window-failed.png"), 0)
    check(status == 500 and failed["red"] > 40 and failed["green"] == 0 and failed["black"] < 5,
          f"after a failed state call the adapter row is red: {failed}")

    # Close while a request is still in flight: an upload trickling in.
    trickle = start(desk("curl", "-s", "-o", "/dev/null", "--limit-rate", "50k", "-H", "Expect:", "-X", "POST",
                         "--data-binary", "@" + upload_file(4 << 20), "http://127.0.0.1:8000/file"),
                    os.path.join(WORK, "trickle.log"))
    wait_for(lambda: any(line.endswith(" POST file") for line in bridge.lines()), "the trickling upload")
    closer = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "close_window.py")],
                            env=dict(os.environ, DISPLAY=display), capture_output=True, text=True)
    try:
        code = bridge.process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        code = None
    check(closer.returncode == 0 and code == 0, f"closing the window ends the process with status 0 ({code})")
    expect_log_line(bridge, "Exiting", "closing the window logs 'Exiting'")
    stop(trickle)


def test_window_scaled():
    """Windows at 150 % (144 DPI): the window scales (margins, icons, texts) and cuts no text;
    the header keeps its size in device pixels."""
    env = wine_prefix("wine-144")
    wine_run(env, "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD", "/d", "144",
             "/f")
    printer = Printer("--serial", "SCALED-150")
    bridge = Bridge(anchor=printer.ca, prefix="wine-144")
    display = x_display()
    wait_for_window(display)
    status, _, _ = http("GET", "/state")
    time.sleep(1)
    shot = screenshot(display, "window-144dpi.png")
    width = len(shot[0])
    text = [x for y in range(100, len(shot)) for x in range(width) if near(shot[y][x], BLACK, 120)]
    check(status == 200 and width > 459 and text and max(text) < width - 4,
          f"at 144 DPI the window scales and cuts no text ({width} px wide, text ends at {max(text, default=-1)})")
    bridge.stop()
    printer.stop()


def project_version():
    """The version the build folder records (its VERSION file, named by the test's runner)."""
    return read(os.environ["KORRIN_VERSION_FILE"]).strip()


def version_info(path):
    """A Windows file's version resource: its strings, and its numeric file version."""
    import pefile  # only the Windows program's tests need it

    image = pefile.PE(path)
    strings = {}
    for info in getattr(image, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    fixed = image.VS_FIXEDFILEINFO[0] if hasattr(image, "VS_FIXEDFILEINFO") else None
    numeric = (f"{fixed.FileVersionMS >> 16}.{fixed.FileVersionMS & 0xFFFF}."
               f"{fixed.FileVersionLS >> 16}.{fixed.FileVersionLS & 0xFFFF}") if fixed else ""
    image.close()
    return strings, numeric


def check_version_info(path, description, original):
    version = project_version() + ".0"
    expected = {"ProductName": "Korrin Client", "ProductVersion": version, "FileVersion": version,
                "CompanyName": "The Korrin Client developers",
                "LegalCopyright": "Copyright 2026 The Korrin Client developers", "OriginalFilename": original}
    strings, numeric = version_info(path)
    check(numeric == version and all(strings.get(k) == v for k, v in expected.items())
          and description in strings.get("FileDescription", ""),
          f"{os.path.basename(path)} carries its file information, version {version}: {numeric} {strings}")


# The archives that the link map can list, and the component whose notice covers each; the
# import libraries of Windows' own DLLs need none.
LINKED_COMPONENTS = [
    (r"libkorrin_\w+\.a", "Windows"),  # the program's own
    (r"libQt5Svg\.a|libqsvg(icon)?\.a", "Qt 5.15 qtsvg"),
    (r"libQt5\w+\.a|libq\w+\.a", "Qt 5.15 qtbase"),  # libq…: its plugins and bundled libraries
    (r"libssl\.a|libcrypto\.a", "OpenSSL"),
    (r"libz\.a", "zlib"),
    (r"lib(win)?pthread\.a|libmingw\w*\.a|libmoldname\.a", "MinGW-w64 runtime"),
    (r"libstdc\+\+\.a|libgcc\w*\.a|libsupc\+\+\.a|libssp\w*\.a", "GCC runtime"),
    (r"lib(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|uuid|ws2_32|mswsock|iphlpapi|crypt32|"
     r"bcrypt|winmm|imm32|comdlg32|winspool|dwmapi|uxtheme|version|netapi32|userenv|wtsapi32|shlwapi|"
     r"msvcrt|ucrt\w*|ntdll|rpcrt4|mpr|setupapi|d3d\w+|dxgi|opengl32)\.a", "Windows"),
]


NON_SYSTEM_DLL = re.compile(r"(?i)(qt|lib|curl|ssl|crypto|zlib|pthread|gcc|stdc)")


def test_windows_files():
    kind = run("file", "-b", CLIENT).stdout
    check(kind.startswith("PE32 executable (GUI) Intel 80386"), f"the program is a 32-bit GUI executable: {kind.strip()}")
    dumped = run("i686-w64-mingw32-objdump", "-p", CLIENT).stdout
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dumped)))
    system32 = os.path.join(wine_prefix()["WINEPREFIX"], "drive_c", "windows", "system32")
    present = {name.lower() for name in os.listdir(system32)}
    check(dlls and all(d.lower() in present and not NON_SYSTEM_DLL.search(d) for d in dlls),
          f"the program imports only Windows system DLLs: {dlls}")
    with open(CLIENT, "rb") as f:
        image = f.read()
    check(b'name="korrin-client-386-1.0.17.exe"' in image and b"\x89PNG" in image,
          "the program carries its manifest and PNG icon")
    folder = os.path.dirname(CLIENT)
    setup = os.path.join(folder, f"korrin-client-{project_version()}-setup.exe")
    check_version_info(CLIENT, "Korrin Client", "korrin-client.exe")
    check_version_info(setup, "Setup", os.path.basename(setup))
    with open(os.path.join(HERE, "..", "..", "assets", "Icon.png"), "rb") as f:
        icon = f.read()
    with open(setup, "rb") as f:
        check(icon in f.read(), "the setup program carries the program's icon")
    listed = run("unzip", "-Z1", os.path.join(folder, "korrin-client-1.0.17-win32.zip")).stdout.split()
    check(sorted(listed) == ["OFL-1.1.txt", "THIRD-PARTY-NOTICES.txt", "korrin-client.exe", "printer-ca.pem"],
          f"the zip holds the program, its notices, the font's licence and the anchor: {listed}")
    notices = read(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"))
    linked = sorted(set(re.findall(r"[^\s()]*/(lib[\w+-]+\.a)\(", read(os.path.join(folder, "korrin-client.map")))))
    unnamed = []
    for library in linked:
        component = next((name for pattern, name in LINKED_COMPONENTS if re.fullmatch(pattern, library)), None)
        if component is None or (component != "Windows" and component not in notices):
            unnamed.append(library)
    check(linked and not unnamed, f"THIRD-PARTY-NOTICES.txt names every library that the link map lists: {unnamed or linked}")

    import pefile

    image = pefile.PE(CLIENT, fast_load=True)
    flags = pefile.DLL_CHARACTERISTICS
    wanted = {"DYNAMIC_BASE": image.OPTIONAL_HEADER.DllCharacteristics & flags["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"],
              "NX_COMPAT": image.OPTIONAL_HEADER.DllCharacteristics & flags["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"],
              "LARGE_ADDRESS_AWARE": image.FILE_HEADER.Characteristics
              & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"],
              ".reloc": any(section.Name.rstrip(b"\0") == b".reloc" for section in image.sections)}
    image.close()
    check(all(wanted.values()), f"the program is hardened as Windows expects: {wanted}")
    # The shipped image carries no symbols; the link map shows what went into it.
    linked_map = read(os.path.join(folder, "korrin-client.map"))
    check("__stack_chk_guard" in linked_map and "__stack_chk_fail" in linked_map and "libssp.a(" in linked_map,
          "the program is linked with the stack protector's guard, from libssp, statically")


# The authority that signed the Windows files, when the build was signed (scripts/test signs).
SIGNING_CA = os.environ.get("KORRIN_SIGNING_CA")


def signature(path):
    """(verified against SIGNING_CA, osslsigncode's report)."""
    result = run("osslsigncode", "verify", "-CAfile", SIGNING_CA, "-in", path, check=False)
    return result.returncode == 0, result.stdout + result.stderr


def check_signatures(at):
    """The program, the setup and the uninstaller that an installation wrote: each signed by
    the authority with a SHA-256 digest; one changed byte breaks the program's signature."""
    if not SIGNING_CA:
        print("note: KORRIN_SIGNING_CA is not set: the signatures are not checked")
        return
    for what, path in [("the program", CLIENT), ("the setup", at.setup),
                       ("the installed program", at.file("korrin-client.exe")),
                       ("the installed uninstaller", at.file("uninstall.exe"))]:
        verified, report = signature(path)
        check(verified and re.search(r"Message digest algorithm\s*:\s*SHA256", report),
              f"{what} carries an Authenticode signature with a SHA-256 digest that the signing authority verifies"
              + ("" if verified else f": {report[-600:]}"))
    changed = os.path.join(WORK, "changed.exe")
    with open(CLIENT, "rb") as f:
        image = bytearray(f.read())
    image[len(image) // 3] ^= 0x01
    with open(changed, "wb") as f:
        f.write(image)
    check(not signature(changed)[0], "one changed byte in the program makes its signature fail")
    bare = os.path.join(WORK, "signature-removed.exe")
    run("osslsigncode", "remove-signature", "-in", CLIENT, "-out", bare)
    check(same(bare, os.path.join(os.path.dirname(CLIENT), "unsigned", "korrin-client.exe")),
          "without its signature, the signed program is byte for byte the program as linked")


def same(a, b):
    return os.path.exists(a) and os.path.exists(b) and open(a, "rb").read() == open(b, "rb").read()


def windows_named(display, title):
    """How many X windows carry this title."""
    tree = run("xwininfo", "-display", display, "-root", "-tree").stdout
    return len(re.findall(r'^\s+0x[0-9a-f]+ "' + re.escape(title) + '"', tree, re.M))


class Installation:
    """The setup program in a wine prefix of its own; paths of what it installs."""

    KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorrinClient"
    PROGRAM = r"C:\Program Files\Korrin Client\korrin-client.exe"

    def __init__(self, prefix="wine-install"):
        self.build = os.path.dirname(CLIENT)
        self.setup = os.path.join(self.build, f"korrin-client-{project_version()}-setup.exe")
        self.env = wine_prefix(prefix)
        drive = os.path.join(self.env["WINEPREFIX"], "drive_c")
        self.folder = os.path.join(drive, "Program Files", "Korrin Client")
        menu = os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs")
        self.menu = menu
        self.shortcut = os.path.join(menu, "Korrin Client.lnk")
        self.users = os.path.join(drive, "users")

    def file(self, name):
        return os.path.join(self.folder, name)

    @property
    def autostart(self):
        # wine names the folder StartUp, Windows Startup: one folder to Windows.
        names = os.listdir(self.menu) if os.path.isdir(self.menu) else []
        startup = next((name for name in names if name.lower() == "startup"), "Startup")
        return os.path.join(self.menu, startup, "Korrin Client.lnk")

    def install(self, *switches, setup=None):
        return wine_run(self.env, setup or self.setup, "/S", *switches, timeout=180)[0]

    def uninstall(self):
        wine_run(self.env, self.file("uninstall.exe"), "/S", timeout=180)
        try:  # the uninstaller finishes from a copy of itself
            wait_for(lambda: not os.path.exists(self.folder), "the uninstaller", seconds=60)
        except RuntimeError:
            pass

    def registered(self):
        return wine_run(self.env, "reg", "query", self.KEY)

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.users, "*", "AppData", "Local", "Korrin Client", "*")))


def setup_without_anchor():
    """The same setup program, built without a trust anchor to ship."""
    build = os.path.dirname(CLIENT)
    out = os.path.join(WORK, "setup-without-anchor.exe")
    run("makensis", "-V2", f"-DPRODUCT={build}/product.nsh", f"-DEXE={CLIENT}",
        f"-DICON={HERE}/../../assets/Icon.ico", f"-DNOTICES={build}/THIRD-PARTY-NOTICES.txt", "-DANCHOR=",
        f"-DOUTFILE={out}", os.path.join(HERE, "..", "..", "scripts", "windows", "installer.nsi"))
    return out


def test_installer():
    at = Installation()
    shipped = os.path.join(at.build, "printer-ca.pem")
    code = at.install("/ORIGINS=https://app.example.com,http://localhost:5173")
    check(code == 0 and same(at.file("korrin-client.exe"), CLIENT) and same(at.file("printer-ca.pem"), shipped)
          and same(at.file("THIRD-PARTY-NOTICES.txt"), os.path.join(at.build, "THIRD-PARTY-NOTICES.txt"))
          and os.path.exists(at.file("uninstall.exe")),
          "the setup program installs silently into Program Files: the program, its anchor and its notices")
    check_signatures(at)
    entry = at.registered()[1]
    check(os.path.exists(at.shortcut) and "Korrin Client" in entry and "uninstall.exe" in entry,
          "the setup program adds a Start-menu entry and registers its uninstaller")
    # The shortcut's ShowCommand (offset 60 of the .lnk header) asks for a minimised start.
    show = struct.unpack_from("<I", open(at.autostart, "rb").read(), 60)[0] if os.path.exists(at.autostart) else None
    check(show in (2, 7), f"a default installation starts Korrin Client at sign-in, minimised (show command {show})")
    check_version_info(at.file("uninstall.exe"), "Setup", os.path.basename(at.setup))

    # The administrator puts the running printer's authority in place: a changed anchor.
    printer = Printer("--serial", "INSTALLED-1")
    shutil.copy(printer.ca, at.file("printer-ca.pem"))
    bridge = Bridge(program=at.PROGRAM, prefix="wine-install")
    status, body, _ = http("GET", "/state")
    check(status == 200 and b"INSTALLED-1" in body, "the installed program answers a state call")
    check(not at.log_files(), "started with standard error redirected, the program writes no log file")
    origins = read(at.file("allowed-origins.txt"))
    refused = run(*desk("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: https://evil.example",
                        "http://127.0.0.1:8000/client-state"), check=False).stdout
    allowed = run(*desk("curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: http://localhost:5173",
                        "http://127.0.0.1:8000/client-state"), check=False).stdout
    check("https://app.example.com" in origins.splitlines() and refused == "403" and allowed == "200",
          f"/ORIGINS= writes the origin list, which the program holds to ({refused}, {allowed}): {origins!r}")

    # A second start, as from the Start menu while it runs.
    display = x_display()
    begin = time.monotonic()
    second, output = wine_run(at.env, at.PROGRAM, timeout=60)
    took = time.monotonic() - begin
    status, _, _ = http("GET", "/client-state")
    check(second == 0 and took < 15 and "already running" in output and status == 200
          and bridge.process.poll() is None and windows_named(display, "Korrin Client") == 1,
          f"a second start exits with status 0 in {took:.1f} s, says so, and the first goes on serving alone")

    # Upgrade while it runs: the program is closed as the user would close it.
    code = at.install()
    try:
        ended = bridge.process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        ended = None
    check(code == 0 and ended == 0 and any(line.endswith(" Exiting") for line in bridge.lines()),
          f"a silent upgrade ends the running program gracefully (setup {code}, program {ended})")
    check(same(at.file("printer-ca.pem"), printer.ca) and same(at.file("printer-ca.pem.new"), shipped),
          "an upgrade keeps a changed anchor byte for byte and puts the shipped one beside it as printer-ca.pem.new")
    check(read(at.file("allowed-origins.txt")) == origins, "an upgrade keeps the origin list untouched")
    bridge = Bridge(program=at.PROGRAM, prefix="wine-install")
    status, body, _ = http("GET", "/state")
    check(status == 200 and b"INSTALLED-1" in body, "after the upgrade the program answers a state call")
    bridge.stop()
    printer.stop()

    # An anchor as the earlier version shipped it is the new version's to replace.
    with open(at.file("printer-ca.pem"), "wb") as a, open(at.file("printer-ca.pem.shipped"), "wb") as b:
        a.write(b"earlier shipped anchor\n")
        b.write(b"earlier shipped anchor\n")
    code = at.install("/AUTOSTART=0")
    check(code == 0 and same(at.file("printer-ca.pem"), shipped) and not os.path.exists(at.file("printer-ca.pem.new")),
          "an upgrade replaces an anchor that nobody changed")
    check(not os.path.exists(at.autostart), "with /AUTOSTART=0 there is no start at sign-in")
    with open(at.file("printer-ca.pem"), "wb") as a:
        a.write(b"the administrator's anchor\n")
    code = at.install(setup=setup_without_anchor())
    check(code == 0 and open(at.file("printer-ca.pem"), "rb").read() == b"the administrator's anchor\n",
          "a setup that ships no anchor keeps the existing one")

    # Started the way the Start-menu entry starts it, the log goes to a file, which rotates.
    folder = os.path.join(at.users, "root", "AppData", "Local", "Korrin Client")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "korrin-client.log"), "w") as f:
        f.write("x" * ((1 << 20) - 30) + "\n")  # the first line does not fit
    wine_run(at.env, "start", at.shortcut.replace(at.env["WINEPREFIX"] + "/drive_c", "C:").replace("/", "\\"))
    wait_for(listener_in_desk, "the program started from its shortcut", seconds=60)
    http("GET", "/client-state")
    try:
        wait_for(lambda: "GET client-state" in read(os.path.join(folder, "korrin-client.log")), "the log line")
    except RuntimeError:
        pass
    names = [os.path.basename(f) for f in at.log_files()]
    current = read(os.path.join(folder, "korrin-client.log")).splitlines()
    check(names == ["korrin-client.1.log", "korrin-client.log"]
          and any(re.fullmatch(STAMP + "GET client-state", line) for line in current) and len(current) < 10,
          f"started from the Start menu, the program logs to its file, rotated at 1 MiB: {names} {current[:3]}")

    # Uninstall while it runs.
    at.uninstall()
    check(not listener_in_desk(), "the uninstaller ends the running program")
    check(not os.path.exists(at.folder) and not os.path.exists(at.shortcut) and not os.path.exists(at.autostart)
          and at.registered()[0] != 0,
          "the silent uninstaller leaves no file, shortcut, sign-in entry or registry key behind")


# Where Chrome, Edge and Firefox read the origins allowed to reach this computer unasked.
POLICY_KEYS = {"Chrome": r"HKLM\SOFTWARE\Policies\Google\Chrome\LocalNetworkAccessAllowedForUrls",
               "Edge": r"HKLM\SOFTWARE\Policies\Microsoft\Edge\LocalNetworkAccessAllowedForUrls",
               "Firefox": r"HKLM\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess\SkipDomains"}


def policy_entries(at):
    """{browser: {value name: entry}} as the registry holds them."""
    entries = {}
    for browser, key in POLICY_KEYS.items():
        _, output = wine_run(at.env, "reg", "query", key)
        entries[browser] = dict(re.findall(r"^\s+(\S+)\s+REG_SZ\s+(\S+)\s*$", output, re.M))
    return entries


def test_installer_browser_policy():
    """/ORIGINS= lets the three browsers allow exactly those origins, beside the entries an
    administrator made, which survive; /BROWSERPOLICY=0 writes none; uninstall removes only
    what the setup wrote."""
    at = Installation("wine-policy")
    admin = {"Chrome": "https://admin.example", "Edge": "https://admin.example", "Firefox": "admin.example"}
    for browser, key in POLICY_KEYS.items():
        wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d", admin[browser], "/f")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/AUTOSTART=0")
    got = policy_entries(at)
    wanted = {"Chrome": {"1": "https://admin.example", "2": "https://a.example", "3": "https://b.example:8443"},
              "Firefox": {"1": "admin.example", "2": "a.example", "3": "b.example"}}
    wanted["Edge"] = wanted["Chrome"]
    check(code == 0 and got == wanted, f"/ORIGINS= adds exactly its origins to each browser's policy: {got}")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/AUTOSTART=0")
    check(code == 0 and policy_entries(at) == wanted, "installing again adds nothing twice")
    at.uninstall()
    got = policy_entries(at)
    check(got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"uninstalling removes only the setup's own entries: {got}")
    code = at.install("/ORIGINS=https://a.example", "/BROWSERPOLICY=0", "/AUTOSTART=0")
    got = policy_entries(at)
    check(code == 0 and got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"with /BROWSERPOLICY=0 the setup writes no policy: {got}")
    at.uninstall()


def test_setup_pages():
    """Run as a person would, the setup shows its pages (wine cannot be clicked through here)."""
    at = Installation()
    display = x_display()
    setup = start(desk("wine", at.setup), os.path.join(WORK, "setup-pages.log"), env=at.env)
    try:
        wait_for(lambda: windows_named(display, "Korrin Client Setup") > 0, "the setup's window", seconds=90)
        time.sleep(2)
        screenshot(display, "setup-welcome.png", "Korrin Client Setup")
        check(True, "the setup program run without /S shows its window")
    except (RuntimeError, subprocess.CalledProcessError) as error:
        check(False, f"the setup program run without /S shows its window ({error})")
    stop(setup)


def test_relink_kit():
    """The relinking kit, unpacked in a fresh folder, links a program that serves."""
    build = os.path.dirname(CLIENT)
    cache = read(os.path.join(build, "CMakeCache.txt"))
    prefix = re.search(r"^KORRIN_MINGW_PREFIX:\w+=(.*)$", cache, re.M).group(1)
    folder = tempfile.mkdtemp(dir=WORK, prefix="relink-")
    run("unzip", "-q", os.path.join(build, f"korrin-client-{project_version()}-relink.zip"), "-d", folder)
    kit = os.path.join(folder, f"korrin-client-{project_version()}-relink")
    linked = run(os.path.join(kit, "relink"), prefix, check=False)
    program = os.path.join(kit, "korrin-client.exe")
    check(linked.returncode == 0 and os.path.exists(program),
          f"the kit's relink script links korrin-client.exe: {(linked.stdout + linked.stderr)[-600:]}")
    if not os.path.exists(program):
        return
    check(same(program, os.path.join(build, "unsigned", "korrin-client.exe")),
          "against the same libraries, the relinked program is byte for byte the one that the build linked")
    printer = Printer("--serial", "RELINKED-1")
    shutil.copy(printer.ca, os.path.join(kit, "printer-ca.pem"))
    Bridge(program=program)
    status, body, _ = http("GET", "/state")
    check(status == 200 and b"RELINKED-1" in body, "the relinked program answers a state call under wine")
    status, body, _ = http("GET", "/client-state")
    check(status == 200 and json.loads(body or b"{}").get("clientVersion") == project_version(),
          "the relinked program answers the client-state call with its version")


def test_installed_package():
    printer = Printer("--serial", "DEB-1")
    os.makedirs("/etc/korrin-client", exist_ok=True)
    shutil.copy(printer.ca, "/etc/korrin-client/printer-ca.pem")
    bridge = Bridge(program=CLIENT)
    status, body, _ = http("GET", "/state")
    check(status == 200 and b"DEB-1" in body,
          "the installed command answers a state call, trusting /etc/korrin-client/printer-ca.pem")
    upload = upload_file(8 << 20)
    status, body, _ = http("POST", "/file", upload, "application/octet-stream")
    check(status == 200 and json.loads(body or b"{}").get("fnv1a") == fnv1a(upload),
          "the installed command streams an upload to the printer intact")
    bridge.stop()
    printer.stop()


def main():
    os.makedirs(ARTIFACTS, exist_ok=True)
    # Thousands of connections take as many descriptors in wineserver and the program.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    if os.geteuid() != 0:
        sys.exit("e2e: needs root to make network namespaces; refusing to run the bridge without them")
    try:
        make_network()
    except Exception as error:  # noqa: BLE001 - any failure here means: do not run the program
        sys.exit(f"e2e: cannot make the network namespaces ({error}); refusing to run the bridge outside them")
    tests = [test_printer_routes, test_large_answer_and_hang_up, test_printer_failures, test_printer_answers,
             test_calls_give_back, test_load, test_browser, test_browser_origins, test_window]
    if not WINE and not INSTALLED:
        tests.insert(tests.index(test_load) + 1, test_threads_capped)
        tests.insert(tests.index(test_browser_origins) + 1, test_js_client)
        tests.insert(tests.index(test_js_client) + 1, test_js_client_public)
    if INSTALLED:
        tests = [test_installed_package]
    if WINE:
        tests[:0] = [test_windows_files]
        tests += [test_window_scaled, test_installer, test_installer_browser_policy, test_setup_pages,
                  test_relink_kit]
    # A developer's shortcut: KORRIN_E2E_ONLY=test_load,test_installer runs only those groups.
    only = os.environ.get("KORRIN_E2E_ONLY")
    if only:
        tests = [test for test in tests if test.__name__ in only.split(",")]
    for test in tests:
        print(f"== {test.__name__}", flush=True)
        try:
            test()
        except Exception as error:  # noqa: BLE001 - report and go on with the next group
            check(False, f"{test.__name__} raised {error!r}")
        # Whatever a group left running would hold the printer's port for the next one.
        end_wine_prefixes()
        for process in reversed(started):
            stop(process)
        shared.clear()
    try:
        wait_for(lambda: not leftovers(), "this run's processes to end", seconds=30)
    except RuntimeError:
        pass
    left = leftovers()
    check(not left, f"no process of this run is left running: {describe(left)}")
    for pid in left:  # started by this run, so ended by it
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    print(f"e2e: {len(passes)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
