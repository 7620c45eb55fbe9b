"""The installed distribution's metadata, as the package index shows it: what
pyproject.toml declares reaches METADATA unchanged, with the licence as an SPDX
expression and its file, and the index's page (docs/pypi.md) runs as shown."""

import doctest
import importlib.metadata
import pathlib
import re
import sys
import sysconfig
import tomllib

import pytest

import spatium

ROOT = pathlib.Path(__file__).resolve().parents[1]
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]

installed = pytest.mark.skipif(
    pathlib.Path(spatium.__file__).parent != pathlib.Path(sysconfig.get_paths()["platlib"]),
    reason=f"spatium is imported from {spatium.__file__}, a build tree, not an installed distribution",
)


@pytest.fixture(scope="module")
def metadata():
    return importlib.metadata.metadata(PROJECT["name"])


@installed
@pytest.mark.parametrize(("field", "expected"), [
    ("Name", PROJECT["name"]),
    ("Version", PROJECT["version"]),
    ("Summary", PROJECT["description"]),
    ("Requires-Python", PROJECT["requires-python"]),
    ("License-Expression", PROJECT["license"]),
    ("Description-Content-Type", "text/markdown"),
    ("Keywords", ",".join(PROJECT["keywords"])),
])
def test_metadata_field(metadata, field, expected):
    assert metadata[field] == expected


@installed
@pytest.mark.parametrize(("field", "expected"), [
    ("Classifier", PROJECT["classifiers"]),
    ("License-File", PROJECT["license-files"]),
    # No invented home: the project has no public URL.
    ("Project-URL", None),
    ("Home-page", None),
])
def test_metadata_lists(metadata, field, expected):
    assert metadata.get_all(field) == expected


# What the index's filters and the installers read, whatever else the list holds.
@installed
@pytest.mark.parametrize("classifier", [
    "Programming Language :: Python :: 3.14",
    "Programming Language :: Python :: Free Threading :: 3 - Stable",
    "Programming Language :: C++",
    "Operating System :: POSIX :: Linux",
    "Typing :: Typed",
    "Topic :: Scientific/Engineering :: Mathematics",
])
def test_classifier_declared(metadata, classifier):
    assert classifier in metadata.get_all("Classifier")


@installed
def test_no_licence_classifier_beside_the_expression(metadata):
    # PEP 639: with License-Expression, "License ::" classifiers are refused.
    assert [c for c in metadata.get_all("Classifier") if c.startswith("License ::")] == []


@installed
def test_licence_file_installed():
    dist = importlib.metadata.distribution(PROJECT["name"])
    text = dist.read_text("licenses/LICENSE")
    assert text == (ROOT / "LICENSE").read_text(encoding="utf-8")
    assert text.startswith("MIT License\n\nCopyright (c) 2026 the spatium developers\n")


@installed
def test_long_description_is_the_index_page(metadata):
    assert metadata.json["description"].strip() == (ROOT / "docs/pypi.md").read_text(encoding="utf-8").strip()


@pytest.mark.no_leak_check  # doctest's own globals and output capture
def test_index_page_examples_run_as_shown():
    result = doctest.testfile(str(ROOT / "docs/pypi.md"), module_relative=False, optionflags=doctest.REPORT_NDIFF)
    assert result.attempted > 0 and result.failed == 0


@installed
def test_import_name_comes_from_the_distribution():
    # The distribution's name is not the module's: the import must still map to it.
    assert importlib.metadata.packages_distributions()["spatium"] == [PROJECT["name"]]


@pytest.mark.parametrize("page", ["README.md", "docs/pypi.md"])
def test_install_commands_name_the_distribution(page):
    # check-wheel runs these; here, each names this distribution and no other.
    commands = re.findall(r"^(?:\S*/)?pip install (.+)$", (ROOT / page).read_text(encoding="utf-8"), re.MULTILINE)
    named = [c.split()[-1] for c in commands if c.split()[-1] != "."]  # not the source builds
    assert named and set(named) == {PROJECT["name"]}


def sh_blocks(text):
    """Each ```sh block of a page, with the line before it."""
    return re.findall(r"^([^\n]*)\n```sh\n(.*?)^```$", text, re.MULTILINE | re.DOTALL)


INSTALLS = re.compile(r"\bpip install\b|^\./configure\b|\bmake install\b", re.MULTILINE)
RUN_MARK = re.compile(r"<!-- make [\w-]+ runs this block as written")


def run_as_written(page):
    """The blocks of a page that a target runs as written: those a comment
    right before names it for, and the one-line `pip install` commands of the
    wheel that check-wheel reads from README.md and docs/pypi.md (not the
    source builds, which end in " .")."""
    blocks = []
    for before, block in sh_blocks((ROOT / page).read_text(encoding="utf-8")):
        lines = block.splitlines()
        if RUN_MARK.match(before) or (len(lines) == 1 and lines[0].startswith("pip install ")
                                      and not lines[0].endswith(" .")):
            blocks.append(block)
    return blocks


@pytest.mark.parametrize("page", ["README.md", "docs/pypi.md"])
def test_every_install_block_is_run_as_written(page):
    text = (ROOT / page).read_text(encoding="utf-8")
    installs = [block for _, block in sh_blocks(text) if INSTALLS.search(block)]
    assert installs and all(block in run_as_written(page) for block in installs), installs


def test_the_sites_install_blocks_are_the_readmes_that_are_run():
    # The site repeats the README's commands; each must be one that a target runs.
    run = run_as_written("README.md")
    for page in sorted((ROOT / "docs" / "site").glob("*.md")):
        for _, block in sh_blocks(page.read_text(encoding="utf-8")):
            if INSTALLS.search(block):
                assert block in run, (page.name, block)


def test_run_as_written_tells_a_marked_block_from_an_unmarked_one(tmp_path, monkeypatch):
    page = tmp_path / "page.md"
    page.write_text("<!-- make check-source runs this block as written -->\n```sh\n./configure && make install\n```\n"
                    "Text.\n```sh\npip install .\n```\n\n```sh\npip install spatium-geom\n```\n", encoding="utf-8")
    monkeypatch.setattr(sys.modules[__name__], "ROOT", tmp_path)
    assert run_as_written("page.md") == ["./configure && make install\n", "pip install spatium-geom\n"]
