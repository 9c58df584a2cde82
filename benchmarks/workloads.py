"""The benchmark's workloads: the same Python data for every implementation, built from fixed seeds.

BSON's top level is a document, so every workload is a dict (arrays and string lists are wrapped
in one) and the peers get the very same wrapper. The record stream is the exception: ours encodes
the records end to end with one `encode_all` and decodes the lot with one `decode_all`; the peers
encode and decode a list of the same records.
"""

import datetime
import random
import string
from dataclasses import dataclass, field

SEED = 20240607

# Non-ASCII alphabets: Latin-1, Greek, Cyrillic, CJK and astral symbols, so that one-, two-,
# three- and four-byte UTF-8 sequences all occur.
_LATIN1 = "àáâãäåæçèéêëìíîïñòóôõöøùúûüýÿß"
_GREEK = "αβγδεζηθικλμνξοπρστυφχψω"
_CYRILLIC = "абвгдежзийклмнопрстуфхцчшщыэюя"
_CJK = "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年"
_ASTRAL = "😀😃😄😁🚀🌍🎉🔥💡📦"
_WORDS = (
    "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
    "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu"
).split()


@dataclass
class Workload:
    name: str
    description: str
    data: object  # the value every implementation encodes (a dict, or a list for a stream)
    stream: bool = False  # a list of records: ours encodes each and decodes with decode_all
    features: frozenset = frozenset()  # "datetime", "binary": types some peers cannot express
    aware: object = None  # the same data with tz-aware datetimes, for peers that need them
    large: bool = False  # sizes the callgrind iteration counts
    extra: dict = field(default_factory=dict)


def _rng(name, seed):
    # A string seed is hashed deterministically, so each workload has its own fixed stream.
    return random.Random(f"{seed}:{name}")


def _ascii_text(rng, lo, hi):
    alphabet = string.ascii_letters + string.digits + " .,-_"
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


def _unicode_text(rng, lo, hi):
    alphabet = rng.choice([_LATIN1, _GREEK, _CYRILLIC, _CJK, _ASTRAL]) + string.ascii_lowercase
    return "".join(rng.choice(alphabet) for _ in range(rng.randint(lo, hi)))


def small_flat(seed=SEED):
    rng = _rng("small_flat", seed)
    return {
        "id": rng.randint(1, 2**31 - 1),
        "name": _ascii_text(rng, 8, 16),
        "active": True,
        "deleted": False,
        "score": rng.random() * 100,
        "count": rng.randint(0, 1000),
        "big": rng.randint(2**40, 2**60),
        "ratio": rng.random(),
        "missing": None,
        "label": _unicode_text(rng, 4, 10),
    }


def int_fields(seed=SEED):
    rng = _rng("int_fields", seed)
    return {f"count_{i:02d}": rng.randint(-(2**31), 2**31 - 1) for i in range(20)}


def wide_document(seed=SEED, width=1_000):
    """Many top-level fields of every JSON-expressible kind, as a wide table row has them."""
    rng = _rng("wide_document", seed)
    makers = [
        lambda: rng.randint(-(2**31), 2**31 - 1),
        lambda: rng.randint(2**40, 2**62),
        lambda: rng.uniform(-1e6, 1e6),
        lambda: _ascii_text(rng, 0, 24),
        lambda: _unicode_text(rng, 1, 12),
        lambda: rng.random() < 0.5,
        lambda: None,
    ]
    return {f"column_{i:04d}": rng.choice(makers)() for i in range(width)}


def record(rng, i):
    """A realistic application record: strings, numbers, a nested object and short lists."""
    first, last = rng.choice(_WORDS).title(), rng.choice(_WORDS).title()
    return {
        "user_id": 100000 + i,
        "username": f"{first.lower()}.{last.lower()}{rng.randint(1, 999)}",
        "name": f"{first} {last}",
        "email": f"{first.lower()}@{rng.choice(_WORDS)}.example",
        "age": rng.randint(18, 90),
        "balance": round(rng.uniform(-1000, 100000), 2),
        "verified": rng.random() < 0.5,
        "referrer": None,
        "tags": [rng.choice(_WORDS) for _ in range(rng.randint(1, 5))],
        "scores": [rng.randint(0, 100) for _ in range(rng.randint(2, 6))],
        "address": {
            "street": f"{rng.randint(1, 9999)} {rng.choice(_WORDS).title()} Street",
            "city": rng.choice(_WORDS).title(),
            "zip": f"{rng.randint(0, 99999):05d}",
            "geo": {"lat": rng.uniform(-90, 90), "lon": rng.uniform(-180, 180)},
        },
        "history": [
            {"event": rng.choice(_WORDS), "at": rng.randint(1_600_000_000, 1_700_000_000)}
            for _ in range(rng.randint(1, 3))
        ],
        "bio": _unicode_text(rng, 10, 40) if rng.random() < 0.3 else _ascii_text(rng, 10, 60),
    }


def nested_record(seed=SEED):
    return record(_rng("nested_record", seed), 0)


def int32_array(seed=SEED):
    rng = _rng("int32_array", seed)
    return {"values": [rng.randint(-(2**31), 2**31 - 1) for _ in range(10_000)]}


def double_array(seed=SEED):
    rng = _rng("double_array", seed)
    return {"values": [rng.uniform(-1e6, 1e6) for _ in range(10_000)]}


def strings_ascii(seed=SEED):
    rng = _rng("strings_ascii", seed)
    return {"strings": [_ascii_text(rng, 3, 40) for _ in range(3_000)]}


def strings_unicode(seed=SEED):
    rng = _rng("strings_unicode", seed)
    return {"strings": [_unicode_text(rng, 3, 40) for _ in range(3_000)]}


def deep_nesting(seed=SEED, depth=60):
    rng = _rng("deep_nesting", seed)
    doc = {"leaf": rng.randint(0, 100)}
    for level in range(depth - 1, 0, -1):
        doc = {"level": level, "next": doc}
    return doc


def record_stream(seed=SEED, count=1_000):
    rng = _rng("record_stream", seed)
    return [record(rng, i) for i in range(count)]


def _datetimes(rng, count):
    start = datetime.datetime(1990, 1, 1)
    # Whole milliseconds: the precision BSON keeps.
    return [start + datetime.timedelta(milliseconds=rng.randint(0, 40 * 365 * 86400 * 1000))
            for _ in range(count)]


def datetimes(seed=SEED):
    return {"values": _datetimes(_rng("datetimes", seed), 2_000)}


def binary(seed=SEED):
    rng = _rng("binary", seed)
    return {"blobs": [rng.randbytes(rng.randint(16, 512)) for _ in range(500)]}


def _aware(value):
    # msgpack and cbor2 encode only tz-aware datetimes; ours decodes naive UTC by default.
    if isinstance(value, datetime.datetime):
        return value.replace(tzinfo=datetime.timezone.utc)
    if isinstance(value, dict):
        return {k: _aware(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_aware(v) for v in value]
    return value


def _datetime_workload(seed):
    dts = datetimes(seed)
    return dict(data=dts, aware=_aware(dts), features=frozenset({"datetime"}), large=True)


# name, description, and how to make the Workload's fields from the seed; in report order.
_SPECS = [
    ("small_flat", "flat document of 10 mixed scalars", lambda s: dict(data=small_flat(s))),
    ("int_fields", "document of 20 int32 fields", lambda s: dict(data=int_fields(s))),
    ("nested_record", "realistic nested record", lambda s: dict(data=nested_record(s))),
    ("wide_document", "wide document of 1,000 mixed fields",
     lambda s: dict(data=wide_document(s))),
    ("int32_array", "10,000 int32s in a document",
     lambda s: dict(data=int32_array(s), large=True)),
    ("double_array", "10,000 doubles in a document",
     lambda s: dict(data=double_array(s), large=True)),
    ("strings_ascii", "3,000 ASCII strings", lambda s: dict(data=strings_ascii(s), large=True)),
    ("strings_unicode", "3,000 non-ASCII strings",
     lambda s: dict(data=strings_unicode(s), large=True)),
    ("deep_nesting", "documents nested 60 deep", lambda s: dict(data=deep_nesting(s))),
    ("record_stream", "stream of 1,000 records",
     lambda s: dict(data=record_stream(s), stream=True, large=True)),
    ("datetimes", "2,000 datetimes", _datetime_workload),
    ("binary", "500 binary values of 16-512 bytes",
     lambda s: dict(data=binary(s), features=frozenset({"binary"}), large=True)),
]
NAMES = [name for name, _, _ in _SPECS]


def build(seed=SEED, names=None):
    """The workloads named (default: all), in report order."""
    return [Workload(name, description, **make(seed))
            for name, description, make in _SPECS if names is None or name in names]


def large_document(records, seed=SEED):
    """The document of the memory measurements: many records under one key."""
    rng = _rng("large_document", seed)
    return {"records": [record(rng, i) for i in range(records)]}
