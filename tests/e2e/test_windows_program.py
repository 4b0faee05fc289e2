"""The Windows program as it ships: its image (a 32-bit GUI executable, hardened, importing only
Windows' DLLs, with its manifest, icon and version resource), the zip and its notices, the
stack protector in every part, its own origin policy under wine, the relinking kit."""
import bisect
import json
import os
import re
import shutil
import subprocess
import tempfile
from xml.etree import ElementTree

import pytest

from harness import (Bridge, CLIENT, HERE, Printer, STAMP, WORK, check, http, project_version, read, run, wine_prefix,
                     wine_run)
from windows_installers import POLICY_TEMPLATE, check_version_info, origin_statuses, same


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


POLICY_DEFINITIONS = "{http://schemas.microsoft.com/GroupPolicy/2006/07/PolicyDefinitions}"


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
