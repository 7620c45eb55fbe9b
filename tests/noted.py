"""What the built module says about itself beside its records, read by
tools/api.py, so that the tests take these facts from the module rather than
from copies of them."""

import os
import sys

import spatium

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import api  # noqa: E402

# What each whole-list member hands to the pool: {"VecList.__add__":
# ("arithmetic", 32768), ...}, each pair with the rest of the member's
# declaration as .scalar, .element and .call (api.read_pool).
POOL = api.read_pool(spatium.__file__)

# The same by the member's name alone: {"__add__": ..., "rotate": ...}, in
# the order of their declaration.
OPERATIONS = {member.removeprefix("VecList."): noted for member, noted in POOL.items()}


def pool_from(*members):
    """The least length of a list from which the pool runs the work of every
    one of these VecList members."""
    return max(POOL[f"VecList.{m}"][1] for m in members)


# A list this long runs the work of every member on the pool.
POOLED_FOR_ALL = max(cutoff for _, cutoff in POOL.values())

# The policy of the large blocks kept for reuse: {"smallest": bytes,
# "floor": bytes, "most_blocks": count} (api.read_memory).
KEPT = api.read_memory(spatium.__file__)
