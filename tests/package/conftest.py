"""The reproducible build's check: what the first build made, and the anchor both ship.

usage: python3 -m pytest tests/package --anchor ANCHOR --first-windows FOLDER --first-deb DEB
  FOLDER: the first build's unsigned build-windows files with their SHA256SUMS;
  DEB: its Debian package, with SHA256SUMS beside it
"""
import os

import pytest


def pytest_addoption(parser):
    group = parser.getgroup("korrin", "the first build")
    group.addoption("--anchor", help="the trust anchor that both builds ship")
    group.addoption("--first-windows", help="the first build's unsigned Windows files and SHA256SUMS")
    group.addoption("--first-deb", help="the first build's Debian package, SHA256SUMS beside it")


@pytest.fixture(scope="session")
def first(pytestconfig):
    option = pytestconfig.option
    if not (option.anchor and option.first_windows and option.first_deb):
        raise pytest.UsageError("give --anchor, --first-windows and --first-deb")
    return {name: os.path.abspath(value) for name, value in
            (("anchor", option.anchor), ("windows", option.first_windows), ("deb", option.first_deb))}
