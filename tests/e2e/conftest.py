"""The end-to-end run: which program is under test, the namespaces it runs in, and what each
test leaves behind.

usage: python3 -m pytest tests/e2e (--client PROGRAM | --deb PACKAGE) --simulator SIMULATOR
         --artifacts FOLDER [--version-file BUILD/VERSION] [--signing-ca CA.pem] [-m "not slow"] [-k NAME]

A test runs only with the programs it is marked for (linux, windows, installed). Its checks
each print "ok" or "FAIL" and go on, so that one run shows every fault; a test with a failed
check fails.
"""
import os
import resource
import signal

import pytest

import harness

# The routes first: the browser tests add an address to the desk namespace (the public site's),
# which the routes' check of the interface list would see.
ORDER = ["test_routes", "test_contract", "test_diagnostics", "test_limits", "test_browser", "test_window",
         "test_windows_program", "test_windows_setup", "test_windows_browser_policy", "test_windows_msi",
         "test_windows_install_folder", "test_package"]
PROGRAMS = {"linux": "the Linux build", "windows": "the Windows program under wine",
            "installed": "the installed Debian package's command"}


def pytest_addoption(parser):
    group = parser.getgroup("korrin", "the program under test")
    group.addoption("--client", help="the program: a Linux build, a .exe, or a command under /usr")
    group.addoption("--deb", help="a Debian package to install and test; its command is the program")
    group.addoption("--simulator", help="the printer simulator (korrin-printer-simulator)")
    group.addoption("--artifacts", help="where screenshots and the browsers' reports go")
    group.addoption("--version-file", help="the build folder's VERSION")
    group.addoption("--signing-ca", help="the authority that signed the Windows files, to verify them")


def pytest_configure(config):
    for name, what in PROGRAMS.items():
        config.addinivalue_line("markers", f"{name}: runs with {what}")
    config.addinivalue_line("markers",
                            "slow: a minute or more (thousands of connections, the installer, public pages)")
    option = config.option
    if option.deb and not option.client:
        option.client = "/usr/bin/korrin-client"
    if option.client:  # before the test modules are collected: they import what it sets
        if not (option.simulator and option.artifacts):
            raise pytest.UsageError("--client needs --simulator and --artifacts")
        harness.configure(option.client, option.simulator, option.artifacts, option.version_file,
                          option.signing_ca)


def pytest_collection_modifyitems(config, items):
    if not config.option.client:
        raise pytest.UsageError("name the program under test with --client or --deb")
    kind = harness.kind()
    chosen = sorted((item for item in items if item.get_closest_marker(kind)),
                    key=lambda item: ORDER.index(item.module.__name__))
    config.hook.pytest_deselected(items=[item for item in items if item not in chosen])
    items[:] = chosen


@pytest.fixture(scope="session", autouse=True)
def network():
    # Thousands of connections take as many descriptors in wineserver and the program.
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    if os.geteuid() != 0:
        pytest.exit("e2e: needs root to make network namespaces; refusing to run the bridge without them", 1)
    try:
        harness.make_network()
    except Exception as error:  # noqa: BLE001 - any failure here means: do not run the program
        pytest.exit(f"e2e: cannot make the network namespaces ({error}); refusing to run the bridge outside them", 1)
    yield
    try:
        harness.wait_for(lambda: not harness.leftovers(), "this run's processes to end", seconds=30)
    except RuntimeError:
        pass
    left = harness.leftovers()
    named = harness.describe(left)
    for pid in left:  # started by this run, so ended by it
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    assert not left, f"no process of this run is left running: {named}"


@pytest.fixture(autouse=True)
def processes_end():
    yield
    # Whatever a test left running would hold the printer's port for the next one.
    harness.end_wine_prefixes()
    for process in reversed(harness.started):
        harness.stop(process)
    harness.shared.clear()


FIRST_FAILURE = pytest.StashKey[int]()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    item.stash[FIRST_FAILURE] = len(harness.failures)
    yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    report = (yield).get_result()
    if call.when == "call" and report.passed:
        failed = harness.failures[item.stash.get(FIRST_FAILURE, len(harness.failures)):]
        if failed:
            report.outcome = "failed"
            report.longrepr = "\n".join("FAIL " + what for what in failed)
