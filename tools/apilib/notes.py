"""The notes a built module keeps beside its records, each section a list of
NUL-terminated texts: the type slots a class fills with no record of its own
(SLOTS_SECTION, "VecList.__buffer__"), what each whole-list member hands to
the pool (POOL_SECTION) and the policy of the blocks it keeps for reuse
(MEMORY_SECTION). The module writes these texts (spatium/src/vec_list.cpp and
the frame); a reader here changes with the text it reads.
"""

from . import RecordError
from .elf import _elf

SLOTS_SECTION = ".spatium.slots"
POOL_SECTION = ".spatium.pool"
MEMORY_SECTION = ".spatium.memory"


def _noted(path, section):
    """The NUL-terminated texts of every section of the module named `section`."""
    data, sections = _elf(path)
    texts = []
    for s in sections:
        if s["name"] == section:
            raw = data[s["offset"]:s["offset"] + s["size"]]
            texts += [t.decode("utf-8") for t in raw.split(b"\0") if t]
    return texts


def read_slots(path):
    """`Class.__name__` of every slot noted in the module's SLOTS_SECTION: the
    type slots that classes fill with no record (NUL-terminated texts)."""
    return set(_noted(path, SLOTS_SECTION))


def read_pool(path):
    """What each whole-list member hands to the pool, from the module's
    POOL_SECTION (texts "VecList.rotate heavy 8192 | Quat.rotate |
    Q.rotate(e) | vl.rotate(Q)"): a dict from `Class.member` to (kind of
    work, cut-off). From the cut-off on, the pool runs the member's work (for
    minimum_distance_to, on that many elements searched at once: the list's
    length at stride 1); shorter lists stay on the calling thread. A member
    without an entry never reaches the pool; `VecList.copies` stands for
    copy.copy, copy.deepcopy and pickle's loads, and `VecList.__new__` for
    reading a buffer. Each pair also carries the rest of the member's
    declaration: `.scalar`, the single-vector member whose bits each
    element's result is ("Quat.rotate"), or None; `.element`, that member's
    call on an element `e` (None without one); `.call`, how the tests call
    the list's member, with `vl` a list, `rows` a buffer of rows, `O` a Vec3d,
    `S` a float and `Q` a Quat."""

    class Noted(tuple):
        def __new__(cls, kind, cutoff, scalar, element, call):
            noted = super().__new__(cls, (kind, cutoff))
            noted.scalar, noted.element, noted.call = scalar, element, call
            return noted

    noted = {}
    for text in _noted(path, POOL_SECTION):
        head, scalar, element, call = text.split(" | ")
        member, kind, cutoff = head.split(" ")
        if member in noted:
            raise RecordError(f"{POOL_SECTION}: {member} noted twice")
        if (scalar == "none") != (element == "none"):
            raise RecordError(f"{POOL_SECTION}: {member} has a scalar counterpart or its call, not both")
        noted[member] = Noted(kind, int(cutoff), None if scalar == "none" else scalar,
                              None if element == "none" else element, call)
    return noted


def read_memory(path):
    """The fixed policy of the large blocks the module keeps for reuse, from
    its MEMORY_SECTION (texts "floor 268435456"): {"smallest": bytes of the
    smallest block kept, "floor": bytes that may always be kept,
    "most_blocks": how many are kept at most}."""
    noted = {}
    for text in _noted(path, MEMORY_SECTION):
        name, value = text.split(" ")
        noted[name] = int(value)
    return noted


def pool_from(path):
    """From how many elements the pool runs each member's work (read_pool)."""
    return {member: cutoff for member, (_, cutoff) in read_pool(path).items()}
