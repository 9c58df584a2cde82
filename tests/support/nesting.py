"""Values and bytes nested to a given depth, for the cases where the depth is the point."""

import sys

from bson.code import Code

from support.bsonbytes import doc, i32, string, u32


def nested_bytes(depth, kind):
    """`depth` levels under the top document, built in linear time; the innermost is empty."""
    inner = 5
    heads = []
    for _ in range(depth):
        if kind == "documents":
            heads.append((0x03, b"a", inner))
            inner += 8
        elif kind == "arrays":
            heads.append((0x04, b"0", inner))
            inner += 8
        else:  # code scopes: {"a": Code("x", scope)}
            heads.append((0x0F, b"a", inner))
            inner += 18
    parts = []
    for type_code, name, size in reversed(heads):
        outer = size + (18 if type_code == 0x0F else 8)
        parts.append(i32(outer) + bytes([type_code]) + name + b"\x00")
        if type_code == 0x0F:
            parts.append(u32(size + 10) + string("x"))
    if kind == "arrays":
        parts[0] = i32(inner) + b"\x04a\x00"  # the top document names its array "a"
    return b"".join(parts) + doc() + b"\x00" * depth


def nested_value(depth, kind):
    """The top-level document that `nested_bytes(depth, kind)` encodes."""
    if kind == "arrays":
        value = []
        for _ in range(depth - 1):
            value = [value]
        return {"a": value}
    value = {}
    for _ in range(depth):
        value = {"a": value} if kind == "documents" else {"a": Code("x", value)}
    return value


def depth_of(value):
    """How many levels hang below the top-level document."""
    depth = 0
    while value:
        value = value["a"] if isinstance(value, dict) else value[0]
        if isinstance(value, Code):
            value = value.scope
        depth += 1
    return depth


# 3.14 and later bound native nesting by the room left on the stack alone, with no count of
# levels: nesting that the stack holds is not refused there, however deep.
COUNTED_BUDGET = sys.version_info < (3, 14)


def below_the_guard(depth):
    """`depth`, a depth just inside the native nesting budget of 3.13 (about 10,000 levels), or
    kept a little below the smaller budget of an older interpreter (the caller's frames count
    there too): 3.12's native limit of 1,500 levels, and before it the Python recursion limit."""
    if sys.version_info >= (3, 13):
        return depth
    if sys.version_info >= (3, 12):
        return min(depth, 1400)
    return min(depth, sys.getrecursionlimit() - 100)
