"""Write data/sample.bson, the small BSON stream that `make demo` shows.

The first document holds one value of every type the package models; the others are
generated sensor readings. Everything comes from a fixed seed, so every run writes the
same bytes (a test checks the committed file against a fresh run).

    python scripts/make_sample.py [OUTPUT]
"""

from __future__ import annotations

import argparse
import datetime
import pathlib
import random
import re
import uuid
from typing import Any

import bson
from bson.binary import Binary
from bson.code import Code
from bson.datetime_ms import DatetimeMS
from bson.dbref import DBRef
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp

SEED = 1815
READINGS = 12
DEFAULT_OUTPUT = pathlib.Path(__file__).resolve().parent.parent / "data" / "sample.bson"


def type_tour(rng: random.Random) -> dict[str, Any]:
    """One value of each BSON type; `_id` first and references in their usual key order,
    so that canonical Extended JSON carries the document back byte for byte."""
    return {
        "_id": ObjectId(rng.randbytes(12)),
        "title": "every type the package models",
        "double": 3.141592653589793,
        "whole_double": 2.0,
        "special_doubles": [float("inf"), float("-inf"), float("nan"), -0.0],
        "string": "Grüße, 世界 🌍",
        "document": {"nested": {"deeper": True}},
        "array": [1, "two", [3.0]],
        "bytes": bytes(range(8)),
        "uuid": Binary(uuid.UUID(int=rng.getrandbits(128), version=4).bytes, 4),
        "old_binary": Binary(b"\x00\x01\x02", 2),
        "user_binary": Binary(b"custom", 0x80),
        "true": True,
        "false": False,
        "created": datetime.datetime(2024, 5, 17, 9, 30, 12, 345000),
        "before_1970": datetime.datetime(1815, 12, 10),
        "far_future": DatetimeMS(2**52),
        "nothing": None,
        "regex": Regex(r"^ada\s+lovelace$", re.IGNORECASE | re.MULTILINE),
        "code": Code("function () { return 1; }"),
        "code_with_scope": Code("function () { return x; }", {"x": 42}),
        "int32": -2147483648,
        "timestamp": Timestamp(1715938212, 7),
        "int64": Int64(9223372036854775807),
        "small_int64": Int64(5),
        "decimal": Decimal128("1234567890.123456789012345678901234"),
        "decimal_specials": [Decimal128("Infinity"), Decimal128("NaN"), Decimal128("-0.00")],
        "min_key": MinKey(),
        "max_key": MaxKey(),
        "reference": DBRef("people", ObjectId(rng.randbytes(12)), "catalogue"),
    }


def reading(rng: random.Random, index: int, start: datetime.datetime) -> dict[str, Any]:
    at = start + datetime.timedelta(milliseconds=rng.randrange(86_400_000))
    return {
        "_id": ObjectId(rng.randbytes(12)),
        "sensor": f"s-{rng.randrange(100):02d}",
        "seq": index,
        "at": at,
        "ok": rng.random() > 0.1,
        "values": [round(rng.gauss(20.0, 5.0), 3) for _ in range(rng.randrange(1, 6))],
        "location": {
            "lat": round(rng.uniform(-90, 90), 5),
            "lon": round(rng.uniform(-180, 180), 5),
        },
        "tags": rng.sample(["indoor", "outdoor", "calibrated", "battery", "mains"], k=2),
    }


def documents(seed: int = SEED) -> list[dict[str, Any]]:
    rng = random.Random(seed)
    start = datetime.datetime(2024, 5, 17)
    return [type_tour(rng)] + [reading(rng, i, start) for i in range(READINGS)]


def sample_bytes(seed: int = SEED) -> bytes:
    return b"".join(bson.encode(document) for document in documents(seed))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=pathlib.Path, default=DEFAULT_OUTPUT)
    args = parser.parse_args()
    data = sample_bytes()
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_bytes(data)
    print(f"{args.output}: {len(documents())} documents, {len(data)} bytes")


if __name__ == "__main__":
    main()
