"""A sibling native module uses the encoder through the capsule table."""

import datetime
import uuid

import pytest

import bson
import bson._quern as quern
from bson import DEFAULT_CODEC_OPTIONS, CodecOptions, Int64, ObjectId
from bson.errors import InvalidDocument, InvalidStringData


DOCUMENTS = [
    {},
    {"a": 1, "_id": ObjectId(b"123456789012")},
    {"nested": {"x": [1, 2.5, "three", None, True]}, "big": Int64(2**40)},
    {"when": datetime.datetime(2001, 2, 3, 4, 5, 6, 7000), "raw": b"\x00\x01"},
    {"unicode": "h\u00e9llo \u2603", "list": [{"a": []}]},
]


@pytest.mark.parametrize("document", DOCUMENTS)
def test_write_dict_slot_matches_the_module(sibling, document):
    expected = quern._dict_to_bson(document, False, DEFAULT_CODEC_OPTIONS)
    assert sibling.encode(document, DEFAULT_CODEC_OPTIONS) == expected


def test_pair_slots_frame_a_document_like_the_module(sibling):
    pairs = [("a", 1), (b"b", "two"), ("c", {"d": [3]}), ("_id", 4)]
    # Written as an embedded document would be: "_id" keeps its place in the order given.
    expected = quern._dict_to_bson(
        {"a": 1, "b": "two", "c": {"d": [3]}, "_id": 4}, False, DEFAULT_CODEC_OPTIONS, 0
    )
    assert sibling.encode_pairs(pairs, DEFAULT_CODEC_OPTIONS) == expected


def test_errors_travel_through_the_slots(sibling):
    with pytest.raises(InvalidDocument, match="must not start with"):
        sibling.encode({"$bad": 1}, DEFAULT_CODEC_OPTIONS, True)
    with pytest.raises(InvalidDocument, match="documents must have only string keys"):
        sibling.encode_pairs([(1, 1)], DEFAULT_CODEC_OPTIONS)
    with pytest.raises(TypeError):
        sibling.encode({}, ("not", "options"))
    with pytest.raises(InvalidStringData):
        sibling.downcast(2**31 - 1, 1)


def test_codec_options_reach_the_encoder(sibling):
    options = CodecOptions(uuid_representation=4)
    value = {"u": uuid.UUID(int=1)}
    assert sibling.encode(value, options) == quern._dict_to_bson(value, False, options)


def test_number_writers_and_downcast(sibling):
    assert sibling.numbers(-2, 2**40, 1.0).hex() == (
        "feffffff" "0000000000010000" "000000000000f03f"
    )
    assert sibling.downcast(2147483646, 1) == 2147483647


def test_capsule_refuses_a_wrong_name(sibling):
    assert sibling.table_under("_quern._C_API") is True
    with pytest.raises(ValueError):
        sibling.table_under("bson._quern._C_API")
