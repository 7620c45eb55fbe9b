"""Pure-Python statements of the vector formulas, evaluated in the order the
core evaluates them. Python floats are IEEE doubles with one rounding per
operation, so these give the exact bits the module must give."""

import math
import struct

EPSILON = 2.220446049250313e-16


def add(a, b):
    return (a[0] + b[0], a[1] + b[1], a[2] + b[2])


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def neg(a):
    return (-a[0], -a[1], -a[2])


def scale(a, s):
    return (a[0] * s, a[1] * s, a[2] * s)


def div(a, s):
    def one(c):
        try:
            return c / s
        except ZeroDivisionError:  # IEEE division, which Python refuses
            if math.isnan(c) or c == 0.0:
                return math.nan
            return math.copysign(math.inf, c) * math.copysign(1.0, s)

    return (one(a[0]), one(a[1]), one(a[2]))


def dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def sqrt(x):
    return math.nan if x < 0 or math.isnan(x) else math.sqrt(x)


def magnitude(a):
    return sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2])


def normalize(a):
    return div(a, magnitude(a))


def is_unit(a):
    return abs(magnitude(a) + -1.0) < EPSILON


def equal(a, b):
    return all(abs(a[i] - b[i]) < EPSILON for i in range(3))


def distance_squared(a, b):
    d = sub(a, b)
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]


def distance_to(a, b):
    return sqrt(distance_squared(a, b))


def scalar_triple_product(p, b, c):
    w = cross(b, c)
    return (p[0] * w[0] + p[1] * w[1]) + p[2] * w[2]


def project_onto_plane(p, n):
    k = (p[0] * n[0] + p[1] * n[1]) + p[2] * n[2]
    return (p[0] - k * n[0], p[1] - k * n[1], p[2] - k * n[2])


def _quotient(num, den):
    try:
        return num / den
    except ZeroDivisionError:
        if math.isnan(num) or num == 0.0:
            return math.nan
        return math.copysign(math.inf, num) * math.copysign(1.0, den)


def project_onto_line(p, r, q):
    d = sub(r, q)
    e = sub(q, p)
    t = _quotient((e[0] * d[0] + e[1] * d[1]) + e[2] * d[2], (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
    return (q[0] - t * d[0], q[1] - t * d[1], q[2] - t * d[2])


def distance_to_line(p, a, b):
    d = sub(b, a)
    e = sub(p, a)
    t = _quotient((e[0] * d[0] + e[1] * d[1]) + e[2] * d[2], (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2])
    foot = (d[0] * t + a[0], d[1] * t + a[1], d[2] * t + a[2])
    g = sub(p, foot)
    return sqrt((g[0] * g[0] + g[1] * g[1]) + g[2] * g[2])


def canonical_bits(c):
    if math.isnan(c):
        return 0x7FF8000000000000
    return struct.unpack("<Q", struct.pack("<d", c + 0.0))[0]


def hash_message(v):
    """The 24 bytes whose SipHash-1-3 under the all-zero key is the hash."""
    return struct.pack("<3Q", *(canonical_bits(c) for c in v))


def raw_bits(values):
    """The 64-bit patterns of a float or of a (nested) list or tuple of them,
    NaN signs and payloads included."""
    if isinstance(values, (tuple, list)):
        return [raw_bits(v) for v in values]
    return struct.unpack("<Q", struct.pack("<d", values))[0]


def same_bits(x, y):
    """Bit equality of two floats, or of tuples or lists of them; any NaN
    matches any NaN (for comparisons with the formulas above, whose NaN
    results are the interpreter's own)."""
    if isinstance(x, (tuple, list)):
        return len(x) == len(y) and all(same_bits(a, b) for a, b in zip(x, y))
    if math.isnan(x) and math.isnan(y):
        return True
    return struct.pack("<d", x) == struct.pack("<d", y)


# ---- angles and quaternions -------------------------------------------------------


def angle_to(a, b):
    c = _quotient(dot(a, b), magnitude(a) * magnitude(b))
    if math.isnan(c):
        return math.nan
    return math.acos(max(-1.0, min(1.0, c)))


def hamilton(a, b):
    aw, ai, aj, ak = a
    bw, bi, bj, bk = b
    return (
        ((aw * bw - ai * bi) - aj * bj) - ak * bk,
        ((aw * bi + ai * bw) + aj * bk) - ak * bj,
        ((aw * bj + aj * bw) + ak * bi) - ai * bk,
        ((aw * bk + ak * bw) + ai * bj) - aj * bi,
    )


def conjugate(q):
    return (q[0], -q[1], -q[2], -q[3])


def rotate(q, v):
    r = hamilton(hamilton(conjugate(q), (0.0, v[0], v[1], v[2])), q)
    return (r[1], r[2], r[3])


def from_axis_angle(axis, theta):
    h = theta * -0.5
    s, c = (math.sin(h), math.cos(h)) if math.isfinite(h) else (math.nan, math.nan)
    return (c, axis[0] * s, axis[1] * s, axis[2] * s)


def quat_magnitude(q):
    return sqrt(((q[0] * q[0] + q[1] * q[1]) + q[2] * q[2]) + q[3] * q[3])


def rotation_matrix(q):
    w, i, j, k = q

    def twice(x):
        return x + x

    return [
        [1.0 - twice(j * j + k * k), twice(j * i - w * k), twice(k * i + w * j)],
        [twice(j * i + w * k), 1.0 - twice(k * k + i * i), twice(k * j - i * w)],
        [twice(k * i - w * j), twice(k * j + i * w), 1.0 - twice(j * j + i * i)],
    ]


# ---- the nearest-element search ---------------------------------------------------------


def total_order_key(d):
    """IEEE totalOrder as an integer: -NaN < -inf < ... < -0 < +0 < ... < +NaN."""
    bits = struct.unpack("<q", struct.pack("<d", d))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def _nearest(indices, keys):
    best = None
    for i in indices:  # in increasing order; replaced only by a strictly smaller key
        if best is None or total_order_key(keys[i]) < total_order_key(keys[best]):
            best = i
    return best


def minimum_distance_to(points, other, stride, key=None):
    """The coarse pass over every stride-th element, then the fine pass over
    the window of one stride around its winner. `key(point, other)` is the
    squared distance, by default the formula above."""
    n = len(points)
    keys = [(key or distance_squared)(p, other) for p in points]
    c = _nearest(range(0, n, stride), keys)
    start = c - stride if c >= stride else 0
    end = c + stride if c + stride <= n else n
    f = _nearest(range(start, end), keys)
    return f, sqrt(keys[f])
