"""The Windows delivery: file information, signatures, the installer, the relinking kit."""
import bisect
import glob
import hashlib
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile
import time
from xml.etree import ElementTree

import pytest

from harness import (SIGNING_CA, Bridge, CLIENT, HERE, Printer, STAMP, WORK, check, desk, exchange, http,
                     listener_in_desk,
                     project_version, read, run, screenshot, start, stop, wait_for, wine_prefix, wine_run,
                     x_display)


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


# The archives that the link map can list, and the component whose notice covers each; the
# import libraries of Windows' own DLLs need none.
LINKED_COMPONENTS = [
    (r"libkorrin_\w+\.a", "Windows"),  # the program's own
    (r"libQt5Svg\.a|libqsvg(icon)?\.a", "Qt 5.15 qtsvg"),
    (r"libQt5\w+\.a|libq\w+\.a", "Qt 5.15 qtbase"),  # libq…: its plugins and bundled libraries
    (r"libssl\.a|libcrypto\.a", "OpenSSL"),
    (r"libz\.a", "zlib"),
    (r"lib(win)?pthread\.a|libmingw\w*\.a|libmoldname\.a", "MinGW-w64 runtime"),
    (r"libstdc\+\+\.a|libgcc\w*\.a|libsupc\+\+\.a|libssp\w*\.a", "GCC runtime"),
    (r"lib(kernel32|user32|gdi32|advapi32|shell32|ole32|oleaut32|uuid|ws2_32|mswsock|iphlpapi|crypt32|"
     r"bcrypt|winmm|imm32|comdlg32|winspool|dwmapi|uxtheme|version|netapi32|userenv|wtsapi32|shlwapi|"
     r"msvcrt|ucrt\w*|ntdll|rpcrt4|mpr|setupapi|d3d\w+|dxgi|opengl32)\.a", "Windows"),
]


NON_SYSTEM_DLL = re.compile(r"(?i)(qt|lib|curl|ssl|crypto|zlib|pthread|gcc|stdc)")


@pytest.mark.windows
def test_windows_files():
    kind = run("file", "-b", CLIENT).stdout
    check(kind.startswith("PE32 executable (GUI) Intel 80386"), f"the program is a 32-bit GUI executable: {kind.strip()}")
    dumped = run("i686-w64-mingw32-objdump", "-p", CLIENT).stdout
    dlls = sorted(set(re.findall(r"DLL Name: (\S+)", dumped)))
    system32 = os.path.join(wine_prefix()["WINEPREFIX"], "drive_c", "windows", "system32")
    present = {name.lower() for name in os.listdir(system32)}
    check(dlls and all(d.lower() in present and not NON_SYSTEM_DLL.search(d) for d in dlls),
          f"the program imports only Windows system DLLs: {dlls}")
    with open(CLIENT, "rb") as f:
        image = f.read()
    check(f'name="korrin-client-386-{project_version()}.exe"'.encode() in image and b"\x89PNG" in image,
          "the program carries its manifest and PNG icon")
    folder = os.path.dirname(CLIENT)
    setup = os.path.join(folder, f"korrin-client-{project_version()}-setup.exe")
    check_version_info(CLIENT, "Korrin Client", "korrin-client.exe")
    check_version_info(setup, "Setup", os.path.basename(setup))
    with open(os.path.join(HERE, "..", "..", "assets", "Icon.png"), "rb") as f:
        icon = f.read()
    with open(setup, "rb") as f:
        check(icon in f.read(), "the setup program carries the program's icon")
    listed = run("unzip", "-Z1", os.path.join(folder, f"korrin-client-{project_version()}-win32.zip")).stdout.split()
    check(sorted(listed) == ["KorrinClient.admx", "OFL-1.1.txt", "THIRD-PARTY-NOTICES.txt", "en-US/KorrinClient.adml",
                             "korrin-client.exe", "printer-ca.pem"],
          f"the zip holds the program, its notices, the font's licence, the anchor and the policy template: {listed}")
    notices = read(os.path.join(folder, "THIRD-PARTY-NOTICES.txt"))
    linked = sorted(set(re.findall(r"[^\s()]*/(lib[\w+-]+\.a)\(", read(os.path.join(folder, "korrin-client.map")))))
    unnamed = []
    for library in linked:
        component = next((name for pattern, name in LINKED_COMPONENTS if re.fullmatch(pattern, library)), None)
        if component is None or (component != "Windows" and component not in notices):
            unnamed.append(library)
    check(linked and not unnamed, f"THIRD-PARTY-NOTICES.txt names every library that the link map lists: {unnamed or linked}")

    import pefile

    image = pefile.PE(CLIENT, fast_load=True)
    flags = pefile.DLL_CHARACTERISTICS
    wanted = {"DYNAMIC_BASE": image.OPTIONAL_HEADER.DllCharacteristics & flags["IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE"],
              "NX_COMPAT": image.OPTIONAL_HEADER.DllCharacteristics & flags["IMAGE_DLLCHARACTERISTICS_NX_COMPAT"],
              "LARGE_ADDRESS_AWARE": image.FILE_HEADER.Characteristics
              & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_LARGE_ADDRESS_AWARE"],
              ".reloc": any(section.Name.rstrip(b"\0") == b".reloc" for section in image.sections)}
    image.close()
    check(all(wanted.values()), f"the program is hardened as Windows expects: {wanted}")
    # The shipped image carries no symbols; the link map shows what went into it.
    linked_map = read(os.path.join(folder, "korrin-client.map"))
    check("__stack_chk_guard" in linked_map and "__stack_chk_fail" in linked_map and "libssp.a(" in linked_map,
          "the program is linked with the stack protector's guard, from libssp, statically")


# Whose code each archive or object of the link map is, for the hardening check.
CODE_OWNERS = [("the program", r"libkorrin_\w+\.a|.*\.cpp\.obj"), ("OpenSSL", r"libssl\.a|libcrypto\.a"),
               ("Qt", r"libQt5\w+\.a|libq\w+\.a"), ("zlib", r"libz\.a")]


def stack_protector_calls(program, link_map):
    """{owner: [calls of __stack_chk_fail, bytes of code]}: where each input section of code
    lies, from the link map, and each call instruction to the protector's failure handler in
    the program's disassembly, attributed to the section it lies in."""
    text = read(link_map)
    text = text[text.index("Linker script and memory map"):]
    handler = re.search(r"^\s+0x([0-9a-f]+)\s+__stack_chk_fail$", text, re.M).group(1)
    sections = []  # (start, end, owner)
    # An input section: its name, then (on the same line or the next) address, size, file.
    for match in re.finditer(r"^ \.text\S*\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S[^\n]*)$", text, re.M):
        start, size, source = int(match.group(1), 16), int(match.group(2), 16), match.group(3)
        archive = re.search(r"([^/\s]+?)(?:\(|$)", os.path.basename(source.split("(")[0])).group(1)
        owner = next((name for name, pattern in CODE_OWNERS if re.fullmatch(pattern, archive)), None)
        if owner and size:
            sections.append((start, start + size, owner))
    sections.sort()
    found = {name: [0, 0] for name, _ in CODE_OWNERS}
    for start, end, owner in sections:
        found[owner][1] += end - start
    starts = [start for start, _, _ in sections]
    disassembly = subprocess.run(["i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn", program],
                                 capture_output=True, text=True, check=True).stdout
    for site in re.findall(r"^\s*([0-9a-f]+):\s+call\s+0x0*" + handler.lstrip("0") + r"\b", disassembly, re.M):
        at = bisect.bisect_right(starts, int(site, 16)) - 1
        if at >= 0 and int(site, 16) < sections[at][1]:
            found[sections[at][2]][0] += 1
    return found


@pytest.mark.windows
def test_dependencies_hardened():
    """The stack protector guards the code of every static dependency, as it guards the
    program's own; the sizes of what ships are printed."""
    folder = os.path.dirname(CLIENT)
    found = stack_protector_calls(CLIENT, os.path.join(folder, "korrin-client.map"))
    shown = {owner: f"{calls} calls in {size / 2**20:.1f} MiB" for owner, (calls, size) in found.items()}
    check(all(calls > 0 for calls, _ in found.values()), f"the stack protector guards every part's code: {shown}")
    sizes = {os.path.basename(path): f"{os.path.getsize(path) / 1e6:.1f} MB" for path in
             [CLIENT, os.path.join(folder, f"korrin-client-{project_version()}-setup.exe"),
              os.path.join(folder, f"korrin-client-{project_version()}.msi")]}
    print(f"note: sizes: {sizes}")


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


# Group Policy's template of the program's own policies, as the build ships it (in policy/).
POLICY_TEMPLATE = ["KorrinClient.admx", os.path.join("en-US", "KorrinClient.adml")]
POLICY_DEFINITIONS = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"


def same(a, b):
    return os.path.exists(a) and os.path.exists(b) and open(a, "rb").read() == open(b, "rb").read()


def windows_named(display, title):
    """How many X windows carry this title."""
    tree = run("xwininfo", "-display", display, "-root", "-tree").stdout
    return len(re.findall(r'^\s+0x[0-9a-f]+ "' + re.escape(title) + '"', tree, re.M))


class Installation:
    """The setup program in a wine prefix of its own; paths of what it installs."""

    KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorrinClient"
    PROGRAM = r"C:\Program Files\Korrin Client\korrin-client.exe"

    def __init__(self, prefix="wine-install"):
        self.build = os.path.dirname(CLIENT)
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


@pytest.mark.windows
@pytest.mark.slow
def test_installer_browser_policy():
    """/ORIGINS= lets the three browsers allow exactly those origins (Chrome and Edge under both
    of their policies' names), beside the entries an administrator made, which survive;
    /BROWSERPOLICY=0 writes none; uninstall removes only what the setup wrote."""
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
    at.uninstall()
    got = policy_entries(at)
    check(got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"uninstalling removes only the setup's own entries: {got}")
    code = at.install("/ORIGINS=https://a.example", "/BROWSERPOLICY=0", "/AUTOSTART=0")
    got = policy_entries(at)
    check(code == 0 and got == {browser: {"1": entry} for browser, entry in admin.items()},
          f"with /BROWSERPOLICY=0 the setup writes no policy: {got}")
    at.uninstall()


def origin_statuses(*origins):
    return {origin: exchange("GET", "/client-state", headers=[f"Origin: {origin}"])[0] for origin in origins}


@pytest.mark.windows
def test_origin_policy():
    """The shipped ADMX and ADML agree, and the list that the ADMX defines is what the program
    reads: values written where it says, with reg add, win over allowed-origins.txt."""
    folder = os.path.join(os.path.dirname(CLIENT), "policy")
    admx_text = read(os.path.join(folder, POLICY_TEMPLATE[0]))
    admx = ElementTree.fromstring(admx_text.encode())
    adml = ElementTree.parse(os.path.join(folder, POLICY_TEMPLATE[1])).getroot()
    defined = {"string": {e.get("id") for e in adml.iter(POLICY_DEFINITIONS + "string")},
               "presentation": {e.get("id") for e in adml.iter(POLICY_DEFINITIONS + "presentation")}}
    missing = [f"{kind}.{name}" for kind, name in re.findall(r"\$\((string|presentation)\.(\w+)\)", admx_text)
               if name not in defined[kind]]
    lists = list(admx.iter(POLICY_DEFINITIONS + "list"))
    boxes = {e.get("refId") for e in adml.iter(POLICY_DEFINITIONS + "listBox")}
    check(not missing and len(lists) == 1 and lists[0].get("id") in boxes and lists[0].get("valuePrefix") == "",
          f"the ADML names every text and list of the ADMX, whose one list policy is values 1, 2, …: {missing}")
    key = "HKLM\\" + lists[0].get("key")

    env = wine_prefix("wine-origin-policy")
    for name, value in (("1", "https://policy.example"), ("2", "not an origin")):
        wine_run(env, "reg", "add", key, "/v", name, "/t", "REG_SZ", "/d", value, "/f")
    bridge = Bridge(origins="https://file.example\n", prefix="wine-origin-policy")
    got = origin_statuses("https://policy.example", "https://file.example")
    check(got == {"https://policy.example": 200, "https://file.example": 403},
          f"the policy's list, written with reg add at the ADMX's key, wins over allowed-origins.txt: {got}")
    check(any(re.fullmatch(STAMP + r"ALLOWED origins from the policy HKLM\\SOFTWARE\\Policies\\Korrin Client"
                                   r"\\AllowedOrigins: https://policy\.example", line) for line in bridge.lines())
          and any(line.endswith(" value 2 is not an origin, ignored: not an origin") for line in bridge.lines()),
          f"the log names the policy's list as the one in force, and the entry it ignored: {bridge.lines()[:3]}")
    bridge.stop()
    # A policy whose only entry is mistyped still wins over the file, and admits nobody.
    wine_run(env, "reg", "delete", key, "/f")
    wine_run(env, "reg", "add", key, "/v", "1", "/t", "REG_SZ", "/d", "https://policy.example/", "/f")
    bridge = Bridge(origins="https://file.example\n", prefix="wine-origin-policy")
    got = origin_statuses("https://policy.example", "https://file.example")
    check(got == {"https://policy.example": 403, "https://file.example": 403}
          and re.fullmatch(STAMP + r"REFUSED every origin: no valid entry in the policy HKLM\\SOFTWARE"
                                   r"\\Policies\\Korrin Client\\AllowedOrigins", (bridge.lines() or [""])[0]),
          f"a policy with no valid entry refuses every page, as its first log line says: {got} {bridge.lines()[:2]}")
    bridge.stop()
    wine_run(env, "reg", "delete", key, "/f")
    bridge = Bridge(origins="https://file.example/\n", prefix="wine-origin-policy")
    got = origin_statuses("https://file.example")
    check(got == {"https://file.example": 403}
          and re.fullmatch(STAMP + r"REFUSED every origin: no valid entry in \S*allowed-origins\.txt", (bridge.lines() or [""])[0]),
          f"a file with no valid entry refuses every page, as its first log line says: {got} {bridge.lines()[:2]}")
    bridge.stop()
    bridge = Bridge(origins="https://file.example\n", prefix="wine-origin-policy")
    got = origin_statuses("https://policy.example", "https://file.example")
    check(got == {"https://policy.example": 403, "https://file.example": 200}
          and any(re.fullmatch(STAMP + r"ALLOWED origins from \S*allowed-origins\.txt: https://file\.example", line)
                  for line in bridge.lines()),
          f"without the policy, allowed-origins.txt is in force again, and the log says so: {got}")
    bridge.stop()
    # Read as bytes: the C runtime's text mode would end the file at the 0x1A and admit every page.
    bridge = Bridge(origins="\x1a\r\nhttps://file.example\r\n", prefix="wine-origin-policy")
    got = origin_statuses("https://policy.example", "https://file.example")
    check(got == {"https://policy.example": 403, "https://file.example": 200}
          and any(line.endswith(" line 1 is not an origin, ignored: \\x1A") for line in bridge.lines()),
          f"a 0x1A byte before the list's origin ends nothing, and its own line is logged as ignored: {got} "
          f"{bridge.lines()[:3]}")
    bridge.stop()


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
def test_relink_kit():
    """The relinking kit, unpacked in a fresh folder, links a program that serves."""
    build = os.path.dirname(CLIENT)
    cache = read(os.path.join(build, "CMakeCache.txt"))
    prefix = re.search(r"^KORRIN_MINGW_PREFIX:\w+=(.*)$", cache, re.M).group(1)
    folder = tempfile.mkdtemp(dir=WORK, prefix="relink-")
    run("unzip", "-q", os.path.join(build, f"korrin-client-{project_version()}-relink.zip"), "-d", folder)
    kit = os.path.join(folder, f"korrin-client-{project_version()}-relink")
    linked = run(os.path.join(kit, "relink"), prefix, check=False)
    program = os.path.join(kit, "korrin-client.exe")
    check(linked.returncode == 0 and os.path.exists(program),
          f"the kit's relink script links korrin-client.exe: {(linked.stdout + linked.stderr)[-600:]}")
    if not os.path.exists(program):
        return
    check(same(program, os.path.join(build, "unsigned", "korrin-client.exe")),
          "against the same libraries, the relinked program is byte for byte the one that the build linked")
    printer = Printer("--serial", "RELINKED-1")
    shutil.copy(printer.ca, os.path.join(kit, "printer-ca.pem"))
    Bridge(program=program)
    status, body, _ = http("GET", "/state")
    check(status == 200 and b"RELINKED-1" in body, "the relinked program answers a state call under wine")
    status, body, _ = http("GET", "/client-state")
    check(status == 200 and json.loads(body or b"{}").get("clientVersion") == project_version(),
          "the relinked program answers the client-state call with its version")


class MsiInstallation(Installation):
    """The MSI package with msiexec in a wine prefix of its own."""

    def __init__(self, prefix):
        super().__init__(prefix)
        self.msi = os.path.join(self.build, f"korrin-client-{project_version()}.msi")
        self.log = os.path.join(WORK, f"{prefix}-msiexec.log")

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
    out = os.path.join(WORK, f"korrin-client-{version}.msi")
    if not os.path.exists(out):
        run(os.path.join(HERE, "..", "..", "scripts", "windows", "msi"), os.path.dirname(CLIENT), version, out)
    return out, version


def stops_with(log, msi, message):
    """Whether msiexec stopped at a launch condition that shows MESSAGE: wine's msiexec logs
    the failed action but not the text that Windows shows, so the text is read from the package."""
    conditions = run("msiinfo", "export", msi, "LaunchCondition").stdout
    stopped = re.search(r"LaunchConditions\. Return value [03]\.", log)
    return bool(stopped) and message in conditions


def minimised(shortcut):
    # The .lnk header's ShowCommand (offset 60): 2 or 7 ask for a minimised start.
    return struct.unpack_from("<I", open(shortcut, "rb").read(), 60)[0] in (2, 7)


ORIGINS = "ORIGINS=https://app.example.com,http://localhost:5173"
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
        out = os.path.join(WORK, "exported.reg")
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


def failing_msi():
    """This version's package with one more deferred action, after ApplySettings, that fails: an
    installation that goes wrong once the settings are in place."""
    out = os.path.join(WORK, "failing.msi")
    if not os.path.exists(out):
        shutil.copy(os.path.join(os.path.dirname(CLIENT), f"korrin-client-{project_version()}.msi"), out)
        run("msibuild", out,
            # 34 + 1024: a program run from a folder, deferred; its exit status is checked.
            "-q", "INSERT INTO CustomAction (Action, Type, Source, Target) "
                  "VALUES ('FailAfterApply', 1058, 'INSTALLFOLDER', '[SystemFolder]cmd.exe /c exit 1')",
            "-q", "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('FailAfterApply', 4003)")
    return out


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
    link, one reached through a link, or one that others may change, ends it under /S with status 2 and a line in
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
    for folder, message in [(r"C:\KorrinHolds", r"holds a link or another reparse point: C:\KorrinHolds\en-US"),
                            (r"C:\KorrinVia\Korrin", "is reached through a link or another reparse point"),
                            (r"C:\KorrinOpen", r"C:\KorrinOpen may be changed by Everyone (S-1-1-0)")]:
        code = at.install("/D=" + folder)
        logs = [path for name in (["Temp"], ["AppData", "Local", "Temp"])
                for path in glob.glob(os.path.join(at.users, "*", *name, "korrin-client-setup.log"))]
        last = (read(logs[0]).splitlines() or [""])[-1] if logs else ""
        check(code == 2 and message in last and at.registered()[0] != 0 and not os.listdir(elsewhere)
              and sorted(os.listdir(os.path.join(drive, "KorrinHolds"))) == ["en-US"]
              and not os.listdir(os.path.join(drive, "KorrinOpen")),
              f"setup /S /D={folder} ends with status 2 ({code}), logs why and writes nothing: {last!r}")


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
