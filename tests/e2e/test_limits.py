"""Limits and load: thousands of connections, printer calls that give back what they took, a thread cap."""
import json
import os
import re
import shutil
import subprocess
import time

import pytest

from harness import (Bridge, HERE, Printer, STAMP, TAG, WINE, check, desk, http, read, run, wait_for)


def counts(pid):
    """The process's threads and open descriptors."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


@pytest.mark.linux
@pytest.mark.windows
@pytest.mark.slow
def test_load():
    """Thousands of connections: held idle while a new one is answered, then all at once; the
    threads and descriptors they took are given back."""
    count = 2000
    bridge = Bridge(anchor=None)
    pid = bridge.program_pid()
    time.sleep(1)
    baseline = counts(pid)
    # Under wine, past the cap each idle connection waiting in the listen queue closes an older
    # one before the probe behind them is taken: seconds natively, far more through qemu-user.
    probe_limit = "240" if WINE else "30"
    result = subprocess.run(desk("/usr/bin/python3", os.path.join(HERE, "load.py"), str(count), probe_limit),
                            capture_output=True, text=True, timeout=900)
    got = json.loads(result.stdout or "{}")
    alive = bridge.process.poll() is None
    refused = [line for line in bridge.lines() if "no thread could be started" in line]
    peak = next((line.split(":")[1].strip() for line in read(f"/proc/{pid}/status").splitlines()
                 if line.startswith("VmPeak:")), "?")
    figures = (f"{got}, threads and descriptors before {baseline}, address space at most {peak}, "
               f"{len(refused)} lines of refused connections {refused[:1]}")
    if WINE:
        # wine keeps each thread's kernel-side stack inside the 32-bit address space, which
        # Windows does not: near 1,840 threads the program's allocations failed, so it holds
        # 1,000 connections at once. What every machine can show: the program survives,
        # closes what it cannot take at once and says so, and answers as soon as the held
        # ones are gone.
        answer = run(*desk("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "30",
                            "http://127.0.0.1:8000/client-state"), check=False).stdout.split()
        status, took = (int(answer[0]), float(answer[1])) if len(answer) == 2 else (0, -1.0)
        held_all = got.get("held") == count
        check(alive and status == 200 and 0 <= took < 1 and (held_all or refused),
              f"under wine the program survives {count} connections, logs those it cannot take, "
              f"and answers within 1 s once they are gone ({took:.2f} s): {figures}")
        check(alive and got.get("probeSeconds", -1) >= 0,
              f"past its cap of idle connections a new one is answered, the one idle longest closed for it: {figures}")
        check(alive and got.get("burstAnswered") == count,
              f"a burst of {count} connections past the cap is answered whole, none reset: {figures}")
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


@pytest.mark.linux
@pytest.mark.windows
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


@pytest.mark.linux
@pytest.mark.windows
def test_floods_are_cut_off():
    """A chunk extension or a trailer section that never ends: the bridge answers and closes at
    once, and holds little of it, however much is sent."""
    bridge = Bridge(anchor=None)
    pid = bridge.program_pid()
    http("OPTIONS", "/state")
    for kind in ("extension", "trailer"):
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from what is resident now
        before = memory_kib(pid, "VmRSS")
        result = subprocess.run(desk("/usr/bin/python3", "-B", os.path.join(HERE, "flood.py"), kind, "64"),
                                capture_output=True, text=True, timeout=300)
        got = json.loads(result.stdout or "{}")
        growth = memory_kib(pid, "VmHWM") - before
        check(got.get("answer", "").endswith("500 Internal Server Error") and got.get("sent", 64 << 20) < 64 << 20,
              f"a {kind} that never ends is answered and cut off before 64 MiB arrive: {got}")
        check(growth < 16 << 10, f"the program's memory peaks {growth} KiB above where it was, under 16 MiB")
        status, _, _ = http("GET", "/client-state")
        check(status == 200, f"the program goes on serving ({status})")
    bridge.stop()


@pytest.mark.linux
@pytest.mark.windows
@pytest.mark.slow
def test_held_uploads():
    """1,000 uploads held while the printer takes 5 s over each: what each connection costs,
    whatever its trailers or head. Trailers are dropped as they are read (refused past 8 KiB);
    17,000 empty trailer fields once cost 1.4 MiB a connection, the 32-bit program's address
    space at 1,000 of them."""
    count = 1000
    printer = Printer("--delay", "5000")
    bridge = Bridge(anchor=printer.ca)
    pid = bridge.program_pid()
    http("GET", "/state")  # whatever the first call sets up for good
    figures, plain = {}, None
    for kind, status in (("plain", 200), ("trailers", 200), ("many-trailers", 500), ("long-head", 200)):
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        before = memory_kib(pid, "VmRSS")
        held = subprocess.Popen(desk("/usr/bin/python3", "-B", os.path.join(HERE, "held.py"), str(count), kind),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            sent = held.stdout.readline().strip()
            time.sleep(3)  # every body read, every printer call waiting for its answer
            holding = memory_kib(pid, "VmRSS") - before
            answers, _ = held.communicate("go\n", timeout=120)
        finally:
            if held.poll() is None:
                held.kill()
        got = json.loads(answers or "{}")
        peak = memory_kib(pid, "VmHWM") - before
        figures[kind] = f"{holding // count} KiB each while held, peak +{peak >> 10} MiB"
        # A plain upload's cost is mostly its thread's (under wine, the thread's kernel side too)
        # and its printer call's; trailers or a full head may add a head's worth, with room.
        plain = plain or peak
        within = count * (1024 if kind == "plain" else 64) + (0 if kind == "plain" else plain)
        check(sent == "sent" and got == {str(status): count} and peak < within,
              f"{count} uploads ({kind}) are answered {status}, "
              + ("under 1 MiB each" if kind == "plain" else "under 64 KiB each more than plain ones")
              + f": {figures[kind]}, {got}")
    print(f"memory of {count} held uploads: {figures}")
    bridge.stop()
    printer.stop()


@pytest.mark.linux
@pytest.mark.windows
def test_unknown_framing_is_refused():
    """A request body framed by anything but one chunked coding: 400 and a close, and nothing
    reaches the printer, not even what follows the head read as a second request."""
    printer = Printer()
    bridge = Bridge(anchor=printer.ca)
    for codings in ("gzip", "chunked, x", "gzip, chunked, identity"):
        raw = (f"POST /commands HTTP/1.1\\r\\nHost: localhost\\r\\nTransfer-Encoding: {codings}\\r\\n\\r\\n"
               "2\\r\\n{}\\r\\n0\\r\\n\\r\\nGET /state HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n")
        result = subprocess.run(desk("/usr/bin/python3", os.path.join(HERE, "raw.py"), raw),
                                capture_output=True, text=True, timeout=60)
        got = json.loads(result.stdout or "{}")
        answer = got.get("answer", "")
        check(answer.startswith("HTTP/1.1 400 ") and answer.count("HTTP/1.1 ") == 1 and got.get("closed"),
              f"Transfer-Encoding: {codings} is answered 400 alone, and the connection closed: {answer[:60]!r}")
    check(printer.requests() == [], f"the printer saw none of them: {printer.requests()}")
    printer.stop()
    bridge.stop()


def memory_kib(pid, measure):
    """One of the process's memory figures in /proc/PID/status: VmRSS, VmHWM, …"""
    for line in read(f"/proc/{pid}/status").splitlines():
        if line.startswith(measure + ":"):
            return int(line.split()[1])
    return -1


def pids_hierarchy():
    """A cgroup hierarchy that can cap a process's threads, or None."""
    if os.path.exists("/sys/fs/cgroup/pids/cgroup.procs"):
        return "/sys/fs/cgroup/pids"
    if "pids" in read("/sys/fs/cgroup/cgroup.subtree_control").split():
        return "/sys/fs/cgroup"
    return None


@pytest.mark.linux
def test_threads_capped():
    """The Linux build with its threads capped by the system, as 32 bits cap the Windows
    program's: idle connections past the cap make room for a new one, the one idle longest
    first, and a burst past it waits its turn in the listen queue, none reset."""
    hierarchy = pids_hierarchy()
    if hierarchy is None:
        pytest.skip("no pids cgroup on this machine to cap the threads with")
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
        got = json.loads(result.stdout or "{}")
        status, _, _ = http("GET", "/client-state")
        waited = [line for line in bridge.lines() if re.fullmatch(
            STAMP + "ERROR a new connection waits: no thread could be started for it: .+", line)]
        # Each of the idle ones waiting in the queue ahead of it, once accepted, closes one idle
        # a second or more: about a dozen rounds of a second each.
        check(bridge.process.poll() is None and status == 200 and 0 <= got.get("probeSeconds", -1) < 30,
              f"capped at 40 threads, a request after 500 idle connections is answered: {got}")
        check(got.get("burstAnswered") == 500, f"a burst of 500 calls past the cap is answered whole: {got}")
        check(0 < len(waited) <= took + 1,
              f"the connections waiting for a thread are logged, one line a second at most ({len(waited)} in {took:.0f} s)")
        bridge.stop()
    finally:
        os.rmdir(group)
