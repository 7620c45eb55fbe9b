"""The documentation site's pages (docs/site, built by make docs): every
example on them runs as shown, and the conversion recipes give the peers'
rotations."""

import doctest
import math
import pathlib

import pytest

from spatium import Quat, Vec3d

ROOT = pathlib.Path(__file__).resolve().parents[1]
PAGES = sorted((ROOT / "docs" / "site").glob("*.md"))


@pytest.mark.no_leak_check  # doctest's own globals and output capture
@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_page_examples_run_as_shown(page):
    result = doctest.testfile(str(page), module_relative=False, optionflags=doctest.REPORT_NDIFF)
    assert result.failed == 0


def test_every_page_with_code_has_examples():
    # A page whose examples are not in doctest form would run nothing here.
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        if "```pycon" in text:
            assert doctest.DocTestParser().get_examples(text), page.name


# The conventions page's recipes against the peers themselves, where they are
# installed (make bench installs both): each recipe gives the peer's rotation,
# and back.
ROTATIONS = [(0.0, 0.0, math.pi / 2), (1.0, 0.0, 0.0), (0.3, -1.2, 2.0), (-2.5, 0.4, 0.1)]
POINTS = [(1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (1.5, -2.0, 0.25)]


@pytest.mark.parametrize("rotvec", ROTATIONS)
def test_scipy_recipe(rotvec):
    Rotation = pytest.importorskip("scipy.spatial.transform").Rotation
    r = Rotation.from_rotvec(rotvec)
    x, y, z, w = r.as_quat()
    q = Quat(w, -x, -y, -z)
    for p in POINTS:
        assert tuple(q.rotate(Vec3d(*p))) == pytest.approx(tuple(r.apply(p)), abs=1e-12)
    back = Rotation.from_quat([-q.i, -q.j, -q.k, q.w])
    assert back.approx_equal(r, atol=1e-12)


def test_scipy_quaternion_as_the_page_writes_it():
    Rotation = pytest.importorskip("scipy.spatial.transform").Rotation
    assert tuple(Rotation.from_rotvec([0, 0, math.pi / 2]).as_quat()) == pytest.approx(
        (0.0, 0.0, 0.7071067811865475, 0.7071067811865476), abs=1e-15)


@pytest.mark.parametrize("rotvec", ROTATIONS)
def test_pyglm_recipe(rotvec):
    glm = pytest.importorskip("glm")
    axis = glm.dvec3(*rotvec)
    d = glm.angleAxis(glm.length(axis), glm.normalize(axis))
    q = Quat(d.w, -d.x, -d.y, -d.z)
    for p in POINTS:
        assert tuple(q.rotate(Vec3d(*p))) == pytest.approx(tuple(d * glm.dvec3(*p)), abs=1e-12)
    back = glm.dquat(q.w, -q.i, -q.j, -q.k)
    assert (back.w, back.x, back.y, back.z) == (d.w, d.x, d.y, d.z)
