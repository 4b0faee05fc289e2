"""The browsers' policy entries that the setup program and the MSI package write for the origins
they are given: added beside an administrator's, in step with another list, the same through
both, withdrawn on uninstall."""
import re

import pytest

from harness import Bridge, check, listener_in_desk, wine_run
from windows_installers import Installation, MsiInstallation, POLICY_KEYS, older_msi, policy_entries


@pytest.mark.windows
@pytest.mark.slow
def test_installer_browser_policy():
    """/ORIGINS= lets the three browsers allow exactly those origins (Chrome and Edge under both
    of their policies' names), beside the entries an administrator made, which survive;
    /BROWSERPOLICY=0 writes none and withdraws its own; uninstall removes only what the setup
    wrote."""
    at = Installation("wine-policy")
    admin = {browser: "admin.example" if browser == "Firefox" else "https://admin.example" for browser in POLICY_KEYS}
    for browser, key in POLICY_KEYS.items():
        wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d", admin[browser], "/f")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/AUTOSTART=0")
    got = policy_entries(at)
    origins = {"1": "https://admin.example", "2": "https://a.example", "3": "https://b.example:8443"}
    wanted = {browser: origins for browser in POLICY_KEYS}
    wanted["Firefox"] = {"1": "admin.example", "2": "a.example", "3": "b.example"}
    check(code == 0 and got == wanted, f"/ORIGINS= adds exactly its origins to each browser's policy: {got}")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/AUTOSTART=0")
    check(code == 0 and policy_entries(at) == wanted, "installing again adds nothing twice")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/BROWSERPOLICY=0", "/AUTOSTART=0")
    got = policy_entries(at)
    check(code == 0 and got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"installing again with /BROWSERPOLICY=0 withdraws the setup's own entries, as the MSI package does: {got}")
    code = at.install("/ORIGINS=https://a.example,https://b.example:8443", "/AUTOSTART=0")
    check(code == 0 and policy_entries(at) == wanted, "and installing once more without it writes them again")
    code = at.install("/AUTOSTART=0")
    check(code == 0 and policy_entries(at) == wanted, "a setup run without /ORIGINS= leaves them as they are")
    at.uninstall()
    got = policy_entries(at)
    check(got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"uninstalling removes only the setup's own entries: {got}")
    code = at.install("/ORIGINS=https://a.example", "/BROWSERPOLICY=0", "/AUTOSTART=0")
    got = policy_entries(at)
    check(code == 0 and got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"with /BROWSERPOLICY=0 the setup writes no policy: {got}")
    at.uninstall()


def with_admin(origins):
    """{browser: {value name: entry}}: the administrator's entry first, then ORIGINS (hosts for Firefox)."""
    return {browser: {str(n): entry for n, entry in enumerate(
        ["admin.example" if browser == "Firefox" else "https://admin.example"]
        + [re.sub(r"^\w+://", "", o) if browser == "Firefox" else o for o in origins], start=1)}
        for browser in POLICY_KEYS}


@pytest.mark.windows
@pytest.mark.slow
def test_msi_policy_entries_follow_the_list():
    """The browsers' entries follow ORIGINS: an upgrade or repair with another list withdraws
    what the package wrote for an origin no longer listed, adds the new ones, never writes again
    an entry the administrator deleted, and numbers each list 1, 2, … without a gap."""
    at = MsiInstallation("wine-msi-step")
    for browser, key in POLICY_KEYS.items():  # an administrator's entry, before any package
        wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d",
                 "admin.example" if browser == "Firefox" else "https://admin.example", "/f")
    older, _ = older_msi()
    at.install("ORIGINS=https://a.example,https://b.example", msi=older)
    code, log = at.install("ORIGINS=https://b.example,https://c.example")
    got = policy_entries(at)
    check(code == 0 and got == with_admin(["https://b.example", "https://c.example"]),
          f"an upgrade with another ORIGINS leaves the new list and the administrator's entries: {got}")

    chrome, edge = POLICY_KEYS["Chrome"], POLICY_KEYS["Edge"]
    wine_run(at.env, "reg", "delete", chrome, "/v", "2", "/f")  # the administrator's doing
    repair = ["REINSTALL=ALL", "REINSTALLMODE=amus"]
    code, log = at.install(*repair, "ORIGINS=https://c.example,https://d.example")
    got = policy_entries(at)
    wanted = with_admin(["https://c.example", "https://d.example"])
    check(code == 0 and got == wanted,
          f"a repair with another ORIGINS withdraws b, adds d, and closes the gap the administrator left: {got}")
    wine_run(at.env, "reg", "delete", edge, "/v", "3", "/f")  # d, deleted by the administrator
    code, log = at.install(*repair, "ORIGINS=https://c.example,https://d.example")
    got = policy_entries(at)
    wanted["Edge"] = {"1": "https://admin.example", "2": "https://c.example"}
    check(code == 0 and got == wanted, f"an entry the administrator deleted is not written again: {got}")
    code, log = at.remove()
    got = policy_entries(at)
    records = wine_run(at.env, "reg", "query", r"HKLM\Software\Korrin Client")[0]
    check(code == 0 and got == with_admin([]) and records != 0,
          f"msiexec /x leaves the administrator's entries, and no record of its own: {got}")


# Each step: the origins both installers are given, then what each browser's list holds after
# the administrator's entry (hosts for Firefox, as it reads them: an IPv6 address unbracketed).
SHARED_STEPS = [
    ("https://app.example.com,http://localhost:5173,http://[::1]:8080,https://b.example:8443",
     ["https://app.example.com", "http://localhost:5173", "http://[::1]:8080", "https://b.example:8443"],
     ["app.example.com", "localhost", "::1", "b.example"]),
    ("http://[::1]:8080,https://c.example", ["http://[::1]:8080", "https://c.example"], ["::1", "c.example"]),
]


@pytest.mark.windows
@pytest.mark.slow
def test_setup_and_msi_write_the_same_policy_entries():
    """The setup and the MSI package bring the browsers' entries in step with their origins by
    one implementation: from the same origins the same HKLM values, numbered without a gap, an
    IPv6 origin's Firefox host unbracketed; another list withdraws what each wrote for an origin
    no longer given; uninstalling leaves the administrator's entries alone. The setup, like the
    package, closes only its own installation's program."""
    setup, msi = Installation("wine-shared-setup"), MsiInstallation("wine-shared-msi")
    for at in (setup, msi):
        for browser, key in POLICY_KEYS.items():
            wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d",
                     "admin.example" if browser == "Firefox" else "https://admin.example", "/f")
    for n, (origins, listed, hosts) in enumerate(SHARED_STEPS):
        code = setup.install("/ORIGINS=" + origins, "/AUTOSTART=0")
        repair = ["REINSTALL=ALL", "REINSTALLMODE=amus"] if n else []
        status, _ = msi.install(*repair, "ORIGINS=" + origins)
        wanted = {browser: {str(k): entry for k, entry in enumerate(
            ["admin.example" if browser == "Firefox" else "https://admin.example"]
            + (hosts if browser == "Firefox" else listed), start=1)} for browser in POLICY_KEYS}
        got = policy_entries(setup), policy_entries(msi)
        check(code == 0 and status == 0 and got[0] == got[1] == wanted,
              f"ORIGINS={origins} gives the same entries through the setup ({code}) and the MSI ({status}): {got}")
    other = Bridge(prefix=setup.env_name)  # the same program, from a folder of its own
    code = setup.install("/ORIGINS=" + SHARED_STEPS[-1][0], "/AUTOSTART=0")
    check(code == 0 and other.process.poll() is None and listener_in_desk(),
          f"the setup leaves a korrin-client.exe in another folder running (status {code})")
    other.stop()
    setup.uninstall()
    msi.remove()
    admin = with_admin([])
    got = policy_entries(setup), policy_entries(msi)
    records = [wine_run(at.env, "reg", "query", r"HKLM\Software\Korrin Client")[0] for at in (setup, msi)]
    check(got[0] == got[1] == admin and all(records),
          f"uninstalling either leaves the administrator's entries and no record of its own: {got} {records}")
