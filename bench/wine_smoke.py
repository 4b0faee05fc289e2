#!/usr/bin/python3
"""A smoke check of the Windows program's speed under wine, in absolute figures: how long it
takes from start to serving, and the state call's time as curl measures it (median of 20 and
the slowest), against the printer simulator. Runs in the end-to-end tests' network namespaces,
made and removed by their own code; needs root.

usage: bench/wine_smoke.py CLIENT.exe SIMULATOR
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402 - found beside the end-to-end tests


def state_call_seconds():
    result = subprocess.run(harness.desk("curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                                     "http://127.0.0.1:8000/state"), capture_output=True, text=True)
    status, seconds = result.stdout.split()
    if status != "200":
        raise RuntimeError(f"GET /state answered {status}")
    return float(seconds)


def main():
    if os.geteuid() != 0:
        sys.exit("wine_smoke: needs root to make network namespaces")
    harness.configure(sys.argv[1], sys.argv[2], tempfile.mkdtemp(prefix="korrin-smoke-"))
    harness.make_network()
    printer = harness.Printer("--serial", "SMOKE")
    harness.Bridge(anchor=printer.ca).stop()  # the wine prefix is made once, outside the figures
    harness.end_wine_prefixes()
    begin = time.monotonic()
    bridge = harness.Bridge(anchor=printer.ca)
    serving = time.monotonic() - begin
    state_call_seconds()  # the first call, with whatever it sets up, is not counted
    calls = [state_call_seconds() for _ in range(20)]
    print(f"{os.path.basename(sys.argv[1])} under wine: serving {serving:.2f} s after start; "
          f"GET /state median {statistics.median(calls) * 1000:.1f} ms, slowest {max(calls) * 1000:.1f} ms")
    bridge.stop()
    printer.stop()
    harness.end_wine_prefixes()


if __name__ == "__main__":
    main()
