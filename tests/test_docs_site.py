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
    Rotation = pytest.importorskip("scipy.spatial.transform", exc_type=ImportError).Rotation
    r = Rotation.from_rotvec(rotvec)
    x, y, z, w = r.as_quat()
    q = Quat(w, -x, -y, -z)
    for p in POINTS:
        assert tuple(q.rotate(Vec3d(*p))) == pytest.approx(tuple(r.apply(p)), abs=1e-12)
    back = Rotation.from_quat([-q.i, -q.j, -q.k, q.w])
    assert back.approx_equal(r, atol=1e-12)


def test_scipy_quaternion_as_the_page_writes_it():
    Rotation = pytest.importorskip("scipy.spatial.transform", exc_type=ImportError).Rotation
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


# The ROS recipe, as the conventions page's table writes it. ROS is not
# installed here: a geometry_msgs/Quaternion is stood in for by a class with
# the message's four fields, x, y, z and w (scalar last), which is all the
# recipe reads or writes. What such a message means is ROS's convention, a
# rotation by v -> q v conj(q) with q = (w; x, y, z): for a turn by theta
# about a unit axis, (x, y, z) = sin(theta / 2) axis and w = cos(theta / 2);
# the turn itself is Rodrigues' formula, written out here.
class RosQuaternion:
    """Stand-in for geometry_msgs/Quaternion: four doubles, the identity by
    default."""
    __slots__ = ("x", "y", "z", "w")

    def __init__(self, x=0.0, y=0.0, z=0.0, w=1.0):
        self.x, self.y, self.z, self.w = x, y, z, w


def ros_message(rotvec):
    angle = math.hypot(*rotvec)
    axis = [c / angle for c in rotvec]
    s = math.sin(angle / 2)
    return RosQuaternion(axis[0] * s, axis[1] * s, axis[2] * s, math.cos(angle / 2)), axis, angle


def rodrigues(axis, angle, p):
    cross = (axis[1] * p[2] - axis[2] * p[1], axis[2] * p[0] - axis[0] * p[2], axis[0] * p[1] - axis[1] * p[0])
    dot = sum(a * b for a, b in zip(axis, p))
    c, s = math.cos(angle), math.sin(angle)
    return tuple(p[i] * c + cross[i] * s + axis[i] * dot * (1 - c) for i in range(3))


def ros_recipe():
    """The two code cells of the conventions table's ROS row."""
    text = (ROOT / "docs" / "site" / "conventions.md").read_text(encoding="utf-8")
    (row,) = [line for line in text.splitlines() if line.startswith("| ROS")]
    cells = [c.strip() for c in row.strip("|").split("|")]
    return cells[1].strip("`"), cells[2].strip("`")


@pytest.mark.parametrize("rotvec", ROTATIONS)
def test_ros_recipe(rotvec):
    to_spatium, back = ros_recipe()
    msg, axis, angle = ros_message(rotvec)
    q = eval(to_spatium, {"Quat": Quat, "msg": msg})
    for p in POINTS:
        assert tuple(q.rotate(Vec3d(*p))) == pytest.approx(rodrigues(axis, angle, p), abs=1e-12)
    fields = {"q": q}
    exec(back, fields)
    out = RosQuaternion(fields["x"], fields["y"], fields["z"], fields["w"])
    assert (out.x, out.y, out.z, out.w) == (msg.x, msg.y, msg.z, msg.w)


def test_ros_stand_in_turns_as_ros_does():
    # The stand-in's reference against a case known by heart: +90 degrees
    # about z takes x to y, and its message is (0, 0, sin 45°, cos 45°).
    msg, axis, angle = ros_message((0.0, 0.0, math.pi / 2))
    assert (msg.x, msg.y) == (0.0, 0.0) and msg.z == pytest.approx(math.sqrt(0.5)) == msg.w
    assert rodrigues(axis, angle, (1.0, 0.0, 0.0)) == pytest.approx((0.0, 1.0, 0.0), abs=1e-15)
