"""Every kind of answer the bridge gives, held against docs/openapi.yaml: a success on each
route (a streamed one too), each kind of failure, the pre-flight, the router's 301 and 404,
the 400 of an invalid Host, and the origin list's answers."""
import os
import shutil

import pytest

from contract import Contract
from harness import WORK, Bridge, Printer, check, exchange, run, upload_file

ROUTES = [("GET", "/client-state"), ("GET", "/state"), ("POST", "/commands"), ("POST", "/file"),
          ("POST", "/logs/read"), ("GET", "/diagnostics"), ("GET", "/diagnostics/report")]
PRINTER_ROUTES = ROUTES[1:5]
PAGE = ["Accept: text/html,application/xhtml+xml,*/*;q=0.8"]
PREFLIGHT = ["Origin: http://app.example", "Access-Control-Request-Method: POST",
             "Access-Control-Request-Headers: content-type"]
PRIVATE = ["Access-Control-Request-Private-Network: true"]


class Answers:
    """Asks the bridge and checks that each answer fits the description."""

    def __init__(self):
        self.contract = Contract()
        self.body = upload_file(100)

    def check(self, what, method, path, status, sent=None, headers=()):
        data = self.body if method == "POST" else None
        got, answer_headers, body, _ = exchange(method, sent or path, data, "application/json" if data else None,
                                                headers)
        problems = self.contract.problems(method, path, got, answer_headers, body)
        check(got == status and not problems,
              f"{what}: {method} {sent or path} answers {got} as described"
              + (f", not: {'; '.join(problems)}" if problems else ""))


def use_anchor(bridge, anchor):
    shutil.copy(anchor, os.path.join(bridge.folder, "printer-ca.pem"))


@pytest.mark.linux
@pytest.mark.windows
def test_answers_fit_the_description():
    answers = Answers()
    printer = Printer("--serial", "API-1")
    bridge = Bridge(anchor=printer.ca)
    for method, path in ROUTES:
        answers.check("a success", method, path, 200)
        answers.check("the pre-flight", "OPTIONS", path, 200, headers=PREFLIGHT)
        answers.check("the private-network pre-flight", "OPTIONS", path, 200, headers=PREFLIGHT + PRIVATE)
        answers.check("a path in unclean form", method, path, 301, sent="/." + path + "?x=1")
        answers.check("a path with a trailing slash", method, path, 404, sent=path + "/")
        answers.check("an invalid Host", method, path, 400, headers=["Host: local host"])
    answers.check("an invalid Host", "OPTIONS", "/commands", 400, headers=["Host: local host"])
    answers.check("a query string", "GET", "/state", 200, sent="/state?cache=0")
    answers.check("the page for people", "GET", "/diagnostics", 200, headers=PAGE)
    answers.check("the support report to a page", "GET", "/diagnostics/report", 403,
                  headers=["Origin: http://app.example"])
    answers.check("the support report to another site", "GET", "/diagnostics/report", 403,
                  headers=["Sec-Fetch-Site: cross-site"])
    printer.stop()

    printer = Printer("--huge-logs", str(9 << 20))
    use_anchor(bridge, printer.ca)
    answers.check("an answer over 8 MiB, streamed", "POST", "/logs/read", 200)
    printer.stop()

    printer = Printer("--status", "503")
    use_anchor(bridge, printer.ca)
    for method, path in PRINTER_ROUTES:
        answers.check("the printer answers 503", method, path, 500)
    answers.check("the printer answers 503", "GET", "/diagnostics", 200)
    wrong = os.path.join(WORK, "contract-wrong-ca.pem")
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", wrong + ".key", "-out", wrong, "-subj", "/CN=Someone Else", "-days", "2")
    use_anchor(bridge, wrong)
    for method, path in PRINTER_ROUTES:
        answers.check("the printer's certificate is not trusted", method, path, 500)
    answers.check("the printer's certificate is not trusted", "GET", "/diagnostics", 200)
    os.remove(os.path.join(bridge.folder, "printer-ca.pem"))
    for method, path in PRINTER_ROUTES:
        answers.check("no trust anchor file", method, path, 500)
    answers.check("no trust anchor file", "GET", "/diagnostics", 200, headers=PAGE)
    printer.stop()

    printer = Printer("--delay", "6000")
    use_anchor(bridge, printer.ca)
    answers.check("the printer is too slow", "GET", "/state", 500)
    printer.stop()
    for method, path in PRINTER_ROUTES:
        answers.check("no printer on the network", method, path, 500)
    answers.check("no printer on the network", "GET", "/diagnostics", 200)
    bridge.stop()

    printer = Printer()
    bridge = Bridge(anchor=printer.ca, origins="http://app.example\n")
    listed, other = ["Origin: http://app.example"], ["Origin: http://other.example"]
    answers.check("a listed origin", "GET", "/client-state", 200, headers=listed)
    answers.check("a listed origin", "POST", "/commands", 200, headers=listed)
    answers.check("a listed origin's pre-flight", "OPTIONS", "/commands", 200, headers=PREFLIGHT)
    answers.check("a listed origin's private-network pre-flight", "OPTIONS", "/commands", 200,
                  headers=PREFLIGHT + PRIVATE)
    answers.check("another site's link", "GET", "/diagnostics", 403,
                  headers=PAGE + ["Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: navigate"])
    answers.check("the address typed", "GET", "/diagnostics", 200,
                  headers=PAGE + ["Sec-Fetch-Site: none", "Sec-Fetch-Mode: navigate"])
    answers.check("a tool on this computer, under an origin list", "GET", "/state", 200)
    answers.check("another origin", "GET", "/state", 403, headers=other)
    answers.check("another origin", "GET", "/diagnostics", 403, headers=other)
    answers.check("a listed origin", "GET", "/diagnostics", 200, headers=listed)
    answers.check("another origin", "GET", "/diagnostics/report", 403, headers=other)
    answers.check("a listed origin", "GET", "/diagnostics/report", 403, headers=listed)
    answers.check("a tool on this computer, under an origin list", "GET", "/diagnostics/report", 200)
    answers.check("another origin's pre-flight", "OPTIONS", "/commands", 403,
                  headers=other + PREFLIGHT[1:])
    answers.check("another origin's private-network pre-flight", "OPTIONS", "/commands", 403,
                  headers=other + PREFLIGHT[1:] + PRIVATE)
    answers.check("no origin and a foreign host", "GET", "/client-state", 403, headers=["Host: rebound.example"])
    answers.check("two Origin lines, both listed", "POST", "/commands", 403, headers=listed + listed)
    bridge.stop()
    printer.stop()
