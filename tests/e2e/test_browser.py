"""Real browsers calling the bridge: cross-origin pages, the origin list, the JavaScript client."""
import json
import os
import re
import shutil
import tempfile

import pytest

from harness import (ARTIFACTS, Bridge, DESK, HERE, Printer, STAMP, WORK, check, desk, netns_folders,
                     project_version, read, run, start, stop, wait_for)


shared_run = {}   # what the whole run makes once (the public page's site)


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


@pytest.mark.linux
@pytest.mark.windows
def test_browser():
    printer = Printer("--serial", "WEB-1")
    bridge = Bridge(anchor=printer.ca)
    got = browse(8081)
    state = json.loads(got["clientState"].get("body", "{}") or "{}")
    check(got["clientState"].get("status") == 200 and state.get("clientVersion") == project_version(),
          "the browser reads /client-state cross-origin")
    check(got["state"].get("status") == 200 and "WEB-1" in got["state"].get("body", ""),
          "the browser reads /state cross-origin")
    check(got["commands"].get("status") == 200 and '"path":"/commands"' in got["commands"].get("body", ""),
          f"the browser's JSON POST passes its pre-flight and reaches the printer: {got['commands']}")
    check(any("POST /commands" in line for line in printer.requests()), "the printer received the browser's command")
    bridge.stop()
    printer.stop()


@pytest.mark.linux
@pytest.mark.windows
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


@pytest.mark.linux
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
# Each policy that lets the public page reach this computer: Chromium 146 and later read the
# loopback-only one, 139 to 145 the other, and the installers write both.
POLICIES = {"chromium": [("LoopbackNetworkAllowedForUrls", {"LoopbackNetworkAllowedForUrls": [PUBLIC_ORIGIN]}),
                         ("LocalNetworkAccessAllowedForUrls", {"LocalNetworkAccessAllowedForUrls": [PUBLIC_ORIGIN]})],
            "firefox": [("LocalNetworkAccess", {"policies": {"LocalNetworkAccess": {"SkipDomains": [PUBLIC_HOST]}}})]}


class BrowserPolicy:
    """A policy of POLICIES for the public page's origin, in force for one browser while the
    block runs; what was there before is put back."""

    def __init__(self, browser, policy):
        self.path, self.policy = POLICY_FILES[browser], policy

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


@pytest.mark.linux
@pytest.mark.slow
def test_js_client_public():
    """sdk/js/korrin-client.js on a page served from the internet, in headless Chromium and
    Firefox ESR, through each state of the browsers' local-network permission: refused, asked
    and left unanswered, allowed by each of its policies, allowed with the bridge stopped."""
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
        for name, policy in POLICIES[browser]:
            with BrowserPolicy(browser, policy):
                reports.append((f"{browser} under {name} alone",
                                browse_public(browser, "sdk-public-page.html?setup=allowed")))
    bridge.stop()
    for browser in ("chromium", "firefox"):
        with BrowserPolicy(browser, POLICIES[browser][0][1]):
            reports.append((browser, browse_public(browser, "sdk-public-page.html?setup=stopped")))
    printer.stop()
    for browser, report in reports:
        check(report.get("results"), f"{browser}: the public page's {report.get('setup')} setup ran its cases")
        for case in report.get("results", []):
            check(case["ok"], f"{browser}, {report.get('setup')}: {case['name']}"
                  + (f" ({case['detail']})" if case["detail"] else ""))
