"""The C reference of benchmarks/reference.c: built once for this machine
with the C compiler at hand (into build/bench), loaded through ctypes.

    copy(dst, src)   dst[:] = src for two C-contiguous numpy arrays of one size
    touch(dst)       zeros over the array, its pages first touched in parallel
    read(src)        reads every byte of the array
"""

from __future__ import annotations

import ctypes
import hashlib
import os
import shutil
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "reference.c")
FLAGS = ["-O2", "-march=native", "-shared", "-fPIC", "-pthread"]
DESCRIPTION = "C, persistent threads taking 512 KiB chunks, non-temporal stores"


class Reference:
    def __init__(self, threads: int) -> None:
        self.lib = ctypes.CDLL(build())
        self.lib.reference_start.argtypes = [ctypes.c_int]
        self.lib.reference_copy.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
        self.lib.reference_touch.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib.reference_read.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self.lib.reference_read.restype = ctypes.c_double
        self.threads = self.lib.reference_start(threads)

    def copy(self, dst, src) -> None:
        assert dst.nbytes == src.nbytes and dst.flags.c_contiguous and src.flags.c_contiguous
        self.lib.reference_copy(dst.ctypes.data, src.ctypes.data, src.nbytes)

    def touch(self, dst) -> None:
        """Zeros over a C-contiguous array, its pages first touched by the
        reference's threads (as the module's pool touches a list's)."""
        assert dst.flags.c_contiguous
        self.lib.reference_touch(dst.ctypes.data, dst.nbytes)

    def read(self, src) -> float:
        assert src.flags.c_contiguous
        return self.lib.reference_read(src.ctypes.data, src.nbytes)


def build() -> str:
    """The library, compiled when the source or the flags changed."""
    with open(SOURCE, "rb") as f:
        digest = hashlib.sha256(f.read() + " ".join(FLAGS).encode()).hexdigest()[:16]
    folder = os.path.join(os.path.dirname(HERE), "build", "bench")
    path = os.path.join(folder, f"reference-{digest}.so")
    if not os.path.exists(path):
        compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
        if compiler is None:
            raise RuntimeError("the limits suite needs a C compiler for its reference (cc, gcc or clang)")
        os.makedirs(folder, exist_ok=True)
        subprocess.run([compiler, *FLAGS, SOURCE, "-o", path + ".part"], check=True)
        os.replace(path + ".part", path)
    return path
