"""Runs mypy's stubtest on spatium against its installed stubs.

spatium.geometry is an attribute of spatium holding a module that is
deliberately not entered in sys.modules, and the stubs declare it as a class
whose attributes are the submodule's members (a stub file of its own would
let type checkers import it by its name). stubtest compares a stub class with
a class, so for this check only, spatium.geometry is shown to it as a class
with the submodule's members.
"""

import sys

import spatium
from mypy import stubtest

submodule = spatium.geometry
spatium.geometry = type(submodule.__name__.rpartition(".")[2], (),
                        {name: getattr(submodule, name) for name in submodule.__all__})
sys.exit(stubtest.main())
