"""The two lists of the build's and the suite's tools, Debian's
(tools/packages.txt, the sid root) and pip's (tools/requirements-host.txt, a
host with its own Python 3.14), name the same tools, and pip's floors are the
build's own: the backend's of pyproject.toml, CMakeLists.txt's CMake. Where
the suite runs on Debian's packages, those meet the floors too."""

import importlib.metadata
import pathlib
import re
import shutil
import subprocess
import tomllib

import pytest
from packaging.requirements import Requirement
from packaging.version import Version

ROOT = pathlib.Path(__file__).resolve().parents[1]
if not all((ROOT / name).exists() for name in ("CMakeLists.txt",)):
    # A copy of the suite beside an installed wheel, without the checkout.
    pytest.skip("not run from a checkout of the project", allow_module_level=True)
# The interpreter's own parts, which a host's Python 3.14 has without pip.
INTERPRETER = {"python3-dev", "python3-venv"}


def lines(name):
    text = (ROOT / "tools" / name).read_text(encoding="utf-8")
    return [line.strip() for line in text.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def host_requirements():
    """{Debian package: the requirement that stands for it}."""
    out = {}
    for line in lines("requirements-host.txt"):
        requirement, sep, packages = line.partition("#")
        assert sep, f"requirements-host.txt: {line!r} names no Debian package it stands for"
        for package in packages.split():
            assert package not in out, f"{package}: stood for twice"
            out[package] = Requirement(requirement.strip())
    return out


HOST = host_requirements()
DEBIAN = set(lines("packages.txt"))


def test_both_lists_name_the_same_tools():
    assert set(HOST) <= DEBIAN, f"requirements-host.txt stands for packages not in packages.txt: {set(HOST) - DEBIAN}"
    python = {p for p in DEBIAN if p.startswith("python3-")} - INTERPRETER
    assert python <= set(HOST), f"Python packages of packages.txt with no pip requirement: {python - set(HOST)}"


def floor(requirement):
    (least,) = [s for s in requirement.specifier if s.operator == ">="] or [None]
    return None if least is None else Version(least.version)


def build_floors():
    """{distribution: the floor the build itself states}."""
    pyproject = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
    floors = {r.name: floor(r) for r in map(Requirement, pyproject["build-system"]["requires"])}
    cmake = re.search(r"cmake_minimum_required\(VERSION ([\d.]+)\)", (ROOT / "CMakeLists.txt").read_text())
    floors["cmake"] = Version(cmake.group(1))
    return floors


def test_the_floors_are_the_builds():
    stated = build_floors()
    host = {r.name: floor(r) for r in HOST.values() if floor(r) is not None}
    assert host == stated, f"requirements-host.txt's floors {host}, the build's {stated}"


def installed(name):
    if name == "cmake":
        cmake = shutil.which("cmake")
        if cmake is None:
            return None
        out = subprocess.run([cmake, "--version"], capture_output=True, text=True, check=True).stdout
        return Version(re.match(r"cmake version ([\d.]+)", out).group(1))
    try:
        return Version(importlib.metadata.version(name))
    except importlib.metadata.PackageNotFoundError:
        return None


@pytest.mark.parametrize("name, least", sorted(build_floors().items()))
def test_what_is_installed_meets_the_floors(name, least):
    version = installed(name)
    if version is None:
        pytest.skip(f"no {name} here (an installed wheel's environment)")
    assert version >= least, f"{name} {version} is older than the floor {least}"
