"""The installed type stubs as a type checker reads them: mypy --strict
accepts the typed program tests/typed/valid.py, which also runs, and rejects
each of the wrong uses below where it is wrong, as the module does where the
use fails at run time. The stubs carry the members' descriptions."""

import ast
import os
import re
import runpy
import subprocess
import sys
import textwrap

import pytest

import spatium

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
VALID = os.path.join(ROOT, "tests", "typed", "valid.py")
STUB = os.path.join(os.path.dirname(spatium.__file__), "spatium-stubs", "__init__.pyi")
sys.path.insert(0, os.path.join(ROOT, "tools"))
import api  # noqa: E402

# (case, program, line of the error, mypy's error code, what running it raises
# or None where it runs: a wrong annotation is no run-time error).
WRONG = [
    ("submodule-from-import", "from spatium.geometry import Plane\n", 1, "import-not-found", ModuleNotFoundError),
    ("submodule-import", "import spatium.geometry\n", 1, "import-not-found", ModuleNotFoundError),
    ("vector-has-no-length", "import spatium\nlen(spatium.Vec3d(1, 2, 3))\n", 2, "arg-type", TypeError),
    ("vector-items-are-floats", "import spatium\nbytes(spatium.Vec3d(1, 2, 3))\n", 2, "arg-type", TypeError),
    ("vector-exports-no-buffer", "import spatium\nmemoryview(spatium.Vec3d(1, 2, 3))\n", 2, "arg-type", TypeError),
    ("vector-item-type", "import spatium\nx: str\nx, y, z = spatium.Vec3d(1, 2, 3)\n", 3, "assignment", None),
    ("list-is-no-iterator", "import spatium\nnext(spatium.VecList.empty())\n", 2, "call-overload", TypeError),
    ("list-is-no-sequence", "import spatium\nspatium.VecList.empty().index(spatium.Vec3d.zero())\n", 2,
     "attr-defined", AttributeError),
    ("list-of-floats", "import spatium\nspatium.VecList([1.0])\n", 2, "list-item", TypeError),
    ("list-item-type", "import spatium\nfor p in spatium.VecList.empty():\n    p.is_unit(1)\n", 3,
     "call-arg", None),
    ("geometry-class-is-not-another", "import spatium\n"
     "p: spatium.geometry.Plane = spatium.geometry.Circle.none()\n", 2, "assignment", None),
    ("geometry-member-unknown", "from spatium import geometry\ngeometry.Sphere\n", 2, "attr-defined",
     AttributeError),
]

ERROR = re.compile(r"^(?P<path>[^:\n]+):(?P<line>\d+): error: (?P<message>.*?)  \[(?P<code>[a-z-]+)\]$")


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory):
    """{file name: [(line, code, message)]} of one mypy --strict run over the
    valid program and one file per wrong use."""
    pytest.importorskip("mypy")
    work = tmp_path_factory.mktemp("typed")
    files = [VALID]
    for case, program, *_ in WRONG:
        path = work / f"wrong_{case.replace('-', '_')}.py"
        path.write_text(program)
        files.append(str(path))
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--show-error-codes",
         "--cache-dir", str(work / "cache"), *files],
        capture_output=True, text=True, cwd=work, timeout=300)
    assert proc.returncode in (0, 1), proc.stdout + proc.stderr
    errors = {os.path.basename(f): [] for f in files}
    for line in proc.stdout.splitlines():
        m = ERROR.match(line)
        if m:
            errors[os.path.basename(m["path"])].append((int(m["line"]), m["code"], m["message"]))
        else:
            assert ": note: " in line, line
    return errors


@pytest.mark.no_leak_check  # a subprocess and files
def test_valid_program_type_checks_and_runs(mypy_errors):
    assert mypy_errors["valid.py"] == []
    runpy.run_path(VALID, run_name="valid")


@pytest.mark.no_leak_check  # a subprocess and files
@pytest.mark.parametrize("case, program, line, code, raises", WRONG, ids=[row[0] for row in WRONG])
def test_wrong_use_is_rejected(mypy_errors, case, program, line, code, raises):
    found = mypy_errors[f"wrong_{case.replace('-', '_')}.py"]
    assert [(n, c) for n, c, _ in found] == [(line, code)], found
    if raises is not None:
        with pytest.raises(raises):
            exec(compile(program, case, "exec"), {})


def stub_definitions():
    """(key, node, in_namespace) for each class and function of the installed
    stub: classes by name, their members as Class.member, a submodule's
    functions as module.name (declared in its namespace class, which is not
    itself one of them: in_namespace)."""
    with open(STUB, encoding="utf-8") as f:
        tree = ast.parse(f.read())

    def visit(body, owner, namespace):
        for node in body:
            if isinstance(node, ast.ClassDef):
                if any(isinstance(n, ast.ClassDef) for n in node.body):  # a submodule's namespace
                    yield from visit(node.body, None, node.name)
                else:
                    yield node.name, node, False
                    yield from visit(node.body, node.name, None)
            elif isinstance(node, ast.FunctionDef):
                yield f"{owner or namespace}.{node.name}", node, owner is None

    yield from visit(tree.body, None, None)


def stub_docstrings():
    """{description key: docstring} of the installed stub (stub_definitions'
    keys); a property's setter has none."""
    found = {}
    for key, node, _ in stub_definitions():
        if isinstance(node, ast.FunctionDef) and any(
                isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list):
            assert ast.get_docstring(node) is None, key
        else:
            found[key] = ast.get_docstring(node)
    return found


@pytest.mark.no_leak_check  # files
def test_stubs_carry_each_description_as_its_docstring():
    descriptions = api.read_descriptions(os.path.join(ROOT, "docs", "descriptions.txt"))
    docstrings = stub_docstrings()
    assert {key: " ".join((docstrings.get(key) or "").split()) for key in descriptions} == descriptions
    # What the stubs declare beyond the records is described too.
    assert all(docstrings[key] for key in ("Vec3d.__iter__", "VecList.__buffer__", "VecList.__release_buffer__"))


def stub_signatures():
    """{key: signature lines} of the installed stub, decorators included, as
    the reference writes them (stub_definitions' keys), without the stub's
    qualifiers (builtins., the submodule's namespace) and without the
    @staticmethod that declares a submodule's function in its namespace
    class."""
    found = {}
    for key, node, in_namespace in stub_definitions():
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = [f"@{ast.unparse(d)}" for d in node.decorator_list]
        if in_namespace:
            decorators.remove("@staticmethod")
        lines = [*decorators, f"def {node.name}({ast.unparse(node.args)}) -> {ast.unparse(node.returns)}"]
        found.setdefault(key, []).extend(lines)
    return {key: [re.sub(r"\b(builtins|geometry)\.", "", line) for line in lines] for key, lines in found.items()}


def reference_signatures():
    """{key: signature lines} of docs/api.md's code blocks."""
    with open(os.path.join(ROOT, "docs", "api.md"), encoding="utf-8") as f:
        text = f.read()
    found = {}
    owner = None
    for heading, block in re.findall(r"^(?:#+ `([^`]+)`$|```python\n(.*?)\n```$)", text, re.MULTILINE | re.DOTALL):
        if heading:
            owner = heading.removeprefix("spatium.")
            continue
        lines = block.splitlines()
        (name,) = {re.match(r"def (\w+)\(", line)[1] for line in lines if line.startswith("def ")}
        found[f"{owner}.{name}"] = lines
    return found


@pytest.mark.no_leak_check  # files
def test_reference_and_stubs_give_the_same_signatures():
    reference = reference_signatures()
    stubs = stub_signatures()
    assert len(reference) > 100
    # Every member the reference shows, as the stubs declare it; the stubs'
    # members beyond the records (a Vec3d's __iter__, the buffer slots) are
    # not in the reference.
    assert {key: stubs.get(key) for key in reference} == reference
