"""The setup program (NSIS): a silent installation with its signatures, the installed program,
an upgrade, its log, the uninstall; its pages; the check of its switches."""
import glob
import os
import re
import shutil
import struct
import subprocess
import time

import pytest

from harness import (Bridge, CLIENT, HERE, Printer, SIGNING_CA, STAMP, WORK, check, desk, http, listener_in_desk,
                     project_version, read, run, screenshot, start, stop, wait_for, wine_run, x_display)
from windows_installers import (BAD_SETTINGS, Installation, POLICY_TEMPLATE, check_version_info, ended_gracefully,
                                prefix_state, same, state_changes)


# The authority that signed the Windows files, when the build was signed (scripts/test signs).
def signature(path):
    """(verified against SIGNING_CA, osslsigncode's report)."""
    result = run("osslsigncode", "verify", "-CAfile", SIGNING_CA, "-in", path, check=False)
    return result.returncode == 0, result.stdout + result.stderr


def check_signatures(at):
    """The program, the setup, the MSI package with its custom actions, and the uninstaller that
    an installation wrote: each signed by the authority with a SHA-256 digest; one changed
    byte breaks the program's signature."""
    if not SIGNING_CA:
        print("note: no --signing-ca given: the signatures are not checked")
        return
    for what, path in [("the program", CLIENT), ("the setup", at.setup),
                       ("the MSI package", os.path.join(at.build, f"korrin-client-{project_version()}.msi")),
                       ("the MSI package's custom actions", os.path.join(at.build, "korrin-msi-actions.dll")),
                       ("the setup's check of its switches", os.path.join(at.build, "korrin-setup-check.dll")),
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


def windows_named(display, title):
    """How many X windows carry this title."""
    tree = run("xwininfo", "-display", display, "-root", "-tree").stdout
    return len(re.findall(r'^\s+0x[0-9a-f]+ "' + re.escape(title) + '"', tree, re.M))


def setup_without_anchor():
    """The same setup program, built without a trust anchor to ship."""
    build = os.path.dirname(CLIENT)
    out = os.path.join(WORK, "setup-without-anchor.exe")
    run("makensis", "-V2", f"-DPRODUCT={build}/product.nsh", f"-DEXE={CLIENT}",
        f"-DICON={HERE}/../../assets/Icon.ico", f"-DNOTICES={build}/THIRD-PARTY-NOTICES.txt",
        f"-DPOLICY={build}/policy", "-DANCHOR=",
        f"-DOUTFILE={out}", os.path.join(HERE, "..", "..", "scripts", "windows", "installer.nsi"))
    return out


@pytest.mark.windows
@pytest.mark.slow
def test_installer():
    at = Installation()
    shipped = os.path.join(at.build, "printer-ca.pem")
    code = at.install("/ORIGINS=https://app.example.com,http://localhost:5173")
    check(code == 0 and same(at.file("korrin-client.exe"), CLIENT) and same(at.file("printer-ca.pem"), shipped)
          and same(at.file("THIRD-PARTY-NOTICES.txt"), os.path.join(at.build, "THIRD-PARTY-NOTICES.txt"))
          and all(same(at.file(name), os.path.join(at.build, "policy", name)) for name in POLICY_TEMPLATE)
          and os.path.exists(at.file("uninstall.exe")),
          "the setup program installs silently into Program Files: the program, its anchor, its notices and the "
          "policy template")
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
    graceful, ended = ended_gracefully(bridge)
    check(code == 0 and graceful, f"a silent upgrade ends the running program gracefully (setup {code}, program {ended})")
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


@pytest.mark.windows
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


@pytest.mark.windows
@pytest.mark.slow
def test_installer_refuses_bad_switches():
    """The setup holds /ORIGINS=, /BROWSERPOLICY= and /AUTOSTART= to the same check: under /S a
    bad one ends it with status 2 and a line in %TEMP%\\korrin-client-setup.log, and nothing
    else in the prefix changes."""
    at = Installation("wine-setup-refused")
    before = prefix_state(at.env)
    for setting, message in BAD_SETTINGS:
        switches = ["/" + setting] if setting.startswith("ORIGINS") else ["/ORIGINS=https://a.example", "/" + setting]
        code = at.install(*switches)
        logs = [path for folder in (["Temp"], ["AppData", "Local", "Temp"])
                for path in glob.glob(os.path.join(at.users, "*", *folder, "korrin-client-setup.log"))]
        last = (read(logs[0]).splitlines() or [""])[-1] if logs else ""
        changes = state_changes(before, prefix_state(at.env))
        check(code == 2 and message in last and "nothing was changed" in last,
              f"setup /S {' '.join(switches)} ends with status 2 ({code}) and logs why: {last!r}")
        check(not changes and at.registered()[0] != 0, f"... and changes nothing: {changes}")


@pytest.mark.windows
@pytest.mark.slow
def test_installer_stops_when_the_origin_list_cannot_be_written():
    """An origin list the setup cannot write ends it with status 2, naming the file, and leaves
    no list behind: without one every origin would be admitted."""
    at = Installation("wine-setup-origins")
    check(at.install() == 0, "a first installation without /ORIGINS= succeeds")
    os.makedirs(at.file("allowed-origins.txt.new"))  # the name the list is written under, taken
    code = at.install("/ORIGINS=https://app.example.com")
    logs = [path for folder in (["Temp"], ["AppData", "Local", "Temp"])
            for path in glob.glob(os.path.join(at.users, "*", *folder, "korrin-client-setup.log"))]
    last = (read(logs[0]).splitlines() or [""])[-1] if logs else ""
    check(code == 2 and "allowed-origins.txt could not be written" in last,
          f"setup /S /ORIGINS= ends with status 2 ({code}) when the origin list cannot be written: {last!r}")
    check(not os.path.exists(at.file("allowed-origins.txt")), "... and leaves no origin list")
