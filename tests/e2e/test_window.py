"""The window, from screenshots of the X display it runs on."""
import glob
import os
import re
import subprocess
import tempfile
import time

import pytest

from harness import (Bridge, HERE, Printer, STAMP, WINE, WORK, check, desk, expect_log_line, http, near, read,
                     screenshot, start, stop, upload_file, wait_for, wait_for_window, wine_prefix, wine_run,
                     x_display)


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


@pytest.mark.linux
@pytest.mark.windows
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


@pytest.mark.windows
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


@pytest.mark.linux
@pytest.mark.windows
def test_window_saves_a_support_report():
    """The window's right-click menu saves a support report where the save dialog offers it,
    the Desktop: the report and the log's lines written before it."""
    display = x_display()
    printer = Printer("--serial", "MENU-1")
    home = tempfile.mkdtemp(dir=WORK, prefix="home-")
    os.makedirs(os.path.join(home, "Desktop"))
    bridge = Bridge(anchor=printer.ca, display=display, home=home)
    wait_for_window(display)
    status, _, _ = http("GET", "/state")
    if WINE:
        prefix = wine_prefix(bridge.prefix)["WINEPREFIX"]
        desktops = glob.glob(os.path.join(prefix, "drive_c", "users", "*", "Desktop")) + [os.path.join(WORK, "Desktop")]
    else:
        desktops = [os.path.join(home, "Desktop")]
    before = {path for folder in desktops for path in glob.glob(os.path.join(folder, "korrin-client-report-*.txt"))}

    def saved():
        return sorted({path for folder in desktops
                       for path in glob.glob(os.path.join(folder, "korrin-client-report-*.txt"))} - before)

    # The second item, "Save a support report…", then Enter in the dialog it opens.
    picked = subprocess.run(["/usr/bin/python3", os.path.join(HERE, "window_menu.py"), "2", "Save a support report"],
                            env=dict(os.environ, DISPLAY=display), capture_output=True, text=True, timeout=120)
    try:
        wait_for(lambda: saved(), "the saved report", seconds=30)
    except RuntimeError:
        pass
    screenshot(display, "window-report-saved.png")
    files = saved()
    text = read(files[0]) if files else ""
    check(picked.returncode == 0 and len(files) == 1 and
          re.fullmatch(r"korrin-client-report-\d{8}-\d{6}\.txt", os.path.basename(files[0])),
          f"the menu saves one report, named with the time, on the Desktop ({files}, {picked.stderr.strip()})")
    report = re.search(r"== Diagnostics report \(GET /diagnostics\) ==\n(\{.*\})\n", text)
    log = text.partition("\n== Log: ")[2]
    check(report is not None and '"verdict":"ok"' in report.group(1) and '"serialNumber":"MENU-1"' in report.group(1),
          "the saved file holds the report, made as it was saved")
    check(status == 200 and re.search(r"^" + STAMP + r"STARTING server$", log, re.M) and
          re.search(r"^" + STAMP + r"GET state$", log, re.M), "the saved file holds the log's lines before it")
    bridge.stop()
    printer.stop()
