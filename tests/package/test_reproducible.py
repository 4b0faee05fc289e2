"""The same commit built a second time in another folder, only what ships, gives byte for byte
the same files as the first build: the unsigned Windows program, its setup, zip and relinking
kit, and the Debian package. Each output folder's SHA256SUMS must check, too."""
import os
import shutil
import subprocess
import tempfile

import pytest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


@pytest.fixture(scope="module")
def second(first):
    """The checkout's files (committed or not), with new file times as a fresh checkout has, built
    elsewhere at the same date."""
    folder = tempfile.mkdtemp(prefix="korrin-second-build-")
    epoch = os.environ.get("SOURCE_DATE_EPOCH") or subprocess.run(
        ["git", "-C", ROOT, "log", "-1", "--format=%ct"], capture_output=True, text=True, check=True).stdout.strip()
    # Compiled again for real: objects from the compiler cache would only be compared with themselves.
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch, CCACHE_DISABLE="1")
    files = subprocess.run(["git", "-C", ROOT, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           capture_output=True, check=True).stdout
    tar = subprocess.run(["tar", "--null", "-T", "-", "-cf", "-"], cwd=ROOT, input=files, capture_output=True,
                         check=True).stdout
    subprocess.run(["tar", "--touch", "-xf", "-", "-C", folder], input=tar, check=True)
    for script in ("scripts/build-windows", "scripts/package-deb"):
        built = subprocess.run([script, "--anchor", first["anchor"]], cwd=folder, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if built.returncode != 0:
            shutil.rmtree(folder, ignore_errors=True)
            pytest.fail(f"the second build failed in {script}:\n" + "\n".join(built.stdout.splitlines()[-40:]))
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def same(a, b):
    return subprocess.run(["cmp", a, b]).returncode == 0


def test_the_same_files(first, second):
    with open(os.path.join(first["windows"], "SHA256SUMS")) as f:
        names = [line.split()[1].lstrip("*") for line in f if line.strip()]
    differ = [name for name in names if not same(os.path.join(first["windows"], name),
                                                 os.path.join(second, "build-windows", name))]
    deb = os.path.basename(first["deb"])
    if not same(first["deb"], os.path.join(second, "build", deb)):
        differ.append(deb)
    assert not differ, f"not byte for byte the same in the second build: {differ} (of {names + [deb]})"


def test_the_checksums_check(first, second):
    folders = [first["windows"], os.path.join(second, "build-windows"), os.path.dirname(first["deb"]),
               os.path.join(second, "build")]
    failing = [folder for folder in folders
               if subprocess.run(["sha256sum", "--quiet", "-c", "SHA256SUMS"], cwd=folder).returncode != 0]
    assert not failing, f"sha256sum -c SHA256SUMS fails in {failing}"
