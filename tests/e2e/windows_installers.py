"""What the Windows release's tests share: the files' version resource, the setup program and
the MSI package installed in wine prefixes of their own, the browsers' policy entries they
write, what a prefix holds, and packages changed to fail on purpose.

Nothing configured is read at import: the program under test is harness.CLIENT when called."""
import glob
import hashlib
import os
import re
import shutil
import subprocess

import harness
from harness import HERE, check, exchange, project_version, read, run, wait_for, wine_prefix, wine_run


def version_info(path):
    """A Windows file's version resource: its strings, and its numeric file version."""
    import pefile  # only the Windows program's tests need it

    image = pefile.PE(path)
    strings = {}
    for info in getattr(image, "FileInfo", [[]])[0]:
        for table in getattr(info, "StringTable", []):
            strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    fixed = image.VS_FIXEDFILEINFO[0] if hasattr(image, "VS_FIXEDFILEINFO") else None
    numeric = (f"{fixed.FileVersionMS >> 16}.{fixed.FileVersionMS & 0xFFFF}."
               f"{fixed.FileVersionLS >> 16}.{fixed.FileVersionLS & 0xFFFF}") if fixed else ""
    image.close()
    return strings, numeric


def check_version_info(path, description, original):
    version = project_version() + ".0"
    expected = {"ProductName": "Korrin Client", "ProductVersion": version, "FileVersion": version,
                "CompanyName": "The Korrin Client developers",
                "LegalCopyright": "Copyright 2026 The Korrin Client developers", "OriginalFilename": original}
    strings, numeric = version_info(path)
    check(numeric == version and all(strings.get(k) == v for k, v in expected.items())
          and description in strings.get("FileDescription", ""),
          f"{os.path.basename(path)} carries its file information, version {version}: {numeric} {strings}")


# Group Policy's template of the program's own policies, as the build ships it (in policy/).
POLICY_TEMPLATE = ["KorrinClient.admx", os.path.join("en-US", "KorrinClient.adml")]


def same(a, b):
    return os.path.exists(a) and os.path.exists(b) and open(a, "rb").read() == open(b, "rb").read()


class Installation:
    """The setup program in a wine prefix of its own; paths of what it installs."""

    KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorrinClient"
    PROGRAM = r"C:\Program Files\Korrin Client\korrin-client.exe"

    def __init__(self, prefix="wine-install"):
        self.build = os.path.dirname(harness.CLIENT)
        self.setup = os.path.join(self.build, f"korrin-client-{project_version()}-setup.exe")
        self.env = wine_prefix(prefix)
        self.env_name = prefix
        drive = os.path.join(self.env["WINEPREFIX"], "drive_c")
        self.folder = os.path.join(drive, "Program Files", "Korrin Client")
        menu = os.path.join(drive, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs")
        self.menu = menu
        self.shortcut = os.path.join(menu, "Korrin Client.lnk")
        self.users = os.path.join(drive, "users")

    def file(self, name):
        return os.path.join(self.folder, name)

    @property
    def autostart(self):
        # wine names the folder StartUp, Windows Startup: one folder to Windows.
        names = os.listdir(self.menu) if os.path.isdir(self.menu) else []
        startup = next((name for name in names if name.lower() == "startup"), "Startup")
        return os.path.join(self.menu, startup, "Korrin Client.lnk")

    def install(self, *switches, setup=None):
        return wine_run(self.env, setup or self.setup, "/S", *switches, timeout=180)[0]

    def uninstall(self):
        wine_run(self.env, self.file("uninstall.exe"), "/S", timeout=180)
        try:  # the uninstaller finishes from a copy of itself
            wait_for(lambda: not os.path.exists(self.folder), "the uninstaller", seconds=60)
        except RuntimeError:
            pass

    def registered(self):
        return wine_run(self.env, "reg", "query", self.KEY)

    def log_files(self):
        return sorted(glob.glob(os.path.join(self.users, "*", "AppData", "Local", "Korrin Client", "*")))


def ended_gracefully(bridge, seconds=30):
    """(whether the program ended with status 0 and logged its end, its exit status or None)."""
    try:
        ended = bridge.process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        ended = None
    return ended == 0 and any(line.endswith(" Exiting") for line in bridge.lines()), ended


# Where Chrome, Edge and Firefox read the origins allowed to reach this computer unasked.
POLICY_KEYS = {"Chrome": r"HKLM\SOFTWARE\Policies\Google\Chrome\LoopbackNetworkAllowedForUrls",
               "Chrome 139-145": r"HKLM\SOFTWARE\Policies\Google\Chrome\LocalNetworkAccessAllowedForUrls",
               "Edge": r"HKLM\SOFTWARE\Policies\Microsoft\Edge\LoopbackNetworkAllowedForUrls",
               "Edge 139-145": r"HKLM\SOFTWARE\Policies\Microsoft\Edge\LocalNetworkAccessAllowedForUrls",
               "Firefox": r"HKLM\SOFTWARE\Policies\Mozilla\Firefox\LocalNetworkAccess\SkipDomains"}


def policy_entries(at):
    """{browser: {value name: entry}} as the registry holds them."""
    entries = {}
    for browser, key in POLICY_KEYS.items():
        _, output = wine_run(at.env, "reg", "query", key)
        entries[browser] = dict(re.findall(r"^\s+(\S+)\s+REG_SZ\s+(\S+)\s*$", output, re.M))
    return entries


def origin_statuses(*origins):
    return {origin: exchange("GET", "/client-state", headers=[f"Origin: {origin}"])[0] for origin in origins}


class MsiInstallation(Installation):
    """The MSI package with msiexec in a wine prefix of its own."""

    def __init__(self, prefix):
        super().__init__(prefix)
        self.msi = os.path.join(self.build, f"korrin-client-{project_version()}.msi")
        self.log = os.path.join(harness.WORK, f"{prefix}-msiexec.log")

    def msiexec(self, *arguments):
        """(exit status, msiexec's log)."""
        windows_log = "Z:" + self.log.replace("/", "\\")
        code = wine_run(self.env, "msiexec", *arguments, "/qn", "/l*v", windows_log, timeout=300)[0]
        return code, read(self.log) if os.path.exists(self.log) else ""

    def install(self, *properties, msi=None):
        return self.msiexec("/i", "Z:" + (msi or self.msi).replace("/", "\\"), *properties)

    def remove(self):
        return self.msiexec("/x", "Z:" + self.msi.replace("/", "\\"))

    def products(self):
        """{product code: version} of every Korrin Client package in Apps & features."""
        _, output = wine_run(self.env, "reg", "query", r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
                             "/s")
        found = {}
        for block in re.split(r"\r?\n(?=HKEY_)", output):
            code = re.search(r"\\(\{[0-9A-F-]{36}\})\s*$", block.splitlines()[0] if block else "")
            if code and re.search(r"DisplayName\s+REG_SZ\s+Korrin Client\s*$", block, re.M):
                version = re.search(r"DisplayVersion\s+REG_SZ\s+(\S+)", block)
                found[code.group(1)] = version.group(1) if version else ""
        return found

    def shortcuts(self):
        """The Start-menu and sign-in shortcuts, wherever this wine put them: Windows puts a
        per-machine package's in every user's folder; wine 8 in the installing user's."""
        drive = os.path.join(self.env["WINEPREFIX"], "drive_c")
        folders = [self.menu] + glob.glob(os.path.join(drive, "users", "*", "AppData", "Roaming", "Microsoft", "Windows",
                                                       "Start Menu", "Programs"))
        menu = [path for path in (os.path.join(folder, "Korrin Client.lnk") for folder in folders)
                if os.path.exists(path)]
        startup = [path for folder in folders for path in glob.glob(os.path.join(folder, "*", "Korrin Client.lnk"))
                   if os.path.basename(os.path.dirname(path)).lower() == "startup"]
        return menu, startup


def older_msi():
    """The package from the same files at a lower version: one an upgrade replaces."""
    major, minor, patch = (int(part) for part in project_version().split("."))
    version = f"{major}.{minor}.{patch - 1}" if patch else f"{major}.{minor - 1}.99"
    out = os.path.join(harness.WORK, f"korrin-client-{version}.msi")
    if not os.path.exists(out):
        run(os.path.join(HERE, "..", "..", "scripts", "windows", "msi"), os.path.dirname(harness.CLIENT), version, out)
    return out, version


ORIGINS = "ORIGINS=https://app.example.com,http://localhost:5173"


def prefix_state(env):
    """What an installation could change in a wine prefix: each file under C: (its size and
    time) and each folder (the temporary ones aside), and HKLM's and HKCU's software as reg
    export writes them (the rest is wine's own hardware)."""
    drive = os.path.join(env["WINEPREFIX"], "drive_c")
    files = {}
    for root, folders, names in os.walk(drive):
        relative = os.path.relpath(root, drive)
        if re.search(r"(?i)(^|/)temp$", relative):
            folders[:] = []
            continue
        for name in names:
            path = os.path.join(root, name)
            status = os.lstat(path)
            # A file put back holds its bytes again, but not its time.
            files[os.path.join(relative, name)] = (status.st_size, status.st_mtime_ns) if status.st_size > 1 << 20 \
                else hashlib.sha256(open(path, "rb").read()).hexdigest()
        files.update({os.path.join(relative, name): "folder" for name in folders})
    registry = {}
    for hive in (r"HKLM\Software", r"HKCU\Software"):
        out = os.path.join(harness.WORK, "exported.reg")
        wine_run(env, "reg", "export", hive, "Z:" + out.replace("/", "\\"), "/y")
        with open(out, encoding="utf-16") as f:
            registry[hive] = {block for block in f.read().split("\n\n") if "CurrentVersion\\NetworkCards" not in block}
        os.remove(out)
    return files, registry


def state_changes(before, after):
    """What differs between two prefix_state results, briefly. wine's rollback leaves empty keys
    in Windows Installer's own record of components, which are not the package's."""
    files = sorted(set(before[0].items()) ^ set(after[0].items()))
    keys = {hive: sorted(block for block in before[1][hive] ^ after[1][hive]
                         if not re.fullmatch(r"\[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion"
                                             r"\\Installer\\UserData[^\]\n]*\]\s*", block))
            for hive in before[1]}
    return [name for name, _ in files][:8] + [block[:300] for blocks in keys.values() for block in blocks][:30]


# Each case: a property or switch an administrator might type, and what the refusal names.
BAD_SETTINGS = [
    ("ORIGINS=*", '"*" in ORIGINS is not an origin'),
    ("ORIGINS=https://a.example;https://b.example", '"https://a.example;https://b.example" in ORIGINS'),
    ("ORIGINS=https://app.example.com/", '"https://app.example.com/" in ORIGINS'),
    # The separator of the custom action's data of old, and no host's.
    ("ORIGINS=https://a.example|0", '"https://a.example|0" in ORIGINS'),
    ("ORIGINS=https://a.example,", "ORIGINS has an empty entry"),
    ("BROWSERPOLICY=false", 'BROWSERPOLICY must be 0 or 1, not "false"'),
    ("AUTOSTART=no", 'AUTOSTART must be 0 or 1, not "no"'),
]


def failing_msi():
    """This version's package with one more deferred action, after ApplySettings, that fails: an
    installation that goes wrong once the settings are in place."""
    out = os.path.join(harness.WORK, "failing.msi")
    if not os.path.exists(out):
        shutil.copy(os.path.join(os.path.dirname(harness.CLIENT), f"korrin-client-{project_version()}.msi"), out)
        run("msibuild", out,
            # 34 + 1024: a program run from a folder, deferred; its exit status is checked.
            "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) "
                  "VALUES ('FailAfterApply', 1058, 'INSTALLFOLDER', '[SystemFolder]cmd.exe /c exit 1')",
            "-q", "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('FailAfterApply', 4003)")
    return out
