"""What the end-to-end tests share: the network namespaces, the printer simulator, the program
under test, HTTP from the desk, the X display and wine prefixes, and screenshots.

Two network namespaces joined by a veth pair: "desk" (10.42.0.23/24, plus dead-end interfaces
for discovery) and "printer" (10.42.0.1/24, the printer simulator on port 8000). The bridge
runs only inside the desk namespace; if the namespaces cannot be made, nothing is run.

The program under test is the Linux build, the Windows program (a CLIENT ending in .exe: it
runs under wine on an X display, and the installer and the zip beside it are checked too), or
an installed package's command (a CLIENT under /usr, with the anchor where an administrator
puts it). wine's sockets belong to the namespace of the prefix's wineserver, so each prefix
gets its wineserver started inside the desk namespace, and a program's listener must be seen
there before anything is sent.

Nothing is read when this module is imported: configure() names the program and its
companions (conftest.py does, from pytest's options), before the test modules import them.
"""
import atexit
import glob
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "

# Set by configure().
CLIENT = SIMULATOR = ARTIFACTS = VERSION_FILE = SIGNING_CA = WORK = TAG = DESK = PRINTER = None
WINE = INSTALLED = False

started = []      # every process this run started, ended by PID at exit
shared = {}       # the X display and wine prefixes of the current test, ended with it
netns_folders = []  # /etc/netns folders this run made, removed at exit
namespaces = []   # every namespace this run made, removed at exit
failures = []
passes = []


def configure(client, simulator, artifacts, version_file=None, signing_ca=None):
    """The program under test, the printer simulator, where screenshots and reports go, the
    build folder's VERSION file, and the authority that signed the Windows files (if any)."""
    global CLIENT, SIMULATOR, ARTIFACTS, VERSION_FILE, SIGNING_CA, WORK, TAG, DESK, PRINTER, WINE, INSTALLED
    CLIENT, SIMULATOR, ARTIFACTS = (os.path.abspath(p) for p in (client, simulator, artifacts))
    VERSION_FILE, SIGNING_CA = version_file, signing_ca
    WINE, INSTALLED = CLIENT.endswith(".exe"), CLIENT.startswith("/usr/")
    TAG = f"k{os.getpid()}"
    DESK, PRINTER = f"{TAG}-desk", f"{TAG}-printer"
    WORK = tempfile.mkdtemp(prefix="korrin-e2e-")
    os.makedirs(ARTIFACTS, exist_ok=True)
    atexit.register(cleanup)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))


def kind():
    """Which program is under test: "linux", "windows" or "installed"."""
    return "windows" if WINE else "installed" if INSTALLED else "linux"


def end_wine_prefixes():
    """Ends every wine prefix of the current test: wineserver -k inside the namespace, then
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
        for number in range(90, 200):
            if os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            process = start(["Xvfb", f":{number}", "-nolisten", "tcp", "-screen", "0", "800x600x24"],
                            os.path.join(WORK, f"xvfb{number}.log"))
            # Another run may have taken the display meanwhile: then this Xvfb ends, and only
            # the one whose process the lock file names serves it.
            wait_for(lambda: process.poll() is not None or lock_owner(number) == process.pid,
                     "Xvfb's lock file")
            if process.poll() is None:
                break
        else:
            raise RuntimeError("no free X display from :90 to :199")
        display = f":{number}"
        wait_for(lambda: run("xwininfo", "-display", display, "-root", check=False).returncode == 0, "Xvfb")
        shared["display"] = display
    return shared["display"]


def lock_owner(number):
    """The process that holds X display number's lock file, if any."""
    try:
        return int(read(f"/tmp/.X{number}-lock").strip() or 0)
    except ValueError:  # being written
        return None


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

    def __init__(self, anchor=None, display=None, program=None, prefix="wine", origins=None, home=None):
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
            env.update({"HOME": home} if home else {})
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


def exchange(method, path, data=None, content_type=None, headers=()):
    """A request from inside the desk namespace with curl, the path sent as written: (status,
    the answer's headers as lower-case name to values, body bytes, seconds)."""
    body_file, head_file = os.path.join(WORK, "body"), os.path.join(WORK, "head")
    command = ["curl", "-s", "--path-as-is", "-o", body_file, "-D", head_file, "-w", "%{http_code}", "-X", method,
               "--max-time", "70", "-H", "Expect:"]
    if content_type:
        command += ["-H", f"Content-Type: {content_type}"]
    for header in headers:
        command += ["-H", header]
    if data is not None:
        command += ["--data-binary", "@" + data]
    begin = time.monotonic()
    result = subprocess.run(desk(*command, "http://127.0.0.1:8000" + path), capture_output=True, text=True)
    took = time.monotonic() - begin
    status = int(result.stdout or 0)
    answer_headers = {}
    for line in read(head_file).splitlines()[1:]:
        name, colon, value = line.partition(":")
        if colon:
            answer_headers.setdefault(name.strip().lower(), []).append(value.strip())
    try:
        with open(body_file, "rb") as f:
            body = f.read()
        os.remove(body_file)
    except FileNotFoundError:  # no answer at all
        body = b""
    if os.path.exists(head_file):
        os.remove(head_file)
    return status, answer_headers, body, took


def http(method, path, data=None, content_type=None):
    """A request from inside the desk namespace with curl: (status, body bytes, seconds)."""
    status, _, body, took = exchange(method, path, data, content_type)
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


def project_version():
    """The version the build folder records (its VERSION file)."""
    return read(VERSION_FILE).strip()
