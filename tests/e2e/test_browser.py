"""Real browsers calling the bridge: cross-origin pages, the origin list, the JavaScript client."""
import base64
import json
import os
import re
import shutil
import select
import tempfile
import time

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
    # The pages' no-cors GET carries no Origin; Chromium marks it same-site (127.0.0.1 on another port).
    check(sum(line.startswith("printer: GET /state ") for line in printer.requests()) == 1
          and sum(bool(re.fullmatch(STAMP + "REFUSED Sec-Fetch-Site same-site without an Origin", line))
                  for line in bridge.lines()) == 2,
          f"a no-cors fetch without an Origin, from either page, is refused and reaches no printer: {bridge.lines()}")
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


# A bridge from before /diagnostics: the client state with cross-origin headers, and the
# router's 404, without them, for any other path.
OLD_BRIDGE = """
import http.server
class Old(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == "/client-state":
            body = b'{"networkInterfaces":[],"printerNetworkInterface":-1,"status":true,"clientVersion":"1.0.16"}'
            self.send_response(200)
            self.send_header("Access-Control-Allow-Origin", "*")
        else:
            body = b"404 page not found\\n"
            self.send_response(404)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
http.server.HTTPServer(("127.0.0.1", 8011), Old).serve_forever()
"""


@pytest.mark.linux
def test_js_client():
    """sdk/js/korrin-client.js in Chromium, imported by a page of another origin: each call's
    main path, the limits and aborts, the bridge absent or too old, then a failing printer,
    then an origin list that leaves the page out. The page reports every case."""
    start(desk("/usr/bin/python3", "-c", SILENT_SERVER), os.path.join(WORK, "silent-server.log"))
    start(desk("/usr/bin/python3", "-c", OLD_BRIDGE), os.path.join(WORK, "old-bridge.log"))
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


class DevTools:
    """Headless Chromium driven over its DevTools pipe (it reads commands on descriptor 3 and
    writes on 4, each message ended by a NUL): what a test needs of it, with no library."""

    def __init__(self, profile):
        self.to_browser_read, self.to_browser = os.pipe()
        self.from_browser, self.from_browser_write = os.pipe()
        r, w = self.to_browser_read, self.from_browser_write
        command = [arg for arg in chromium(profile, "about:blank") if arg != "about:blank"]
        self.process = start(desk("sh", "-c", f'exec "$@" 3<&{r} 4>&{w} {r}<&- {w}>&-', "sh", *command,
                                  "--remote-debugging-pipe"),
                             os.path.join(WORK, "chromium-devtools.log"), env=dict(os.environ, HOME=profile),
                             pass_fds=(r, w))
        os.close(r)
        os.close(w)
        self.next_id, self.buffer, self.events = 0, b"", []

    def _message(self, deadline):
        while b"\0" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.from_browser], [], [], left)[0]:
                raise RuntimeError("Chromium did not answer over DevTools")
            chunk = os.read(self.from_browser, 1 << 16)
            if not chunk:
                raise RuntimeError("Chromium closed its DevTools pipe")
            self.buffer += chunk
        message, _, self.buffer = self.buffer.partition(b"\0")
        return json.loads(message)

    def send(self, method, session=None, **params):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + 30
        while True:
            got = self._message(deadline)
            if got.get("id") == self.next_id:
                if "error" in got:
                    raise RuntimeError(f"{method}: {got['error']}")
                return got.get("result", {})
            self.events.append(got)

    def wait_for_event(self, method, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            for event in self.events:
                if event.get("method") == method:
                    self.events.remove(event)
                    return event
            self.events.append(self._message(deadline))

    def evaluate(self, session, expression):
        result = self.send("Runtime.evaluate", session, expression=expression, awaitPromise=True,
                           returnByValue=True, userGesture=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def close(self):
        stop(self.process)
        os.close(self.to_browser)
        os.close(self.from_browser)


# What the page shows, read in the page itself once its fonts are in.
PAGE_FACTS = """document.fonts.ready.then(() => JSON.stringify({
  verdict: document.getElementById('verdict').dataset.verdict,
  advice: document.getElementById('advice').textContent,
  steps: [...document.querySelectorAll('li[data-step]')].map(li => ({
    name: li.dataset.step, state: li.className, icon: !!li.querySelector('svg'),
    shown: li.getBoundingClientRect().height > 0})),
  font: document.fonts.check("14px 'DIN 1451'") && getComputedStyle(document.body).fontFamily,
  header: document.querySelector('header svg').getBoundingClientRect().height,
  violations: window.violations || []}))"""
COPY = """(async () => { document.getElementById('copy').click();
  for (let i = 0; i < 50 && !document.getElementById('copied').textContent; i++)
    await new Promise(done => setTimeout(done, 100));
  return [document.getElementById('copied').textContent, await navigator.clipboard.readText()]; })()"""


FOREIGN_FETCH = """fetch('http://127.0.0.1:8000/diagnostics/report')
  .then(response => response.text().then(text => 'read ' + response.status + ' ' + text.length), () => 'failed')"""


def save_report(browser, session):
    """Presses the page's "Save a support report": the downloaded file's name and text."""
    folder = tempfile.mkdtemp(dir=WORK, prefix="downloads-")
    browser.send("Browser.setDownloadBehavior", behavior="allow", downloadPath=folder, eventsEnabled=True)
    browser.evaluate(session, "document.getElementById('save').click()")
    name = browser.wait_for_event("Browser.downloadWillBegin")["params"].get("suggestedFilename")
    while browser.wait_for_event("Browser.downloadProgress")["params"].get("state") == "inProgress":
        pass
    path = os.path.join(folder, name or "")
    return name, read(path) if name and os.path.isfile(path) else ""


@pytest.mark.linux
@pytest.mark.windows
def test_diagnostics_page():
    """The diagnostics page in headless Chromium, as a support desk's user opens it: every step
    shown with its mark, the advice first, nothing refused by its Content-Security-Policy, the
    window's font, the copy button giving the JSON report, and the save button the support
    report, which a page of another origin cannot read."""
    printer = Printer("--status", "503")
    bridge = Bridge(anchor=printer.ca)
    profile = tempfile.mkdtemp(dir=WORK, prefix="chromium-")
    browser = DevTools(profile)
    try:
        target = browser.send("Target.createTarget", url="about:blank")["targetId"]
        session = browser.send("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        browser.send("Browser.grantPermissions", origin="http://127.0.0.1:8000",
                     permissions=["clipboardReadWrite", "clipboardSanitizedWrite"])
        browser.send("Emulation.setFocusEmulationEnabled", session, enabled=True)
        browser.send("Page.enable", session)
        browser.send("Page.addScriptToEvaluateOnNewDocument", session, source=(
            "document.addEventListener('securitypolicyviolation', e => "
            "(window.violations = window.violations || []).push(e.violatedDirective))"))
        browser.send("Page.navigate", session, url="http://127.0.0.1:8000/diagnostics")
        browser.wait_for_event("Page.loadEventFired")
        facts = json.loads(browser.evaluate(session, PAGE_FACTS))
        shot = browser.send("Page.captureScreenshot", session, format="png")["data"]
        with open(os.path.join(ARTIFACTS, "diagnostics-page.png"), "wb") as f:
            f.write(base64.b64decode(shot))
        said, copied = browser.evaluate(session, COPY)
        saved = save_report(browser, session)
        # A page of another origin (a port of its own on this PC) asks for the report.
        pages = serve_pages(8086, os.path.join(WORK, "report-8086.json"), "http://127.0.0.1:8086/")
        other = browser.send("Target.attachToTarget", flatten=True,
                             targetId=browser.send("Target.createTarget", url="about:blank")["targetId"])["sessionId"]
        browser.send("Page.enable", other)
        browser.send("Page.navigate", other, url="http://127.0.0.1:8086/none.html")
        browser.wait_for_event("Page.loadEventFired")
        foreign = browser.evaluate(other, FOREIGN_FETCH)
        stop(pages)
    finally:
        browser.close()
        bridge.stop()
        printer.stop()
    states = [(step["name"], step["state"]) for step in facts["steps"]]
    check(states == [("interface", "passed"), ("anchor", "passed"), ("connect", "passed"), ("tls", "passed"),
                     ("state", "failed")] and all(step["icon"] and step["shown"] for step in facts["steps"]),
          f"every step is shown with its mark: {facts['steps']}")
    check(facts["verdict"] == "printer-error" and "503" in facts["advice"], f"the advice comes first: {facts['advice']}")
    check(not facts["violations"], f"the page's Content-Security-Policy refuses none of it: {facts['violations']}")
    check(bool(facts["font"]) and "DIN 1451" in facts["font"] and facts["header"] > 0,
          f"the page has the window's font and header: {facts['font']}, {facts['header']} px")
    try:
        report = json.loads(copied)
    except ValueError:
        report = {}
    check(said == "Copied." and report.get("verdict") == "printer-error" and len(report.get("steps", [])) == 5,
          f"the copy button copies the JSON report: {said!r}, {copied[:80]!r}")
    name, text = saved
    check(re.fullmatch(r"korrin-client-report-\d{8}-\d{6}\.txt", name or "") and
          '"verdict":"printer-error"' in text and re.search(r"^" + STAMP + "GET diagnostics$", text, re.M),
          f"the save button downloads the support report, the page's own request in its log ({name})")
    check(foreign == "failed" and any(re.fullmatch(STAMP + "REFUSED support report to a page, origin "
                                                   "http://127.0.0.1:8086", line) for line in bridge.lines()),
          f"a page of another origin gets nothing of the report, and the bridge refused it ({foreign})")
