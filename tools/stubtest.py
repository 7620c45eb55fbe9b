"""Runs mypy's stubtest on spatium against its installed stubs.

spatium.geometry is an attribute of spatium that is deliberately not entered
in sys.modules, so `import spatium.geometry` fails; stubtest imports each
module by name, so it is entered here, for this check only.
"""

import sys

import spatium
from mypy import stubtest

sys.modules["spatium.geometry"] = spatium.geometry
sys.exit(stubtest.main())
