"""VecList and arrays: the read-only buffer export (memoryview, numpy, bytes)
and the construction from (n, 3) float64 and float32 buffers."""

import gc
import math
import struct
import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import noted
import reference as ref
from spatium import Quat, Vec3d, VecList
from values import from_bits

nan, inf = math.nan, math.inf

# Long enough for the pool (see test_vec_list_pool.py).
# Long enough for an import from an array and an extend to run on the pool.
LARGE = noted.pool_from("__new__", "extend")


# Components whose bits a copy must keep: NaNs of both signs with payloads
# (one signalling), signed zeros, infinities, the smallest subnormal.
SPECIAL = [0.0, -0.0, inf, -inf, nan, -nan, from_bits(0x7FF0000000000001), from_bits(0xFFF80000DEADBEEF),
           5e-324, -1.5, 1e308]


def packed(vectors):
    """The bytes a list of these vectors holds: x, y, z per element, native order."""
    return b"".join(struct.pack("=3d", v.x, v.y, v.z) for v in vectors)


def sample(n):
    return [Vec3d(SPECIAL[i % len(SPECIAL)], i + 0.25, -i / 7) for i in range(n)]


def rows_view(values, columns=3):
    """A 2-D float64 buffer without numpy: a memoryview cast to shape (n, columns)."""
    raw = struct.pack(f"={len(values)}d", *values)
    return memoryview(raw).cast("B").cast("d", [len(values) // columns, columns])


# ---- export --------------------------------------------------------------------------------


@pytest.mark.parametrize("n", [0, 1, 5, LARGE])
def test_view_shows_the_rows(n):
    vectors = sample(n)
    vl = VecList(vectors)
    view = memoryview(vl)
    assert (view.format, view.itemsize, view.ndim, view.shape, view.strides) == ("d", 8, 2, (n, 3), (24, 8))
    assert view.readonly and view.c_contiguous and view.contiguous
    assert view.f_contiguous == (n <= 1)
    assert view.nbytes == 24 * n
    assert view.tobytes() == bytes(vl) == packed(vectors)


def test_view_is_read_only():
    view = memoryview(VecList([Vec3d(1, 2, 3)]))
    with pytest.raises(TypeError, match="cannot modify read-only memory"):
        view[0, 0] = 5.0
    assert view.tolist() == [[1.0, 2.0, 3.0]]


def test_numpy_views_without_copying(numpy):
    vl = VecList(sample(100))
    a = numpy.asarray(vl)
    assert (a.dtype, a.shape, a.strides, a.flags.writeable) == (numpy.float64, (100, 3), (24, 8), False)
    assert a.tobytes() == bytes(vl)
    # Two views of an unchanged list show the same memory.
    assert numpy.asarray(vl).ctypes.data == a.ctypes.data
    assert numpy.frombuffer(vl).ctypes.data == a.ctypes.data
    assert numpy.frombuffer(vl).shape == (300,)
    with pytest.raises(ValueError):
        a.setflags(write=True)
    with pytest.raises(ValueError, match="read-only"):
        a[0, 0] = 1.0


try:
    import _testbuffer
except ImportError:  # an interpreter without its test modules
    _testbuffer = None

needs_testbuffer = pytest.mark.skipif(_testbuffer is None, reason="needs CPython's _testbuffer")
# _testbuffer's own caches keep growing for some dozens of calls, which the
# leak check would count; the same exports and imports through memoryview
# are checked.
_testbuffer_caches = pytest.mark.no_leak_check

# The requests CPython's buffer tests make of an exporter, each also with
# PyBUF_FORMAT and with PyBUF_WRITABLE.
if _testbuffer is not None:
    B = _testbuffer
    REQUESTS = [B.PyBUF_SIMPLE, B.PyBUF_ND, B.PyBUF_STRIDES, B.PyBUF_INDIRECT, B.PyBUF_C_CONTIGUOUS,
                B.PyBUF_F_CONTIGUOUS, B.PyBUF_ANY_CONTIGUOUS, B.PyBUF_FULL, B.PyBUF_FULL_RO, B.PyBUF_RECORDS,
                B.PyBUF_RECORDS_RO, B.PyBUF_STRIDED, B.PyBUF_STRIDED_RO, B.PyBUF_CONTIG, B.PyBUF_CONTIG_RO]
    FLAGS = sorted({r | extra for r in REQUESTS for extra in (0, B.PyBUF_FORMAT, B.PyBUF_WRITABLE)})
else:
    FLAGS = []


@needs_testbuffer
@_testbuffer_caches
@pytest.mark.parametrize("n", [0, 1, 4])
@pytest.mark.parametrize("flags", FLAGS)
def test_every_request_a_consumer_makes(flags, n):
    B = _testbuffer
    vectors = sample(n)
    vl = VecList(vectors)
    writable = flags & B.PyBUF_WRITABLE == B.PyBUF_WRITABLE
    fortran = flags & B.PyBUF_F_CONTIGUOUS == B.PyBUF_F_CONTIGUOUS
    if writable or (fortran and n > 1):
        with pytest.raises(BufferError, match="Object is not writable." if writable else "not Fortran contiguous"):
            B.ndarray(vl, getbuf=flags)
        return
    got = B.ndarray(vl, getbuf=flags)
    assert got.readonly and got.obj is vl
    assert got.tobytes() == packed(vectors)
    assert got.format == ("d" if flags & B.PyBUF_FORMAT else "")  # (no format: unsigned bytes)
    if flags & B.PyBUF_ND == B.PyBUF_ND:
        assert (got.ndim, got.shape, got.itemsize) == (2, (n, 3), 8)
        if flags & B.PyBUF_FORMAT:
            assert got.tolist() == [[v.x, v.y, v.z] for v in vectors]
    else:
        assert got.ndim == 1 and got.nbytes == 24 * n
    if flags & B.PyBUF_STRIDES == B.PyBUF_STRIDES:
        assert got.strides == (24, 8)
    assert got.suboffsets == ()


# Mutations of a list with views alive: each must succeed, change the list
# as it does without views, and leave every view as it was.
MUTATIONS = [
    ("append", lambda vl: vl.append(Vec3d(7, 8, 9))),
    ("append past the capacity", lambda vl: [vl.append(Vec3d(i, i, i)) for i in range(1000)]),
    ("extend", lambda vl: vl.extend(VecList(sample(3)))),
    ("extend by a large list", lambda vl: vl.extend(VecList(sample(LARGE)))),
    ("rotate", lambda vl: vl.rotate(Quat(0, 0, 0, 1))),
    ("rotate, then append", lambda vl: (vl.rotate(Quat(0, 1, 0, 0)), vl.append(Vec3d(1, 1, 1)))),
]


@pytest.mark.parametrize("n", [0, 3, LARGE])
@pytest.mark.parametrize("name, mutate", MUTATIONS, ids=[m[0] for m in MUTATIONS])
def test_views_are_snapshots(name, mutate, n):
    vectors = sample(n)
    vl = VecList(vectors)
    expected = packed(vectors)
    first = memoryview(vl)
    mutate(vl)
    second = memoryview(vl)  # a view of the changed list, taken after the first
    changed = bytes(vl)
    mutate(vl)
    assert first.tobytes() == expected
    assert second.tobytes() == changed
    # The list itself changed as the same mutation of a list without views.
    plain = VecList(vectors)
    mutate(plain)
    mutate(plain)
    assert bytes(plain) == bytes(vl)


@pytest.mark.parametrize("n", [0, 3, LARGE])
def test_views_outlive_the_list(n):
    vectors = sample(n)
    vl = VecList(vectors)
    views = [(memoryview(vl), vectors), (memoryview(vl)[1:], vectors[1:])]
    if n:  # (an empty view cannot be cast)
        views.append((memoryview(vl).cast("B"), vectors))
    vl.append(Vec3d(1, 2, 3))  # storage the views do not show
    del vl
    gc.collect()
    for view, shown in views:
        assert view.tobytes() == packed(shown)
        view.release()


def test_numpy_views_outlive_the_list(numpy):
    vl = VecList(sample(10))
    arrays = [numpy.asarray(vl), numpy.asarray(vl)[::2], numpy.frombuffer(vl)]
    expected = [a.copy() for a in arrays]
    vl.rotate(Quat(0, 0, 1, 0))
    del vl
    gc.collect()
    for a, e in zip(arrays, expected):
        assert a.tobytes() == e.tobytes()


def test_iterating_a_list_with_views():
    vl = VecList(sample(4))
    view = memoryview(vl)
    seen = []
    for v in vl:  # iteration has its own copy; appends during it succeed
        seen.append(v)
        if len(seen) < 3:
            vl.append(Vec3d(0, 0, 0))
    assert packed(seen) == view.tobytes()
    assert len(vl) == 6


# ---- import ----------------------------------------------------------------------------------


def assert_rows(vl, rows):
    """vl holds, bit for bit, the element-by-element construction from rows."""
    expected = [Vec3d(float(r[0]), float(r[1]), float(r[2])) for r in rows]
    assert len(vl) == len(expected)
    assert bytes(vl) == packed(expected)


def float_arrays(numpy):
    """(n, 3) floating arrays of every dtype, byte order, memory order and
    stride, with the special values among their components."""
    specials = st.sampled_from(SPECIAL)
    ordinary = st.floats(allow_nan=True, allow_infinity=True, width=64)

    @st.composite
    def build(draw):
        n = draw(st.integers(0, 12))
        dtype = numpy.dtype(draw(st.sampled_from(["f8", "f4"]))).newbyteorder(draw(st.sampled_from("<>")))
        extra_columns = draw(st.sampled_from([0, 3]))  # (n, 6) with the first three taken
        row_step = draw(st.sampled_from([1, 2, -1, -2]))
        values = draw(st.lists(st.one_of(specials, ordinary), min_size=abs(row_step) * n * (3 + extra_columns),
                               max_size=abs(row_step) * n * (3 + extra_columns)))
        with numpy.errstate(over="ignore", invalid="ignore"):
            base = numpy.array(values, dtype=numpy.float64).astype(dtype)
        base = base.reshape(abs(row_step) * n, 3 + extra_columns)
        if draw(st.booleans()):
            base = numpy.asfortranarray(base)
        array = base[::row_step, :3]
        if draw(st.booleans()):
            array.flags.writeable = False
        return array
    return build()


# (The numpy fixture is the module itself, the same for every example.)
@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_arrays_read_bit_for_bit(numpy, data):
    array = data.draw(float_arrays(numpy))
    assert_rows(VecList(array), array)


@pytest.mark.parametrize("dtype", ["<f8", ">f8", "<f4", ">f4"])
@pytest.mark.parametrize("layout", ["C", "F", "reversed rows", "columns of (n, 6)"])
def test_large_arrays_on_the_pool(numpy, dtype, layout):
    n = LARGE + 17
    rng = numpy.random.default_rng(5)
    whole = rng.normal(size=(n, 6)) * 1e3
    whole[::97, 1] = numpy.nan
    whole[::89, 2] = -0.0
    array = {"C": numpy.ascontiguousarray(whole[:, :3]), "F": numpy.asfortranarray(whole[:, :3]),
             "reversed rows": numpy.ascontiguousarray(whole[:, :3])[::-1],
             "columns of (n, 6)": whole[:, :3]}[layout].astype(dtype)
    expected = numpy.ascontiguousarray(array, dtype="=f8")  # numpy's own widening and byte swap
    assert bytes(VecList(array)) == expected.tobytes()


def test_float32_widens_exactly(numpy):
    values = numpy.array([[1.1, -0.0, numpy.inf], [3.4e38, 1e-45, numpy.nan]], dtype=numpy.float32)
    assert_rows(VecList(values), values)
    assert VecList(values)[0].x == float(numpy.float32(1.1)) != 1.1


def test_array_kinds_read_as_arrays(numpy):
    class Points(numpy.ndarray):
        pass

    base = numpy.arange(12.0).reshape(4, 3)
    broadcast = numpy.broadcast_to(numpy.array([1.5, -0.0, numpy.nan]), (7, 3))  # row stride 0
    for array in [base.view(Points), base.view(Points)[::-1], memoryview(base), memoryview(base)[::-1], broadcast]:
        assert bytes(VecList(array)) == numpy.ascontiguousarray(numpy.asarray(array)).tobytes()


def test_buffers_without_numpy():
    values = [1.0, -0.0, nan, 4.0, inf, 6.0]
    assert_rows(VecList(rows_view(values)), [values[:3], values[3:]])


@needs_testbuffer
@_testbuffer_caches
@pytest.mark.parametrize("format", ["<d", ">d", "!d", "=d", "@d", "d", "<f", ">f", "f"])
def test_formats_the_struct_module_names(format):
    values = [1.5, -0.0, nan, 4.0, -inf, 6.25]
    exporter = _testbuffer.ndarray(values, shape=[2, 3], format=format)
    assert_rows(VecList(exporter), [values[:3], values[3:]])


@needs_testbuffer
@_testbuffer_caches
def test_strided_exporter_without_numpy():
    # Every other row, read from the last one back.
    values = [float(i) for i in range(24)]
    exporter = _testbuffer.ndarray(values, shape=[8, 3], format="d")[::-2]
    assert_rows(VecList(exporter), [values[i * 3:i * 3 + 3] for i in (7, 5, 3, 1)])


@pytest.mark.parametrize("make, shape", [
    (lambda np: np.zeros(5), "(5,)"),
    (lambda np: np.zeros((2, 4)), "(2, 4)"),
    (lambda np: np.zeros((4, 3, 1)), "(4, 3, 1)"),
    (lambda np: np.zeros((3, 2)), "(3, 2)"),
    (lambda np: np.float64(1.5), "()"),
    (lambda np: np.zeros(1, dtype=np.float32), "(1,)"),
])
def test_wrong_shape(numpy, make, shape):
    with pytest.raises(TypeError) as raised:
        VecList(make(numpy))
    assert str(raised.value) == (f"argument 'list': an array of shape {shape} is not converted into a list of vectors, "
                                 "which needs shape (n, 3)")


@pytest.mark.parametrize("make", [
    lambda np: np.zeros(0),
    lambda np: np.zeros((0, 3)),
    lambda np: np.zeros((4, 0)),
    lambda np: np.zeros((0, 2, 5), dtype=np.float32),
])
def test_empty_floating_buffers_give_empty_lists(numpy, make):
    vl = VecList(make(numpy))
    assert len(vl) == 0 and bytes(vl) == b""


# Arguments that are not floating buffers take the sequence path: the same
# results as without buffers, and an item that is not a Vec3d fails with the
# message of the sequence path followed by what the buffer holds.
def taken(items, shape):
    return (f" (an array is read as float64 or float32 values of shape (n, 3); this one holds {items} values"
            f" of shape {shape})")


def object_array(np, items):
    array = np.empty(len(items), dtype=object)
    array[:] = items
    return array


@pytest.mark.parametrize("make, message", [
    (lambda np: np.zeros((2, 3), dtype=np.int64), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("int64", "(2, 3)")),
    (lambda np: np.zeros((2, 3), dtype=np.float16), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("float16", "(2, 3)")),
    (lambda np: np.zeros((4, 3), dtype=np.uint32), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("uint32", "(4, 3)")),
    (lambda np: np.zeros((2, 3), dtype=np.complex128), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("complex128", "(2, 3)")),
    (lambda np: np.zeros((2, 3), dtype=bool), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("bool", "(2, 3)")),
    (lambda np: np.zeros((2, 3), dtype=np.longdouble), "'ndarray' object is not an instance of 'Vec3d'"
     + taken("long double", "(2, 3)")),
    (lambda np: np.zeros((2,), dtype=[("x", "f8"), ("y", "f8"), ("z", "f8")]),
     "'void' object is not an instance of 'Vec3d'" + taken("format 'T{d:x:d:y:d:z:}'", "(2,)")),
    (lambda np: object_array(np, [Vec3d(1, 2, 3), 5]), "'int' object is not an instance of 'Vec3d'"
     + taken("object", "(2,)")),
    (lambda np: b"abc", "'int' object is not an instance of 'Vec3d'" + taken("uint8", "(3,)")),
    (lambda np: bytearray(b"\0" * 24), "'int' object is not an instance of 'Vec3d'" + taken("uint8", "(24,)")),
    (lambda np: memoryview(bytes(12)).cast("i"), "'int' object is not an instance of 'Vec3d'"
     + taken("int32", "(3,)")),
])
def test_other_buffers_take_the_sequence_path(numpy, make, message):
    with pytest.raises(TypeError) as raised:
        VecList(make(numpy))
    assert str(raised.value) == "argument 'list': " + message


@pytest.mark.parametrize("make", [
    lambda np: np.zeros((0, 3), dtype=np.int64),
    lambda np: np.zeros(0, dtype=np.float16),
    lambda np: b"",
])
def test_empty_other_buffers_give_empty_lists(numpy, make):
    assert len(VecList(make(numpy))) == 0


# A list as large as no machine holds, from an array that costs nothing (all
# its rows are one): the MemoryError says how much it asked for.
@pytest.mark.parametrize("rows, dtype", [
    (2**55, "float64"),  # within what an array may hold; the allocation fails
    (2**59, "float32"),  # more elements than an array of Vec3d may hold
])
def test_an_impossible_size_says_its_bytes(numpy, rows, dtype):
    array = numpy.broadcast_to(numpy.zeros(3, dtype=dtype), (rows, 3))
    with pytest.raises(MemoryError) as raised:
        VecList(array)
    assert str(raised.value) == f"cannot allocate {rows * 24} bytes ({rows} elements of 24 bytes)"


def test_object_arrays_of_vectors(numpy):
    vectors = sample(5)
    array = numpy.empty(5, dtype=object)
    array[:] = vectors
    assert bytes(VecList(array)) == packed(vectors)


def test_a_list_argument_is_copied(numpy):
    vl = VecList(sample(50))
    copy = VecList(vl)
    assert bytes(copy) == bytes(vl)
    copy.append(Vec3d(1, 1, 1))
    assert len(vl) == 50
    assert bytes(VecList(memoryview(vl))) == bytes(vl)
    assert bytes(VecList(numpy.asarray(vl))) == bytes(vl)


def test_the_import_releases_the_buffer():
    # A bytearray cannot be resized while a view of it exists.
    data = bytearray(struct.pack("=6d", 1, 2, 3, 4, 5, 6))
    assert bytes(VecList(memoryview(data).cast("d", [2, 3]))) == bytes(data)
    with pytest.raises(TypeError, match=r"shape \(3, 2\)"):
        VecList(memoryview(data).cast("d", [3, 2]))
    data.extend(b"\0" * 8)  # BufferError if either view were still held
    assert len(data) == 56


class RefusingExporter:
    """A sequence of vectors whose buffer request fails with an `error`."""

    def __init__(self, error, items):
        self.error, self.items = error, items

    def __buffer__(self, flags):
        raise self.error("refused")

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("error", [BufferError, TypeError, ValueError])
def test_refused_buffers_are_read_as_sequences(error):
    vectors = sample(3)
    assert bytes(VecList(RefusingExporter(error, vectors))) == packed(vectors)


def test_other_buffer_errors_propagate():
    with pytest.raises(RuntimeError, match="refused"):
        VecList(RefusingExporter(RuntimeError, sample(3)))


# ---- round trips ------------------------------------------------------------------------------


def test_round_trip_through_numpy(numpy):
    rng = numpy.random.default_rng(3)
    points = rng.normal(size=(LARGE, 3))
    vl = VecList(points)
    assert numpy.array_equal(numpy.asarray(vl), points)
    out = numpy.asarray(vl.normalize())
    expected = [ref.normalize(tuple(map(float, p))) for p in points[:100]]
    assert ref.raw_bits([tuple(r) for r in out[:100].tolist()]) == ref.raw_bits(expected)
    index, distance = VecList(points).minimum_distance_to(Vec3d(0, 0, 0), 1)
    squared = numpy.einsum("ij,ij->i", points, points)
    assert index == int(numpy.argmin(squared))
