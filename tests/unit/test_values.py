"""The package's value classes: ids, binary and UUID layouts, timestamps, keys, references."""

import copy
import datetime
import os
import pickle
import re
import threading
import uuid

import pytest

import bson
from bson import SON, Code, DBRef, DatetimeMS, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp
from bson import json_util
from bson.binary import (
    CSHARP_LEGACY,
    JAVA_LEGACY,
    PYTHON_LEGACY,
    STANDARD,
    UNSPECIFIED,
    Binary,
)
from bson.datetime_ms import _MAX_UTC, _MAX_UTC_MS, _MIN_UTC, _MIN_UTC_MS
from bson.errors import InvalidId
from bson.tz_util import FixedOffset, utc

# --- ObjectId -------------------------------------------------------------------------


def test_objectids_are_unique_and_increase_within_a_process():
    ids = [ObjectId() for _ in range(20000)]
    assert len(set(ids)) == len(ids)
    # Same second and random part: only the counter differs, so order follows creation
    # except where the 3-byte counter wraps.
    counters = [int.from_bytes(i.binary[9:], "big") for i in ids]
    assert all((b - a) % 2**24 == 1 for a, b in zip(counters, counters[1:]))
    assert len({i.binary[4:9] for i in ids}) == 1


def test_objectids_from_many_threads_are_unique():
    out = []

    def make():
        out.extend(ObjectId() for _ in range(2000))

    threads = [threading.Thread(target=make) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(out)) == 16000


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# Forking is the point; a thread another test left in this process is none of its business.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_forked_child_draws_a_new_random_part():
    parent = ObjectId().binary[4:9]
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.write(write, ObjectId().binary[4:9])
        os._exit(0)
    os.waitpid(pid, 0)
    child = os.read(read, 5)
    assert child != parent and len(child) == 5


def test_objectid_parts_and_conversions():
    oid = ObjectId("0123456789abcdefABCDEF01")
    assert oid.binary == bytes.fromhex("0123456789abcdefabcdef01")
    assert str(oid) == "0123456789abcdefabcdef01"
    assert repr(oid) == "ObjectId('0123456789abcdefabcdef01')"
    assert ObjectId(oid) == oid and ObjectId(oid.binary) == oid
    assert oid.generation_time == datetime.datetime.fromtimestamp(0x01234567, utc)
    when = datetime.datetime(2020, 5, 6, 7, 8, 9, tzinfo=utc)
    assert ObjectId.from_datetime(when).generation_time == when
    assert pickle.loads(pickle.dumps(oid)) == oid
    assert hash(ObjectId(oid.binary)) == hash(oid)


# The first and last second the four bytes of its time hold, and one past each.
@pytest.mark.parametrize(
    ("when", "fits"),
    [
        (datetime.datetime(1970, 1, 1), True),
        (datetime.datetime(2106, 2, 7, 6, 28, 15), True),
        (datetime.datetime(1969, 12, 31, 23, 59, 59), False),
        (datetime.datetime(2106, 2, 7, 6, 28, 16), False),
        (datetime.datetime(2106, 2, 7, 7, 28, 15, tzinfo=FixedOffset(60, "plus-one")), True),
        (datetime.datetime(1970, 1, 1, tzinfo=FixedOffset(60, "plus-one")), False),
        (datetime.datetime(9999, 12, 31, 23, tzinfo=FixedOffset(-300, "minus-five")), False),
    ],
    ids=["first", "last", "before", "after", "aware-last", "aware-before", "past-9999-in-utc"],
)
def test_objectid_from_datetime_outside_its_time_range_is_a_value_error(when, fits):
    if fits:
        # Aware datetimes compare as instants; a naive one is taken as UTC.
        expected = when if when.tzinfo else when.replace(tzinfo=utc)
        assert ObjectId.from_datetime(when).generation_time == expected
    else:
        with pytest.raises(ValueError, match="^an ObjectId holds a time from 1970-01-01"):
            ObjectId.from_datetime(when)


def test_objectid_ordering_follows_bytes():
    low, high = ObjectId(b"\x00" * 12), ObjectId(b"\x00" * 11 + b"\x01")
    assert low < high <= high and high > low >= low and low != high
    assert sorted([high, low]) == [low, high]


@pytest.mark.parametrize(
    "value",
    ["", "0123", "0123456789abcdefabcdef0g", "0123456789abcdefabcdef012", " 123456789abcdefabcdef01",
     "0123456789abcdef abcdef0", b"short", b"x" * 13],
    ids=["empty", "short", "non-hex", "25-digits", "leading-space", "inner-space", "bytes-5",
         "bytes-13"],
)
def test_malformed_objectids_are_refused(value):
    with pytest.raises(InvalidId):
        ObjectId(value)
    assert not ObjectId.is_valid(value)


@pytest.mark.parametrize("value", [12, 1.5, ["x"]])
def test_objectid_of_wrong_type_is_a_type_error(value):
    with pytest.raises(TypeError):
        ObjectId(value)
    assert not ObjectId.is_valid(value)


# --- Binary and UUID representations --------------------------------------------------

UUID_VALUE = uuid.UUID("00112233-4455-6677-8899-aabbccddeeff")


@pytest.mark.parametrize(
    ("representation", "subtype", "stored"),
    [
        (STANDARD, 4, "00112233445566778899aabbccddeeff"),
        (PYTHON_LEGACY, 3, "00112233445566778899aabbccddeeff"),
        (JAVA_LEGACY, 3, "7766554433221100ffeeddccbbaa9988"),
        (CSHARP_LEGACY, 3, "33221100554477668899aabbccddeeff"),
    ],
    ids=["standard", "python-legacy", "java-legacy", "csharp-legacy"],
)
def test_uuid_layouts_byte_for_byte(representation, subtype, stored):
    binary = Binary.from_uuid(UUID_VALUE, representation)
    assert (binary.subtype, bytes(binary).hex()) == (subtype, stored)
    assert binary.as_uuid(representation) == UUID_VALUE


def test_uuid_under_unspecified_is_refused_with_what_to_set():
    with pytest.raises(ValueError, match="uuid_representation"):
        Binary.from_uuid(UUID_VALUE, UNSPECIFIED)


@pytest.mark.parametrize(
    ("binary", "representation"),
    [(Binary(b"x" * 16, 4), PYTHON_LEGACY), (Binary(b"x" * 16, 3), STANDARD),
     (Binary(b"x" * 16, 3), UNSPECIFIED), (Binary(b"x" * 15, 4), STANDARD)],
    ids=["standard-as-legacy", "legacy-as-standard", "unspecified", "short"],
)
def test_as_uuid_refuses_mismatches(binary, representation):
    with pytest.raises(ValueError):
        binary.as_uuid(representation)


def test_binary_subtype_and_equality():
    assert Binary(b"ab", 128).subtype == 128
    assert Binary(b"ab") != Binary(b"ab", 1) and Binary(b"ab") != b"ab"
    assert Binary(b"ab", 5) == Binary(b"ab", 5) and hash(Binary(b"ab", 5)) == hash(Binary(b"ab", 5))
    assert pickle.loads(pickle.dumps(Binary(b"ab", 7))) == Binary(b"ab", 7)
    assert repr(Binary(b"ab", 7)) == "Binary(b'ab', 7)"


@pytest.mark.parametrize(("subtype", "error"), [(256, ValueError), (-1, ValueError), ("1", TypeError)])
def test_binary_subtype_range(subtype, error):
    with pytest.raises(error):
        Binary(b"", subtype)


# --- Timestamp, Int64, keys, code, regex ----------------------------------------------


@pytest.mark.parametrize(
    ("time", "inc", "error"),
    [(-1, 0, ValueError), (0, 2**32, ValueError), (2**32, 0, ValueError), (1.5, 0, TypeError),
     (0, "1", TypeError)],
)
def test_timestamp_range_checks(time, inc, error):
    with pytest.raises(error):
        Timestamp(time, inc)


def test_timestamp_order_and_datetime():
    assert Timestamp(1, 2) < Timestamp(1, 3) < Timestamp(2, 0)
    assert Timestamp(0, 0) == Timestamp(0, 0) and hash(Timestamp(4, 5)) == hash(Timestamp(4, 5))
    assert Timestamp(2**32 - 1, 2**32 - 1).inc == 2**32 - 1
    when = datetime.datetime(2001, 1, 1, 3, tzinfo=FixedOffset(60, "plus-one"))
    assert Timestamp(when, 0).as_datetime() == when


def test_min_and_max_key_order_against_everything():
    for other in (0, "z", None, datetime.datetime.max, Int64(2**62)):
        assert MinKey() < other and MaxKey() > other
    assert MinKey() == MinKey() and MaxKey() == MaxKey() and MinKey() != MaxKey()
    assert MinKey() <= MinKey() and MaxKey() >= MaxKey() and not MinKey() < MinKey()


def test_int64_is_an_int_with_a_marker():
    value = Int64(5)
    assert value == 5 and isinstance(value, int) and value._type_marker == 18
    assert pickle.loads(pickle.dumps(value)) == 5


def test_code_scope_merges_keywords():
    code = Code("f()", {"a": 1}, b=2)
    assert str(code) == "f()" and code.scope == {"a": 1, "b": 2}
    assert Code("f()").scope is None and Code(code).scope == {"a": 1, "b": 2}
    assert Code("x") != Code("x", {}) and pickle.loads(pickle.dumps(code)) == code


def test_regex_from_native_and_letters():
    import re

    assert Regex.from_native(re.compile("a+", re.I | re.M)) == Regex("a+", re.I | re.M | re.U)
    assert Regex("a", "imx").flags == re.I | re.M | re.X
    assert Regex("[", 0).pattern == "["
    with pytest.raises(re.error):
        Regex("[").try_compile()
    with pytest.raises(ValueError):
        Regex("a", "q")


# --- DBRef ----------------------------------------------------------------------------


def test_dbref_document_order_and_extras():
    ref = DBRef("coll", 5, "db", {"x": 1}, y=2)
    doc = ref.as_doc()
    assert isinstance(doc, SON) and list(doc.items()) == [
        ("$ref", "coll"), ("$id", 5), ("$db", "db"), ("x", 1), ("y", 2)]
    assert list(DBRef("c", 1).as_doc()) == ["$ref", "$id"]
    assert ref.x == 1 and ref.y == 2
    with pytest.raises(AttributeError):
        ref.z
    assert ref == DBRef("coll", 5, "db", x=1, y=2) and ref != DBRef("coll", 5, "db")
    assert hash(ref) == hash(DBRef("coll", 5, "db", x=1, y=2))
    assert pickle.loads(pickle.dumps(ref)) == ref and copy.deepcopy(ref) == ref


@pytest.mark.parametrize(("args", "error"), [((1, 2), TypeError), (("c", 1, 2), TypeError)])
def test_dbref_checks_names(args, error):
    with pytest.raises(error):
        DBRef(*args)


# Extra fields named as the reference's own would replace them in the encoded document.
@pytest.mark.parametrize(
    ("database", "extra"),
    [(None, {"$id": 2}), (None, {"$ref": "other"}), ("db", {"$db": "other"})],
    ids=["id", "ref", "db"],
)
@pytest.mark.parametrize("how", ["keyword", "mapping"])
def test_dbref_refuses_extra_fields_that_would_replace_its_own(database, extra, how):
    args = ("c", 1, database) + ((extra,) if how == "mapping" else ())
    with pytest.raises(ValueError, match=re.escape(f"may not be named {next(iter(extra))!r}")):
        DBRef(*args, **(extra if how == "keyword" else {}))


def test_dbref_extra_db_without_a_database_reads_back_as_its_database():
    ref = DBRef("c", 1, **{"$db": "db"})
    assert bson.decode(bson.encode({"r": ref}))["r"] == DBRef("c", 1, "db")


# --- DatetimeMS and the bounds --------------------------------------------------------


def test_datetime_bounds_are_the_first_and_last_millisecond():
    epoch = datetime.datetime(1970, 1, 1, tzinfo=utc)
    assert _MIN_UTC == datetime.datetime(1, 1, 1, tzinfo=utc)
    assert _MAX_UTC == datetime.datetime(9999, 12, 31, 23, 59, 59, 999000, tzinfo=utc)
    assert _MIN_UTC + datetime.timedelta(milliseconds=-_MIN_UTC_MS) == epoch
    assert epoch + datetime.timedelta(milliseconds=_MAX_UTC_MS) == _MAX_UTC


AS_MS = bson.CodecOptions(datetime_conversion=bson.DatetimeConversion.DATETIME_MS)
JSON_AS_MS = json_util.JSONOptions(json_util.JSONMode.RELAXED, AS_MS)


# Moved to UTC these leave the years a datetime holds, not those of a BSON datetime.
@pytest.mark.parametrize(
    "moment",
    [
        datetime.datetime(9999, 12, 31, 23, tzinfo=FixedOffset(-300, "minus-five")),
        datetime.datetime(1, 1, 1, 1, tzinfo=FixedOffset(300, "plus-five")),
    ],
    ids=["after-9999", "before-1"],
)
def test_a_datetime_utc_moves_out_of_range_reads_as_the_encoder_writes_it(moment):
    written = bson.decode(bson.encode({"d": moment}), AS_MS)["d"]
    assert DatetimeMS(moment) == written
    # Extended JSON keeps such a datetime as its millisecond count, in either mode.
    assert json_util.dumps({"d": moment}) == json_util.dumps({"d": written})
    assert json_util.loads(json_util.dumps({"d": moment}), JSON_AS_MS) == {"d": written}


def test_datetime_ms_value_order_and_conversion():
    from bson import CodecOptions

    assert int(DatetimeMS(-1)) == -1 and DatetimeMS(1) > DatetimeMS(0)
    assert DatetimeMS(datetime.datetime(1970, 1, 1, 0, 0, 1)) == DatetimeMS(1000)
    assert DatetimeMS(1500).as_datetime() == datetime.datetime(1970, 1, 1, 0, 0, 1, 500000)
    zone = FixedOffset(-300, "minus-five")
    aware = DatetimeMS(0).as_datetime(CodecOptions(tz_aware=True, tzinfo=zone))
    assert aware.utcoffset() == datetime.timedelta(hours=-5) and aware.hour == 19
    with pytest.raises(OverflowError):
        DatetimeMS(_MAX_UTC_MS + 1).as_datetime()
    with pytest.raises(OverflowError):
        DatetimeMS(2**63)
