"""Writes the fuzzers' seed inputs: `python fuzz/make_corpus.py OUTDIR [--quick]`.

The BSON seeds are every buffer the test suite hands the decoding functions (recorded while the
suite runs, so its tables of valid and broken documents all take part) and the sample stream,
each with structure-aware mutations: every int32 length field set to -1, 0, 4, 5, its value -1,
its value +1 and 2^31-1; truncation at every offset; each type byte replaced; each terminator
dropped. The encoder's seeds are recipes (see targets.Builder) for one value of every kind.
`--quick` skips the test suite and starts from a few hand-made documents.
"""

from __future__ import annotations

import functools
import hashlib
import os
import random
import struct
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "fuzz"))

import bson  # noqa: E402
import bson._quern as quern  # noqa: E402

import targets  # noqa: E402

MAX_BASE = 2048  # bytes: larger documents only slow the fuzzer down
MAX_MUTATED = 400  # bytes: every offset of a larger document would mostly repeat itself
PER_DOCUMENT = 150  # mutations kept from one document, drawn at random
LENGTH_VALUES = (-1, 0, 4, 5, "len-1", "len+1", 2**31 - 1)
TYPE_BYTES = bytes([0x00, *range(0x01, 0x14), 0x14, 0x7F, 0x80, 0xFF])
SELECTORS = (0x00, 0x21, 0x5E, 0xB7)  # default; SON + replace; raw, tz, clamp; Bag, aware, legacy


# --- where the BSON comes from -----------------------------------------------------------------


def record_test_suite():
    """Every buffer the suite passes to a decoding entry point, and every array re-framed."""
    import pytest

    seen: dict[str, set[bytes]] = {"decode": set(), "array": set()}

    def recording(function, kind):
        @functools.wraps(function)
        def wrapper(data, *args, **kwargs):
            try:
                seen[kind].add(bytes(data))
            except (TypeError, ValueError, BufferError):
                pass
            # Keywords too, so that the function itself refuses them in its own words.
            return function(data, *args, **kwargs)

        return wrapper

    class Recorder:
        def pytest_configure(self, config):
            for name, kind in [
                ("_bson_to_dict", "decode"),
                ("_decode_all", "decode"),
                ("_element_to_dict", "decode"),
                ("_array_of_documents_to_buffer", "array"),
            ]:
                wrapped = recording(getattr(quern, name), kind)
                setattr(quern, name, wrapped)
                if hasattr(bson, name):
                    setattr(bson, name, wrapped)

    os.chdir(ROOT / "tests")
    pytest.main(
        ["-q", "-p", "no:cacheprovider", "-m", "not slow", "--no-header", "-o", "addopts="],
        plugins=[Recorder()],
    )
    return seen


def hand_made():
    import datetime

    documents = [
        {},
        {"a": 1, "b": "text", "c": [1, 2.5, None, True], "d": {"e": b"\x00\x01"}},
        {"t": datetime.datetime(2020, 1, 2, 3, 4, 5), "r": bson.Regex("^a", "im")},
        {"code": bson.Code("f()", {"x": 1}), "ref": bson.DBRef("c", 1, "db")},
        {"ts": bson.Timestamp(1, 2), "i": bson.Int64(5), "min": bson.MinKey()},
        # Arrays longer than the decoder keeps items for inline, flat and nested.
        {"a": [None] * 100, "b": list(range(70))},
        {"a": [[i] * 40 for i in range(3)], "b": [1] * 80 + ["x"]},
    ]
    return {bson.encode(document) for document in documents}


# --- structure of a document, as far as lengths, type bytes and terminators go -----------------


class Layout:
    def __init__(self):
        self.lengths: list[int] = []  # offsets of int32 length fields
        self.types: list[int] = []  # offsets of element type bytes
        self.terminators: list[int] = []  # offsets of 0x00 bytes that end something


def walk_document(data, start, layout, depth=0):
    """Record the document at `start`; returns its end, or None where it stops making sense."""
    if depth > 50 or start + 5 > len(data):
        return None
    size = struct.unpack_from("<i", data, start)[0]
    end = start + size
    if size < 5 or end > len(data):
        return None
    layout.lengths.append(start)
    layout.terminators.append(end - 1)
    position = start + 4
    while position < end - 1:
        layout.types.append(position)
        kind = data[position]
        name_end = data.find(b"\x00", position + 1, end)
        if name_end < 0:
            return None
        layout.terminators.append(name_end)
        position = walk_value(data, kind, name_end + 1, end, layout, depth)
        if position is None:
            return None
    return end


def walk_value(data, kind, at, end, layout, depth):
    fixed = {0x01: 8, 0x07: 12, 0x08: 1, 0x09: 8, 0x10: 4, 0x11: 8, 0x12: 8, 0x13: 16}
    if kind in fixed:
        return at + fixed[kind]
    if kind in (0x06, 0x0A, 0x7F, 0xFF):
        return at
    if at + 4 > end:
        return None
    length = struct.unpack_from("<I", data, at)[0]
    if kind in (0x02, 0x0D, 0x0E):
        layout.lengths.append(at)
        layout.terminators.append(at + 4 + length - 1)
        return at + 4 + length
    if kind in (0x03, 0x04):
        return walk_document(data, at, layout, depth + 1)
    if kind == 0x05:
        layout.lengths.append(at)
        return at + 5 + length
    if kind == 0x0B:
        first = data.find(b"\x00", at, end)
        second = data.find(b"\x00", first + 1, end)
        if first < 0 or second < 0:
            return None
        layout.terminators += [first, second]
        return second + 1
    if kind == 0x0C:
        layout.lengths.append(at)
        return at + 4 + length + 12
    if kind == 0x0F:
        layout.lengths += [at, at + 4]
        code_length = struct.unpack_from("<I", data, at + 4)[0] if at + 8 <= end else 0
        walk_document(data, at + 8 + code_length, layout, depth + 1)
        return at + length
    return None


def mutations(data, rng):
    """Some of the structure-aware variants of one document, drawn at random."""
    variants = list(all_mutations(data))
    return rng.sample(variants, min(PER_DOCUMENT, len(variants)))


def all_mutations(data):
    layout = Layout()
    walk_document(data, 0, layout)
    for offset in layout.lengths:
        current = struct.unpack_from("<i", data, offset)[0]
        for value in LENGTH_VALUES:
            n = current - 1 if value == "len-1" else current + 1 if value == "len+1" else value
            n &= 0xFFFFFFFF
            yield data[:offset] + struct.pack("<I", n) + data[offset + 4 :]
    for cut in range(len(data)):
        yield data[:cut]
    for offset in layout.types:
        for kind in TYPE_BYTES:
            if kind != data[offset]:
                yield data[:offset] + bytes([kind]) + data[offset + 1 :]
    for offset in layout.terminators:
        if 0 <= offset < len(data):
            yield data[:offset] + data[offset + 1 :]
            yield data[:offset] + b"\x01" + data[offset + 1 :]


def arrays_of(documents):
    """Arrays (as BSON documents) holding documents, the input of the re-framer."""
    documents = list(documents)
    for i in range(0, len(documents), 3):
        group = documents[i : i + 3]
        body = b"".join(b"\x03" + str(k).encode() + b"\x00" + d for k, d in enumerate(group))
        yield struct.pack("<i", len(body) + 5) + body + b"\x00"


# --- the encoder's recipes ----------------------------------------------------------------------


def recipes():
    """For every value kind, a one-item document holding it, under every registry and flag."""
    rng = random.Random(7)
    for kind in range(40):
        for selector in (0x00, 0x05, 0x0A, 0x13, 0x26, 0x4F, 0x80, 0xC3):
            tail = bytes(rng.randrange(256) for _ in range(24))
            # one item; key of kind 6 (plain text) with the text "k"; the value's kind
            yield bytes([selector, 1, 6, 1, ord("k"), kind]) + tail
    # Kind 39 takes one more byte for its family (bulk values, failing probes, str subclass
    # keys, meddling callbacks, odd raw documents): in a document, and as the document itself.
    for family in range(6):
        for selector in (0x01, 0x0A, 0x12, 0x27, 0xC2, 0xCB):
            tail = bytes(rng.randrange(256) for _ in range(24))
            yield bytes([selector, 1, 6, 1, ord("k"), 39, family]) + tail
            yield bytes([selector | 0xC0, 39, family]) + tail
    # What a 0xFF byte asks for: nesting encoded with the recursion budget nearly spent (levels,
    # then the budget: within it, at it, past it), an array with four-digit keys (two bytes),
    # and large bytes values.
    for levels, budget in ((100, 400), (300, 300), (520, 200)):
        yield (
            bytes([0x00, 1, 6, 1, ord("k"), 30, 0xFF])
            + levels.to_bytes(2, "little")
            + budget.to_bytes(2, "little")
        )
    yield bytes([0x00, 1, 6, 1, ord("k"), 39, 0, 1, 0xFF, 0xFF]) + (1_050).to_bytes(2, "little")
    for size in (40 << 10, 1 << 20, (2 << 20) - 64):  # past the hint, and the first area
        yield bytes([0x00, 1, 6, 1, ord("k"), 39, 0, 0, 0xFF]) + (size // 64).to_bytes(2, "little")
    for _ in range(400):
        yield bytes(rng.randrange(256) for _ in range(rng.randrange(2, 64)))


def vector_payloads():
    """Binary vector payloads of every dtype and padding, well formed and broken by one rule."""
    floats = struct.pack("<6f", 0.0, -1.5, 3.4e38, float("inf"), float("nan"), 1e-45)
    yield from (b"", b"\x03", b"\x27\x00", b"\x10\x00", b"\x05\x00\x01")
    yield b"\x27\x00" + floats
    yield b"\x27\x00" + floats[:-1]  # not whole elements
    yield b"\x27\x00" + struct.pack("<I", 0x7F80_0001)  # a signalling NaN
    yield b"\x27\x01" + floats
    yield b"\x03\x00" + bytes(range(256))
    yield b"\x03\x02\x01"
    for padding in range(9):
        yield bytes([0x10, padding]) + b"\xff" * 3
        yield bytes([0x10, padding]) + b"\xa5\x80"
        yield bytes([0x10, padding])


# --- writing -------------------------------------------------------------------------------------


def write(directory: Path, inputs):
    directory.mkdir(parents=True, exist_ok=True)
    count = 0
    for data in inputs:
        name = hashlib.sha1(data).hexdigest()
        path = directory / name
        if not path.exists():
            path.write_bytes(data)
            count += 1
    return count


def main():
    out = Path(sys.argv[1]).resolve()
    quick = "--quick" in sys.argv
    if quick:
        seen = {"decode": hand_made(), "array": set()}
    else:
        seen = record_test_suite()
        seen["decode"] |= hand_made()
    sample = ROOT / "data" / "sample.bson"
    stream = sample.read_bytes() if sample.exists() else b""
    valid = []
    position = 0
    while position + 4 <= len(stream) and len(valid) < 40:
        size = struct.unpack_from("<i", stream, position)[0]
        valid.append(stream[position : position + size])
        position += size
    bases = sorted(d for d in seen["decode"] | set(valid) if len(d) <= MAX_BASE)
    well_formed = [d for d in bases if is_document(d)]
    rng = random.Random(1)
    documents = set(bases)
    for data in well_formed:
        if len(data) <= MAX_MUTATED:
            documents.update(mutations(data, rng))
    documents = sorted(documents)
    arrays = {d for d in seen["array"] if len(d) <= MAX_BASE} | set(arrays_of(well_formed))
    for data in sorted(arrays):
        if len(data) <= MAX_MUTATED and is_document(data):
            arrays.update(mutations(data, rng))
    arrays = sorted(arrays)

    counts = {
        "bson_to_dict": write(
            out / "bson_to_dict",
            (bytes([rng.choice(SELECTORS), rng.randrange(4)]) + d for d in documents),
        ),
        "decode_all": write(
            out / "decode_all",
            (bytes([rng.choice(SELECTORS), rng.randrange(4)]) + d + (d if i % 7 == 0 else b"")
             for i, d in enumerate(documents)),
        ),
        "element_to_dict": write(
            out / "element_to_dict",
            (bytes([rng.choice(SELECTORS), rng.randrange(16)]) + d for d in documents),
        ),
        "array_of_documents": write(
            out / "array_of_documents", (bytes([rng.randrange(3)]) + d for d in arrays)
        ),
        "encode": write(out / "encode", recipes()),
        "vector": write(out / "vector", vector_payloads()),
        "arrow_read": write(
            out / "arrow_read",
            (bytes([rng.randrange(256), rng.randrange(2)]) + d + (d if i % 3 == 0 else b"")
             for i, d in enumerate(documents)),
        ),
    }
    for name, count in counts.items():
        print(f"{name}: {count} seeds in {out / name}")


def is_document(data):
    try:
        quern._bson_to_dict(data, targets.decode_options(0x2C))
    except Exception:
        return False
    return True


if __name__ == "__main__":
    main()
