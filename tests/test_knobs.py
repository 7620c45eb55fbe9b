"""The README's table of environment variables against the code that reads
them: every SPATIUM_* name the Makefile, the tools, CI, the tests and the
benchmarks mention is a row of it, unless the build defines it (a CMake
option or cache variable, a C++ macro); every row is read somewhere; and each
default place the table, or any other text, gives is one tools/places sets."""

import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
if not all((ROOT / name).exists() for name in ("Makefile", "README.md", "CMakeLists.txt", "geomcore")):
    # A copy of the suite beside an installed wheel, without the checkout.
    pytest.skip("not run from a checkout of the project", allow_module_level=True)
NAME = re.compile(r"\bSPATIUM_[A-Z0-9_]*[A-Z0-9]\b")


def text_files(*places):
    for place in places:
        path = ROOT / place
        for f in sorted(path.rglob("*") if path.is_dir() else [path]):
            if f.is_file() and "__pycache__" not in f.parts and f != pathlib.Path(__file__).resolve():
                try:
                    yield f, f.read_text(encoding="utf-8")
                except UnicodeDecodeError:
                    continue  # plots, binaries


# Where the tools and the suite are, and where the module and the build are.
TOOLS = ("Makefile", "tools", ".ci", "tests", "benchmarks")
SOURCES = ("geomcore", "spatium")


def table_rows(readme):
    """{name: (read by, what it does, default)} of the table under the
    README's "Environment variables" heading."""
    section = readme.split("### Environment variables", 1)[1].split("\n#", 1)[0]
    rows = {}
    for line in section.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| `SPATIUM_"):
            name = cells[0].strip("`")
            assert name not in rows, f"{name}: two rows"
            rows[name] = tuple(cells[1:])
    return rows


def build_names():
    """The SPATIUM_* names the build itself defines: CMake options, cache
    variables and check results, and C++ macros."""
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    names = set(re.findall(r"\boption\((SPATIUM_\w+)", cmake))
    names |= set(re.findall(r"\bset\((SPATIUM_\w+)[^)]*\bCACHE\b", cmake))
    names |= set(re.findall(r"\bcheck_\w+\([^)]*\b(SPATIUM_\w+)\)", cmake))
    for _, text in text_files(*SOURCES):
        names |= set(re.findall(r"#\s*define\s+(SPATIUM_\w+)", text))
    names |= set(re.findall(r"\bSPATIUM_\w+", " ".join(re.findall(r"target_compile_definitions\([^)]*\)", cmake))))
    return names


def reads(name, text):
    """Whether `text` reads the environment variable `name` (or sets it for a
    command it runs): a shell or make expansion, an assignment in a command's
    environment, or a lookup by its name in Python or C++."""
    n = re.escape(name)
    return re.search(rf"\$\{{?{n}\b|\$\({n}\)|(?<![-.\w]){n}=(?!ON\b|OFF\b)|getenv\(\"{n}\"\)|[\"']{n}[\"']", text)


README = (ROOT / "README.md").read_text(encoding="utf-8")
ROWS = table_rows(README)


def test_every_name_the_tools_use_is_in_the_table():
    known = set(ROWS) | build_names()
    unknown = {}
    for f, text in [*text_files(*TOOLS), (ROOT / "README.md", README), *text_files("docs")]:
        for name in set(NAME.findall(text)) - known:
            unknown.setdefault(name, []).append(str(f.relative_to(ROOT)))
    assert not unknown, f"SPATIUM_* names in no row of the README's table: {unknown}"


@pytest.mark.parametrize("name", sorted(ROWS))
def test_every_row_is_read(name):
    readers = [str(f.relative_to(ROOT)) for f, text in text_files(*TOOLS, *SOURCES) if reads(name, text)]
    assert readers, f"{name} has a row in the README's table, but nothing reads it"


PLACES = dict(re.findall(r'^: "\$\{(SPATIUM_\w+):=([^}]*)\}"$', (ROOT / "tools" / "places").read_text(), re.M))


def test_the_table_gives_the_default_places():
    assert PLACES, "tools/places sets no default"
    wrong = {name: ROWS.get(name, ("", "", "no row"))[2] for name, place in PLACES.items()
             if ROWS.get(name, ("", "", ""))[2] != f"`{place}`"}
    assert not wrong, f"tools/places sets {PLACES}; the table says {wrong}"
    elsewhere = {name: row[2] for name, row in ROWS.items() if "/var/cache/" in row[2] and name not in PLACES}
    assert not elsewhere, f"default places that tools/places does not set: {elsewhere}"


def test_every_place_named_is_a_default_place():
    # What the README and the comments say about where things are, too.
    defaults = set(PLACES.values())
    strays = {}
    for f, text in [*text_files(*TOOLS), (ROOT / "README.md", README), *text_files("docs")]:
        for place in re.findall(r"/var/cache/spatium/[\w./-]*\w", text):
            if not any(place == d or place.startswith(d + "/") for d in defaults):
                strays.setdefault(place, []).append(str(f.relative_to(ROOT)))
    assert not strays, f"places under /var/cache/spatium that tools/places does not set: {strays}"


@pytest.mark.parametrize("text, name, read", [
    ('root=${SPATIUM_ROOT:-x}', "SPATIUM_ROOT", True),
    ('root=$SPATIUM_ROOT_SUITE', "SPATIUM_ROOT", False),
    ('env SPATIUM_FT_PYTHON="$python" cmd', "SPATIUM_FT_PYTHON", True),
    ('os.environ.get("SPATIUM_SANITIZED")', "SPATIUM_SANITIZED", True),
    ('BACKEND := $(or $(SPATIUM_BACKEND_WHEELS),x)', "SPATIUM_BACKEND_WHEELS", True),
    ('-DSPATIUM_BUILD_TESTS=ON', "SPATIUM_BUILD_TESTS", False),
    ('cmake.define.SPATIUM_BUILD_TESTS=ON', "SPATIUM_BUILD_TESTS", False),
    ('# SPATIUM_ZIG_CACHE chooses the place', "SPATIUM_ZIG_CACHE", False),
])
def test_what_counts_as_a_read(text, name, read):
    assert bool(reads(name, text)) == read
