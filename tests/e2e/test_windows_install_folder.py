"""The install folder through both installers: a folder that holds or is reached through a link,
that others could change or rename, or that someone made first, is refused before anything is
written; a folder the installer makes lets only administrators change it; a shipped anchor
that cannot be read fails the MSI package's installation, which is rolled back."""
import glob
import os
import shutil
import tempfile

import pytest

from harness import CLIENT, WORK, check, project_version, read, run
from windows_installers import Installation, MsiInstallation, ORIGINS, POLICY_KEYS, failing_msi, policy_entries


def anchor_refused_msi():
    """This version's package with one more deferred action between InstallFiles and
    ApplySettings that puts a folder where printer-ca.pem.shipped was: a shipped anchor that
    cannot be read."""
    out = os.path.join(WORK, "anchor-refused.msi")
    if not os.path.exists(out):
        shutil.copy(os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi"), out)
        shipped = "[INSTALLFOLDER]printer-ca.pem.shipped"
        run("msibuild", out,
            "-q", "UPDATE InstallExecuteSequence SET Sequence = 4004 WHERE Action = 'ApplySettings'",
            "-q", "UPDATE InstallExecuteSequence SET Sequence = 4003 WHERE Action = 'RollBackApplySettings'",
            "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('SpoilAnchor', 1058, "
                  f"'INSTALLFOLDER', '[SystemFolder]cmd.exe /c del \"{shipped}\" & mkdir \"{shipped}\"')",
            "-q", "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('SpoilAnchor', 4002)")
    return out


@pytest.mark.windows
@pytest.mark.slow
def test_msi_refused_anchor_or_folder_fails():
    """A shipped anchor that cannot be read stops the installation with 1603, naming it, and it
    is rolled back; a folder that holds a link, that is reached through one, that someone other
    than an administrator made or could change, or below a folder they could rename, is refused
    with 1603 before anything is installed."""
    at = MsiInstallation("wine-msi-refused-anchor")
    code, log = at.install(ORIGINS, msi=anchor_refused_msi())
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    check(code == 1603 % 256 and any("printer-ca.pem.shipped is a link or another reparse point, or cannot be read"
                                     in line for line in said)
          and not at.products() and policy_entries(at) == {browser: {} for browser in POLICY_KEYS},
          f"a shipped anchor that cannot be read fails the installation (status {code}), which is rolled "
          f"back: {said} {at.products()}")

    drive = os.path.join(at.env["WINEPREFIX"], "drive_c")
    elsewhere = tempfile.mkdtemp(dir=WORK, prefix="elsewhere-")
    os.makedirs(os.path.join(drive, "Korrin Holds"), exist_ok=True)
    os.symlink(elsewhere, os.path.join(drive, "Korrin Holds", "en-US"))
    os.symlink(elsewhere, os.path.join(drive, "Korrin Via"))
    # wine gives Everyone write access where the Unix permissions give it to others.
    for name in ("Korrin Open", "Korrin Shared"):
        os.makedirs(os.path.join(drive, name), exist_ok=True)
        os.chmod(os.path.join(drive, name), 0o777)
    for folder, message in [(r"C:\Korrin Holds" + "\\", r"holds a link or another reparse point: C:\Korrin Holds\en-US"),
                            (r"C:\Korrin Via\Korrin" + "\\", "is reached through a link or another reparse point"),
                            (r"C:\Korrin Open" + "\\", r"C:\Korrin Open may be changed by Everyone (S-1-1-0)"),
                            (r"C:\Korrin Shared\Korrin" + "\\",
                             r"Everyone (S-1-1-0), who is not an administrator, could rename or remove "
                             r"C:\Korrin Shared, and C:\Korrin Shared\Korrin with it")]:
        code, log = at.install("INSTALLFOLDER=" + folder, ORIGINS)
        said = [line for line in log.splitlines() if "Korrin Client: " in line]
        check(code == 1603 % 256 and any(message in line and "Nothing was changed" in line for line in said)
              and not at.products() and not os.listdir(elsewhere)
              and not any(os.listdir(os.path.join(drive, name)) for name in ("Korrin Open", "Korrin Shared")),
              f"INSTALLFOLDER={folder} is refused with 1603 (status {code}), and nothing is written: {said}")


@pytest.mark.windows
@pytest.mark.slow
def test_setup_refuses_a_folder_others_could_change():
    """The setup holds its folder to the MSI package's check: /D= naming a folder that holds a
    link, one reached through a link, one that others may change, or one holding what others
    may change, ends it under /S with status 2 and a line in
    %TEMP%\\korrin-client-setup.log, and nothing is written there."""
    at = Installation("wine-setup-folder")
    # Without spaces: /D= takes no quotes, and wine quotes an argument that holds a space.
    drive = os.path.join(at.env["WINEPREFIX"], "drive_c")
    elsewhere = tempfile.mkdtemp(dir=WORK, prefix="elsewhere-")
    os.makedirs(os.path.join(drive, "KorrinHolds"), exist_ok=True)
    os.symlink(elsewhere, os.path.join(drive, "KorrinHolds", "en-US"))
    os.symlink(elsewhere, os.path.join(drive, "KorrinVia"))
    os.makedirs(os.path.join(drive, "KorrinOpen"), exist_ok=True)
    os.chmod(os.path.join(drive, "KorrinOpen"), 0o777)
    # What is in a folder only administrators may change: a folder users may write, made first.
    os.makedirs(os.path.join(drive, "KorrinInside", "en-US"), exist_ok=True)
    os.chmod(os.path.join(drive, "KorrinInside"), 0o755)
    os.chmod(os.path.join(drive, "KorrinInside", "en-US"), 0o777)
    for folder, message in [(r"C:\KorrinHolds", r"holds a link or another reparse point: C:\KorrinHolds\en-US"),
                            (r"C:\KorrinVia\Korrin", "is reached through a link or another reparse point"),
                            (r"C:\KorrinOpen", r"C:\KorrinOpen may be changed by Everyone (S-1-1-0)"),
                            (r"C:\KorrinInside", r"C:\KorrinInside\en-US may be changed by Everyone (S-1-1-0)")]:
        code = at.install("/D=" + folder)
        logs = [path for name in (["Temp"], ["AppData", "Local", "Temp"])
                for path in glob.glob(os.path.join(at.users, "*", *name, "korrin-client-setup.log"))]
        last = (read(logs[0]).splitlines() or [""])[-1] if logs else ""
        check(code == 2 and message in last and at.registered()[0] != 0 and not os.listdir(elsewhere)
              and sorted(os.listdir(os.path.join(drive, "KorrinHolds"))) == ["en-US"]
              and not os.listdir(os.path.join(drive, "KorrinOpen"))
              and sorted(os.listdir(os.path.join(drive, "KorrinInside"))) == ["en-US"],
              f"setup /S /D={folder} ends with status 2 ({code}), logs why and writes nothing: {last!r}")


def everyone_may(path):
    """What wine lets Everyone do in the folder PATH, as the Unix permissions for others that it
    keeps in place of a security descriptor (wine without an attribute store keeps no other):
    a folder made with SYSTEM, Administrators and Users only gets none; one made plainly, 0o5."""
    return os.stat(path).st_mode & 0o7 if os.path.exists(path) else None


@pytest.mark.windows
@pytest.mark.slow
def test_new_folder_made_for_administrators_only():
    """A folder not there yet, such as C:\\Korrin, whose root passes Modify on to every user that
    makes a folder in it, is made by the installer itself, letting only administrators change it
    and inheriting nothing; a failed installation removes what it made, an uninstall the folder.
    (wine's msiexec, rolling back, removes empty folders it did not make too, which Windows
    Installer leaves: that the rollback runs, and leaves no journal, the failed installation's
    test shows.)"""
    at = MsiInstallation("wine-msi-new-folder")
    drive = os.path.join(at.env["WINEPREFIX"], "drive_c")
    code, log = at.install(r"INSTALLFOLDER=C:\Korrin" + "\\", ORIGINS)
    made = os.path.join(drive, "Korrin")
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    got = everyone_may(made)
    check(code == 0 and os.path.exists(os.path.join(made, "korrin-client.exe")) and got == 0
          and any(r"made C:\Korrin, which only SYSTEM and Administrators may change" in line for line in said),
          f"msiexec /i INSTALLFOLDER=C:\\Korrin\\ makes the folder for administrators only (status {code}): {got} "
          f"{said}")
    code, log = at.remove()
    check(code == 0 and not os.path.exists(made), f"msiexec /x removes it (status {code})")
    code, log = at.install(r"INSTALLFOLDER=C:\Vendor\Korrin" + "\\", ORIGINS, msi=failing_msi())
    check(code != 0 and not os.path.exists(os.path.join(drive, "Vendor")),
          f"a failed installation removes the folders it made (status {code}): "
          f"{os.listdir(os.path.join(drive, 'Vendor')) if os.path.exists(os.path.join(drive, 'Vendor')) else ''}")

    at = Installation("wine-setup-new-folder")
    drive = os.path.join(at.env["WINEPREFIX"], "drive_c")
    made = os.path.join(drive, "KorrinNew")
    code = at.install(r"/D=C:\KorrinNew")
    got = everyone_may(made)
    check(code == 0 and os.path.exists(os.path.join(made, "korrin-client.exe")) and got == 0,
          f"setup /S /D=C:\\KorrinNew makes the folder for administrators only (status {code}): {got}")
    at.folder = made
    at.uninstall()
    check(not os.path.exists(made), "its uninstaller removes it")


def made_first_msi(unix_folder):
    """This version's package with one more deferred action, after the check before anything
    changes and before CheckFolder, that makes UNIX_FOLDER writable by everyone: a user who makes
    the install folder first, in between."""
    out = os.path.join(WORK, "made-first.msi")
    shutil.copy(os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi"), out)
    run("msibuild", out,
        "-q", r"INSERT INTO Property (Property, Value) VALUES ('UnixStart', 'C:\windows\system32\start.exe')",
        # 50 + 1024: a program named by a property, deferred.
        "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('MakeFirst', 1074, 'UnixStart', "
              f"'/wait /unix /bin/mkdir -m 777 {unix_folder}')",
        "-q", "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('MakeFirst', 3985)")
    return out


@pytest.mark.windows
@pytest.mark.slow
def test_msi_refuses_a_folder_made_first():
    """The check that counts is the one when the folders are made: a folder that was not there
    before anything changed, but that someone else made first, writable by everyone, before
    CheckFolder made it, is refused (1603), and nothing is written into it. (wine's msiexec,
    rolling back, removes the empty folder, ours or not.)"""
    at = MsiInstallation("wine-msi-made-first")
    made = os.path.join(at.env["WINEPREFIX"], "drive_c", "KorrinRace")
    code, log = at.install(r"INSTALLFOLDER=C:\KorrinRace" + "\\", ORIGINS, msi=made_first_msi(made))
    said = [line for line in log.splitlines() if "Korrin Client: " in line]
    check(code == 1603 % 256 and not (os.path.isdir(made) and os.listdir(made)) and not at.products()
          and any(r"C:\KorrinRace may be changed by Everyone (S-1-1-0)" in line for line in said),
          f"a folder made first by someone else is refused when the package would make it (status {code}), and "
          f"nothing is written there: {said} {os.listdir(made) if os.path.isdir(made) else 'gone'} {at.products()}")
