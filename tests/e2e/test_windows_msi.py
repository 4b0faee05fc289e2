"""The MSI package under wine's msiexec: installation with its properties, upgrade, repair,
refused settings, rollback of a failed installation or removal, closing its running program,
and the tables wixl cannot write."""
import json
import os
import re
import shutil
import struct

import pytest

from harness import Bridge, CLIENT, Printer, WORK, check, http, listener_in_desk, project_version, read, run, wine_run
from windows_installers import (BAD_SETTINGS, MsiInstallation, ORIGINS, POLICY_KEYS, POLICY_TEMPLATE,
                                ended_gracefully, failing_msi, older_msi, origin_statuses, policy_entries,
                                prefix_state, same, state_changes)


def stops_with(log, msi, message):
    """Whether msiexec stopped at a launch condition that shows MESSAGE: wine's msiexec logs
    the failed action but not the text that Windows shows, so the text is read from the package."""
    conditions = run("msiinfo", "export", msi, "LaunchCondition").stdout
    stopped = re.search(r"LaunchConditions\. Return value [03]\.", log)
    return bool(stopped) and message in conditions


def minimised(shortcut):
    # The .lnk header's ShowCommand (offset 60): 2 or 7 ask for a minimised start.
    return struct.unpack_from("<I", open(shortcut, "rb").read(), 60)[0] in (2, 7)


# Each case: the properties, then what must be installed: the origin list's lines, whether the
# browsers' policies list them, whether it starts at sign-in.
MSI_CASES = [
    ([], None, False, True),
    ([ORIGINS], ["https://app.example.com", "http://localhost:5173"], True, True),
    ([ORIGINS, "BROWSERPOLICY=0", "AUTOSTART=0"], ["https://app.example.com", "http://localhost:5173"], False, False),
]


@pytest.mark.windows
@pytest.mark.slow
@pytest.mark.parametrize("properties,origins,policies,autostart", MSI_CASES,
                         ids=["defaults", "origins", "origins-only"])
def test_msi_install(properties, origins, policies, autostart):
    """msiexec /i … /qn installs what its properties ask for; the installed program serves;
    msiexec /x takes it all back."""
    at = MsiInstallation("wine-msi-" + str(MSI_CASES.index((properties, origins, policies, autostart))))
    shipped = os.path.join(at.build, "printer-ca.pem")
    code, log = at.install(*properties)
    check(code == 0 and same(at.file("korrin-client.exe"), CLIENT) and same(at.file("printer-ca.pem"), shipped)
          and same(at.file("printer-ca.pem.shipped"), shipped)
          and same(at.file("THIRD-PARTY-NOTICES.txt"), os.path.join(at.build, "THIRD-PARTY-NOTICES.txt"))
          and all(same(at.file(name), os.path.join(at.build, "policy", name)) for name in POLICY_TEMPLATE),
          f"msiexec /i {' '.join(properties)} installs the program, its anchor, its notices and the policy template"
          + ("" if code == 0 else f" (status {code}): {log[-1500:]}"))
    menu, startup = at.shortcuts()
    products = at.products()
    check(len(menu) == 1 and list(products.values()) == [project_version()],
          f"one Start-menu entry and one entry in Apps & features: {menu} {products}")
    check((len(startup) == 1 and minimised(startup[0])) if autostart else not startup,
          f"{'a' if autostart else 'no'} minimised start at sign-in: {startup}")
    listed = [line for line in read(at.file("allowed-origins.txt")).splitlines() if not line.startswith("#")] \
        if os.path.exists(at.file("allowed-origins.txt")) else None
    check(listed == origins, f"the origin list holds ORIGINS= (or is absent without it): {listed}")
    wanted = {"1": "https://app.example.com", "2": "http://localhost:5173"}
    wanted = {browser: ({"1": "app.example.com", "2": "localhost"} if browser == "Firefox" else wanted)
              if policies else {} for browser in POLICY_KEYS}
    got = policy_entries(at)
    check(got == wanted, f"the browsers' policies list the origins where asked: {got}")

    if origins:
        printer = Printer("--serial", "MSI-1")
        shutil.copy(printer.ca, at.file("printer-ca.pem"))
        bridge = Bridge(program=at.PROGRAM, prefix=at.env_name)
        got = origin_statuses("http://localhost:5173", "https://evil.example")
        status, body, _ = http("GET", "/client-state")
        check(got == {"http://localhost:5173": 200, "https://evil.example": 403} and status == 200
              and json.loads(body).get("clientVersion") == project_version(),
              f"the installed program serves the listed origin and refuses another: {got}")
        bridge.stop()
        printer.stop()
        os.remove(at.file("printer-ca.pem"))  # back as installed: nobody's change to keep

    code, log = at.remove()
    menu, startup = at.shortcuts()
    products, policies = at.products(), policy_entries(at)
    check(code == 0 and not os.path.exists(at.folder) and not menu and not startup and not products
          and policies == {browser: {} for browser in POLICY_KEYS},
          f"msiexec /x leaves no file, shortcut, sign-in entry, product entry or policy value behind: "
          f"{os.listdir(at.folder) if os.path.exists(at.folder) else ''} {menu} {startup} {products} {policies}")


@pytest.mark.windows
@pytest.mark.slow
def test_msi_upgrade():
    """A newer package replaces an older one in place while the program runs, keeping what an
    administrator changed; an older one is refused; uninstalling keeps the administrator's."""
    at = MsiInstallation("wine-msi-upgrade")
    for browser, key in POLICY_KEYS.items():  # an administrator's entry, before any package
        wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d",
                 "admin.example" if browser == "Firefox" else "https://admin.example", "/f")
    older, older_version = older_msi()
    code, log = at.install(ORIGINS, "AUTOSTART=0", msi=older)
    products = at.products()
    check(code == 0 and list(products.values()) == [older_version],
          f"the older package installs: {products}" + ("" if code == 0 else log[-1500:]))
    policies = policy_entries(at)
    origins = read(at.file("allowed-origins.txt"))
    printer = Printer("--serial", "UPGRADED-1")
    shutil.copy(printer.ca, at.file("printer-ca.pem"))  # the administrator's anchor
    bridge = Bridge(program=at.PROGRAM, prefix=at.env_name)

    code, log = at.install()
    graceful, ended = ended_gracefully(bridge)
    check(code == 0 and graceful,
          f"the upgrade closes the running program as the user would (msiexec {code}, program {ended})")
    products = at.products()
    check(list(products.values()) == [project_version()], f"one product is listed, the new one: {products}")
    check(same(at.file("printer-ca.pem"), printer.ca) and read(at.file("allowed-origins.txt")) == origins
          and policy_entries(at) == policies and not at.shortcuts()[1],
          "the upgrade keeps the administrator's anchor, the origin list, the policy entries and AUTOSTART=0")
    bridge = Bridge(program=at.PROGRAM, prefix=at.env_name)
    status, body, _ = http("GET", "/state")
    _, state, _ = http("GET", "/client-state")
    check(status == 200 and b"UPGRADED-1" in body and json.loads(state).get("clientVersion") == project_version(),
          "after the upgrade the program is started again by hand and trusts the administrator's anchor")
    bridge.stop()
    printer.stop()

    code, log = at.install(msi=older)
    check(code != 0 and stops_with(log, older, "A newer version of Korrin Client is installed already")
          and list(at.products().values()) == [project_version()],
          f"the older package over the newer stops with its message and changes nothing (status {code})")
    # A repair: what msiexec /fa does, written out, since wine's msiexec takes /fa for no product.
    os.remove(at.file("korrin-client.exe"))
    code, log = at.install("REINSTALL=ALL", "REINSTALLMODE=amus")
    check(code == 0 and same(at.file("korrin-client.exe"), CLIENT) and same(at.file("printer-ca.pem"), printer.ca),
          "a repair puts back a removed program file and keeps the administrator's anchor")
    code = wine_run(at.env, at.setup, "/S", timeout=180)[0]
    check(code != 0 and at.registered()[0] != 0, f"the setup refuses to install over the package (status {code})")

    code, log = at.remove()
    menu, startup = at.shortcuts()
    left = sorted(os.listdir(at.folder)) if os.path.exists(at.folder) else []
    check(code == 0 and left == ["printer-ca.pem"] and not menu and not startup and not at.products(),
          f"msiexec /x removes what the package wrote and keeps the administrator's anchor: {left}")
    admin = {browser: {"1": "admin.example" if browser == "Firefox" else "https://admin.example"}
             for browser in POLICY_KEYS}
    got = policy_entries(at)
    check(got == admin, f"msiexec /x keeps the administrator's policy entries only: {got}")


@pytest.mark.windows
@pytest.mark.slow
def test_msi_over_setup():
    """Where the setup installed the program, the package stops, says what to do, and changes nothing."""
    at = MsiInstallation("wine-msi-setup")
    check(wine_run(at.env, at.setup, "/S", timeout=180)[0] == 0, "the setup installs")
    before = sorted(os.listdir(at.folder))
    code, log = at.install(ORIGINS)
    check(code != 0 and stops_with(log, at.msi, "installed on this PC by its setup program") and not at.products()
          and sorted(os.listdir(at.folder)) == before and at.registered()[0] == 0,
          f"the package refuses to install over the setup's installation (status {code})")
    at.uninstall()


@pytest.mark.windows
@pytest.mark.slow
def test_msi_refuses_bad_settings():
    """A value the bridge would not take stops msiexec with 1603 and a message naming it, and
    leaves the prefix's files and registry as they were."""
    at = MsiInstallation("wine-msi-refused")
    # Where Windows keeps the packages it installed: always there on Windows, made by wine's
    # msiexec on its first run.
    os.makedirs(os.path.join(at.env["WINEPREFIX"], "drive_c", "windows", "Installer"), exist_ok=True)
    before = prefix_state(at.env)
    for setting, message in BAD_SETTINGS:
        properties = [setting] if setting.startswith("ORIGINS") else [ORIGINS, setting]
        code, log = at.install(*properties)
        changes = state_changes(before, prefix_state(at.env))
        said = [line for line in log.splitlines() if "Korrin Client: " in line]
        check(code == 1603 % 256 and any(message in line and "Nothing was installed or changed" in line
                                         for line in said),
              f"msiexec /i {' '.join(properties)} stops with 1603 (status {code}) and its log names the value: {said}")
        check(not at.products() and not changes, f"... and nothing changed: {changes}")


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


@pytest.mark.windows
@pytest.mark.slow
def test_msi_failed_install_changes_nothing():
    """An installation that fails after ApplySettings puts back what it changed: on a fresh PC
    nothing is left of it; over an earlier version, that version stays as it was."""
    at = MsiInstallation("wine-msi-failed")
    os.makedirs(os.path.join(at.env["WINEPREFIX"], "drive_c", "windows", "Installer"), exist_ok=True)
    for browser, key in POLICY_KEYS.items():  # an administrator's entry, before any package
        wine_run(at.env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d",
                 "admin.example" if browser == "Firefox" else "https://admin.example", "/f")
    before = prefix_state(at.env)
    code, log = at.install(ORIGINS, msi=failing_msi())
    changes = state_changes(before, prefix_state(at.env))
    check(code != 0 and "ApplySettings" in log and not at.products() and not changes,
          f"a failed installation on a fresh PC leaves nothing behind (status {code}): {changes}")

    # Over an earlier version: wine's RemoveExistingProducts runs the removal as an msiexec of
    # its own, which is done and kept before the new one fails, so wine cannot show the earlier
    # version kept (Windows removes it inside the installation, and its rollback restores it).
    # What holds under wine: nothing of the failed version is left, the administrator's is.
    older, older_version = older_msi()
    code, log = at.install("ORIGINS=https://old.example", "AUTOSTART=0", msi=older)
    write(at.file("printer-ca.pem"), "the administrator's anchor\n")
    code, log = at.install("ORIGINS=https://new.example", msi=failing_msi())
    _, records = wine_run(at.env, "reg", "query", r"HKLM\Software\Korrin Client", "/s")
    listed = read(at.file("allowed-origins.txt")) if os.path.exists(at.file("allowed-origins.txt")) else ""
    got = policy_entries(at)
    check(code != 0 and "new.example" not in listed + records + json.dumps(got)
          and read(at.file("printer-ca.pem")) == "the administrator's anchor\n"
          and got == {browser: {"1": "admin.example" if browser == "Firefox" else "https://admin.example"}
                      for browser in POLICY_KEYS},
          f"a failed upgrade leaves nothing of the new version and keeps the administrator's anchor and "
          f"policy entries (status {code}; under wine the earlier version is gone: {at.products()}): {got}")


@pytest.mark.windows
@pytest.mark.slow
def test_msi_upgrade_keeps_custom_folder():
    """An upgrade and a repair without INSTALLFOLDER stay in the folder the first installation
    was given, with the administrator's anchor and origin list, also where the earlier release
    did not record the folder; given another folder, an upgrade stops and names both."""
    at = MsiInstallation("wine-msi-folder")
    custom = os.path.join(at.env["WINEPREFIX"], "drive_c", "Korrin Custom")
    older, older_version = older_msi()
    code, log = at.install(r"INSTALLFOLDER=C:\Korrin Custom" + "\\", ORIGINS, msi=older)
    check(code == 0 and os.path.exists(os.path.join(custom, "korrin-client.exe")) and not os.path.exists(at.folder),
          f"the earlier version installs into the folder it is given (status {code})")
    write(os.path.join(custom, "printer-ca.pem"), "the administrator's anchor\n")
    origins = read(os.path.join(custom, "allowed-origins.txt"))
    # As a release that did not record the folder left it: the upgrade finds the program itself.
    wine_run(at.env, "reg", "delete", r"HKLM\Software\Korrin Client\Installer", "/v", "InstallFolder", "/f")
    code, log = at.install(r"INSTALLFOLDER=C:\Korrin Elsewhere" + "\\")
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    check(code == 1603 % 256 and any(r"installed in C:\Korrin Custom\, and this installation was given "
                                     r"INSTALLFOLDER=C:\Korrin Elsewhere" in line for line in said)
          and list(at.products().values()) == [older_version],
          f"an upgrade given another folder stops, naming both, and changes nothing (status {code}): {said}")
    for what, properties in [("an upgrade", []), ("a repair", ["REINSTALL=ALL", "REINSTALLMODE=amus"])]:
        code, log = at.install(*properties)
        check(code == 0 and same(os.path.join(custom, "korrin-client.exe"), CLIENT)
              and read(os.path.join(custom, "printer-ca.pem")) == "the administrator's anchor\n"
              and read(os.path.join(custom, "allowed-origins.txt")) == origins and not os.path.exists(at.folder)
              and list(at.products().values()) == [project_version()],
              f"{what} stays in the custom folder, with the administrator's anchor and origin list (status {code})")
    code, log = at.remove()
    left = sorted(os.listdir(custom)) if os.path.exists(custom) else []
    check(code == 0 and left == ["printer-ca.pem"], f"msiexec /x removes it from there: {left}")


@pytest.mark.windows
@pytest.mark.slow
def test_msi_closes_only_its_own_program():
    """CloseRunning ends this installation's korrin-client.exe and no other, and only once the
    installation goes ahead."""
    at = MsiInstallation("wine-msi-close")
    code, log = at.install()
    other = Bridge(prefix=at.env_name)  # the same program, from a folder of its own
    code, log = at.install("REINSTALL=ALL", "REINSTALLMODE=amus")
    check(code == 0 and other.process.poll() is None and listener_in_desk(),
          f"a repair leaves a korrin-client.exe in another folder running (status {code})")
    other.stop()
    bridge = Bridge(program=at.PROGRAM, prefix=at.env_name)
    code, log = at.install("REINSTALL=ALL", "REINSTALLMODE=amus", "ORIGINS=*")
    check(code != 0 and bridge.process.poll() is None and listener_in_desk(),
          f"a refused installation leaves the installed program running (status {code})")
    code, log = at.remove()
    graceful, ended = ended_gracefully(bridge)
    check(code == 0 and graceful, f"removing it closes the installed program as the user would ({ended})")


@pytest.mark.windows
def test_msi_tables():
    """What wixl cannot write is in the package: the three properties secure (and no
    EnableUserControl), the rollback and commit actions as such, and CloseRunning between
    InstallValidate and the removal of an earlier version, which runs inside the installation's
    transaction; the folder's actions in their places."""
    msi = os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi")
    table = lambda name: [line.split("\t") for line in run("msiinfo", "export", msi, name).stdout.splitlines()[3:]]
    secure = next((row[1] for row in table("Property") if row[0] == "SecureCustomProperties"), "").split(";")
    check({"ORIGINS", "BROWSERPOLICY", "AUTOSTART"} <= set(secure), f"ORIGINS, BROWSERPOLICY and AUTOSTART are secure: {secure}")
    # EnableUserControl would pass every property of a user who is not an administrator.
    properties = {row[0] for row in table("Property")}
    check("EnableUserControl" not in properties and "ENABLEUSERCONTROL" not in properties,
          "the package lets Windows Installer restrict what such a user passes")
    types = {row[0]: int(row[1]) for row in table("CustomAction")}
    # 256: rollback, 512: commit, 1024: deferred, 2048: as the system.
    check(all(types.get(name, 0) & 0xF00 == 256 | 1024 | 2048 for name in ("RollBackApplySettings", "RollBackWithdrawSettings",
                                                                              "RollBackCheckFolder"))
          and types.get("CommitSettings", 0) & 0xF00 == 512 | 1024 | 2048,
          f"the rollback and commit actions are written as such: {types}")
    order = {row[0]: int(row[2]) for row in table("InstallExecuteSequence")}
    check(order["CheckSettings"] < order["LaunchConditions"] < order["InstallValidate"] < order["CloseRunning"]
          < order["InstallInitialize"] < order["RemoveExistingProducts"]
          and order["RollBackApplySettings"] < order["ApplySettings"]
          and order["RollBackWithdrawSettings"] < order["WithdrawSettings"],
          f"the settings are checked first, running copies closed once the installation goes ahead: {order}")
    # 64: its result ignored.
    check(order["AppSearch"] < order["FindFolder"] < order["CostFinalize"] < order["PrepareSettings"]
          and order["RollBackCheckFolder"] < order["CheckFolder"] < order["InstallFiles"] < order["ApplySettings"]
          and not types.get("WithdrawSettings", 64) & 64 and not types.get("ApplySettings", 64) & 64,
          f"the folder is found before it is resolved and checked before the files go in; what "
          f"ApplySettings and WithdrawSettings cannot do fails the installation: {order} {types}")


def restricted_msi():
    """This version's package, which sets RestrictedUserControl on a repair first thing."""
    out = os.path.join(WORK, "restricted.msi")
    if not os.path.exists(out):
        shutil.copy(os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi"), out)
        run("msibuild", out,
            "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) "
                  "VALUES ('Restrict', 51, 'RestrictedUserControl', '1')",
            "-q", "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('Restrict', 'REINSTALL', 1)")
    return out


@pytest.mark.windows
@pytest.mark.slow
def test_msi_setting_changes_need_an_administrator():
    """Where Windows Installer restricts a user who is not an administrator (it sets
    RestrictedUserControl), a repair that would change ORIGINS, BROWSERPOLICY or AUTOSTART stops
    with 1603, saying that only an administrator may change it, and changes nothing; a repair
    that changes no setting goes ahead. wine's msiexec runs everyone as an administrator and
    never sets the property (nor takes it from the command line, which it upper-cases), so the
    package here sets it on repairs, as Windows would for such a user."""
    at = MsiInstallation("wine-msi-user")
    at.msi = restricted_msi()
    code, log = at.install("ORIGINS=https://a.example", "AUTOSTART=0")
    check(code == 0, f"an administrator installs with ORIGINS and AUTOSTART=0 (status {code})")

    def settings():
        _, remembered = wine_run(at.env, "reg", "query", r"HKLM\Software\Korrin Client\Installer")
        return read(at.file("allowed-origins.txt")), policy_entries(at), at.shortcuts()[1], remembered

    before = settings()
    restricted = ["REINSTALL=ALL", "REINSTALLMODE=amus"]
    for setting, name in [("ORIGINS=https://evil.example", "ORIGINS"),
                          ("ORIGINS=https://a.example,https://evil.example", "ORIGINS"),
                          ("BROWSERPOLICY=0", "BROWSERPOLICY"), ("AUTOSTART=1", "AUTOSTART")]:
        code, log = at.install(*restricted, setting)
        said = [line for line in log.splitlines() if "Korrin Client: " in line]
        check(code == 1603 % 256 and any(f"only an administrator may change {name}:" in line
                                         and "Nothing was installed or changed" in line for line in said),
              f"a restricted repair with {setting} stops with 1603 (status {code}) and says why: {said}")
        check(settings() == before, f"... and changes no setting: {settings()}")
    os.remove(at.file("korrin-client.exe"))
    code, log = at.install(*restricted, "ORIGINS=https://A.example")
    check(code == 0 and same(at.file("korrin-client.exe"), CLIENT) and settings() == before,
          f"a restricted repair that changes no setting puts back the program (status {code}): {settings()}")
    code, log = at.msiexec("/x", "Z:" + at.msi.replace("/", "\\"))
    check(code == 0 and not at.products(), f"msiexec /x removes it (status {code})")


@pytest.mark.windows
@pytest.mark.slow
def test_msi_removal_that_cannot_withdraw_fails():
    """An uninstall that cannot take back what the package wrote (here a read-only origin list
    as the package wrote it, which Windows and wine refuse to delete) fails with 1603, its log
    naming the file, and its rollback puts back the browsers' entries it had withdrawn. wine's
    rollback of an uninstall does not register the product again; Windows' does."""
    at = MsiInstallation("wine-msi-withdraw")
    code, log = at.install(ORIGINS)
    entries = policy_entries(at)
    check(code == 0 and entries["Chrome"], f"the package installs with ORIGINS (status {code}): {entries}")
    os.chmod(at.file("allowed-origins.txt"), 0o444)
    code, log = at.remove()
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    check(code == 1603 % 256 and any(r"could not withdraw C:\Program Files\Korrin Client\allowed-origins.txt" in line
                                     for line in said)
          and any("could not all be withdrawn" in line for line in said)
          and os.path.exists(at.file("korrin-client.exe")) and policy_entries(at) == entries,
          f"msiexec /x fails with 1603 (status {code}), names the file, and leaves the entries in place: "
          f"{said} {policy_entries(at)}")


def assigned_msi():
    """This version's package as an administrator deploys it to users who are not administrators:
    ORIGINS and AUTOSTART=0 in its own Property table (where a transform puts them), and
    RestrictedUserControl set first thing, as Windows sets it for such a user."""
    out = os.path.join(WORK, "assigned.msi")
    if not os.path.exists(out):
        shutil.copy(os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi"), out)
        run("msibuild", out,
            "-q", "INSERT INTO Property (Property, Value) VALUES ('ORIGINS', 'https://app.example')",
            "-q", "INSERT INTO Property (Property, Value) VALUES ('AUTOSTART', '0')",
            "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) "
                  "VALUES ('Restrict', 51, 'RestrictedUserControl', '1')",
            "-q", "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('Restrict', 1)")
    return out


@pytest.mark.windows
@pytest.mark.slow
def test_msi_restricted_install_takes_the_packages_own_settings():
    """Under RestrictedUserControl the settings the package itself holds are the administrator's:
    installed as they stand; what such a user adds on the command line is still refused."""
    at = MsiInstallation("wine-msi-assigned")
    at.msi = assigned_msi()
    code, log = at.install("ORIGINS=https://evil.example")
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    check(code == 1603 % 256 and any("only an administrator may change ORIGINS:" in line for line in said)
          and not at.products(),
          f"a restricted installation given another ORIGINS stops with 1603 (status {code}): {said}")
    code, log = at.install()
    origins = read(at.file("allowed-origins.txt")) if os.path.exists(at.file("allowed-origins.txt")) else ""
    check(code == 0 and "https://app.example" in origins.splitlines() and not at.shortcuts()[1],
          f"a restricted installation takes the package's ORIGINS and AUTOSTART=0 (status {code}): {origins!r} "
          f"{at.shortcuts()}")
    code, log = at.msiexec("/x", "Z:" + at.msi.replace("/", "\\"))
    check(code == 0 and not at.products(), f"msiexec /x removes it (status {code})")
