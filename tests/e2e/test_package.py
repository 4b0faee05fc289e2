"""The Debian package on this machine (as root): lintian finds no error, it holds the files it
should, it installs with its dependencies, its command serves in the end-to-end namespaces,
and purging it leaves nothing behind. The package is --deb; its command is the program under
test."""
import json
import os
import shutil
import subprocess

import pytest

from harness import (Bridge, CLIENT, HERE, WORK, Printer, check, fnv1a, http, read, run, upload_file)

pytestmark = pytest.mark.installed

APT = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
ENTRIES = ["./usr/lib/korrin-client/korrin-client",
           "./usr/lib/korrin-client/printer-ca.pem -> /etc/korrin-client/printer-ca.pem",
           "./usr/bin/korrin-client -> ../lib/korrin-client/korrin-client",
           "./etc/korrin-client/printer-ca.pem",
           "./usr/lib/korrin-client/allowed-origins.txt -> /etc/korrin-client/allowed-origins.txt",
           "./etc/korrin-client/allowed-origins.txt",
           "./usr/share/applications/korrin-client.desktop",
           "./etc/xdg/autostart/korrin-client.desktop",
           "./usr/share/icons/hicolor/192x192/apps/korrin-client.png",
           "./usr/share/doc/korrin-client/copyright",
           "./usr/share/doc/korrin-client/README.Debian",
           "./usr/share/doc/korrin-client/browser-policies/chromium.json",
           "./usr/share/doc/korrin-client/browser-policies/firefox.json"]


@pytest.fixture(scope="module")
def deb(pytestconfig):
    if not pytestconfig.option.deb:
        pytest.skip("no --deb given")
    return os.path.abspath(pytestconfig.option.deb)


def shipped(deb, path):
    """A file's text as the package ships it."""
    tar = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    return subprocess.run(["tar", "-xO", path], input=tar, capture_output=True, check=True).stdout.decode()


def test_package_files(deb):
    check(run("lintian", "--fail-on", "error", deb, check=False).returncode == 0, "lintian reports no error")
    contents = run("dpkg-deb", "--contents", deb).stdout
    for entry in ENTRIES:
        check(entry in contents, f"the package holds {entry}")
    conffiles = run("dpkg-deb", "-I", deb, "conffiles").stdout.split()
    check("/etc/korrin-client/printer-ca.pem" in conffiles, "the anchor is a conffile")
    check("/etc/korrin-client/allowed-origins.txt" in conffiles, "the origin list is a conffile")
    check("/etc/xdg/autostart/korrin-client.desktop" in conffiles, "the start at sign-in is a conffile")
    origins = shipped(deb, "./etc/korrin-client/allowed-origins.txt").splitlines()
    check(all(line.startswith("#") for line in origins), "the shipped origin list lists no origin")
    for entry in ("./usr/share/applications/korrin-client.desktop", "./etc/xdg/autostart/korrin-client.desktop"):
        path = os.path.join(WORK, os.path.basename(entry))
        with open(path, "w") as f:
            f.write(shipped(deb, entry))
        valid = run("desktop-file-validate", path, check=False)
        check(valid.returncode == 0 and not valid.stdout.strip() and "Name=Korrin Client" in read(path).splitlines(),
              f"{entry[1:]} is a valid desktop entry named Korrin Client {valid.stdout.strip()}")
    # The changelog keeps a copy of the version; it must be the package's, the project's.
    version = run("dpkg-deb", "-f", deb, "Version").stdout.strip()
    changelog = run("dpkg-parsechangelog", "-l", os.path.join(HERE, "..", "..", "packaging", "deb", "changelog"),
                    "-S", "Version").stdout.strip()
    check(changelog == version, f"the Debian changelog's newest entry is version {version}: {changelog}")


@pytest.fixture(scope="module")
def installed(deb):
    code = subprocess.run(["apt-get", "install", "-y", "-qq", deb], env=APT, capture_output=True).returncode
    check(code == 0, "apt-get installs the package")
    if code != 0:
        pytest.fail("apt-get cannot install the package")
    yield
    subprocess.run(["apt-get", "purge", "-y", "-qq", "korrin-client"], env=APT, capture_output=True)


def test_hardening(installed):
    # Debian 12's C start files carry no CET marking, so the linker can mark no program of it as
    # built with control-flow protection, though its own code is.
    program = "/usr/lib/korrin-client/korrin-client"
    report = " ".join(run("hardening-check", program, check=False).stdout.split())
    check(run("hardening-check", "--quiet", "--nocfprotection", program, check=False).returncode == 0,
          f"hardening-check finds every other protection: {report}")


def test_installed_package(installed):
    printer = Printer("--serial", "DEB-1")
    os.makedirs("/etc/korrin-client", exist_ok=True)
    shutil.copy(printer.ca, "/etc/korrin-client/printer-ca.pem")
    check(os.path.exists("/etc/xdg/autostart/korrin-client.desktop"), "installed, it starts at every user's sign-in")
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


def test_reinstalling_keeps_a_changed_origin_list(installed, deb):
    with open("/etc/korrin-client/allowed-origins.txt", "a") as f:
        f.write("https://app.example.com\n")
    subprocess.run(["apt-get", "install", "-y", "-qq", "--reinstall", "-o", "Dpkg::Options::=--force-confdef",
                    "-o", "Dpkg::Options::=--force-confold", deb], env=APT, capture_output=True)
    check("https://app.example.com" in read("/etc/korrin-client/allowed-origins.txt").splitlines(),
          "reinstalling keeps a changed origin list")


def test_purging_leaves_nothing(installed):
    subprocess.run(["apt-get", "purge", "-y", "-qq", "korrin-client"], env=APT, capture_output=True)
    listed = run("dpkg", "-L", "korrin-client", check=False).stdout.strip()
    check(not listed and not any(os.path.exists(path) for path in
                                 ("/usr/lib/korrin-client", "/etc/korrin-client", "/usr/bin/korrin-client",
                                  "/etc/xdg/autostart/korrin-client.desktop")),
          "purging leaves nothing of the package behind")
