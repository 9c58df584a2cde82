"""Re-framing the bytes of a BSON array of documents as those documents back to back."""

import array

import pytest

import bson._quern as quern
from bson.errors import InvalidBSON

from support.encode import h

EMPTY = "05000000 00"
ONE = "0c000000 10 6100 01000000 00"  # {"a": 1}

# (input hex, output hex)
GOOD = [
    pytest.param("05000000 00", "", id="empty-array"),
    pytest.param("0d000000 03 3000 " + EMPTY + " 00", EMPTY, id="one-empty-document"),
    pytest.param(
        "1c000000 03 3000 " + EMPTY + " 03 3100 " + ONE + " 00", EMPTY + ONE, id="two-documents"
    ),
    pytest.param(
        "1c000000 03 6100 " + EMPTY + " 03 6200 " + ONE + " 00", EMPTY + ONE, id="any-keys"
    ),
    pytest.param("0c000000 03 00 " + EMPTY + " 00", EMPTY, id="empty-key"),
    pytest.param(
        "0d000000 03 3000 05000000 ff 00", "05000000 ff", id="inner-content-not-validated"
    ),
]


@pytest.mark.parametrize("data, expected", GOOD)
def test_documents_back_to_back(data, expected):
    assert quern._array_of_documents_to_buffer(h(data)) == h(expected)


@pytest.mark.parametrize(
    "wrap", [bytes, bytearray, memoryview], ids=["bytes", "bytearray", "memoryview"]
)
def test_any_contiguous_byte_buffer(wrap):
    data = h("1c000000 03 3000 " + EMPTY + " 03 3100 " + ONE + " 00")
    result = quern._array_of_documents_to_buffer(wrap(data))
    assert type(result) is bytes
    assert result == h(EMPTY + ONE)


# (input hex, message); every one is InvalidBSON.
BAD = [
    pytest.param("", "not enough data for a BSON document", id="empty-input"),
    pytest.param("05000000", "not enough data for a BSON document", id="four-bytes"),
    pytest.param("04000000 00", "objsize too large", id="length-one-smaller"),
    pytest.param("06000000 00", "objsize too large", id="length-one-larger"),
    pytest.param("ffffffff 00", "objsize too large", id="negative-length"),
    pytest.param("05000000 01", "bad eoo", id="last-byte-not-zero"),
    pytest.param(
        "0c000000 10 3000 01000000 00", "array element was not an object", id="int32-element"
    ),
    pytest.param(
        "14000000 03 3000 " + EMPTY + " 10 3100 01000000 00", "array element was not an object",
        id="second-element-not-an-object",
    ),
    pytest.param("08000000 03 6162 00", "invalid array content", id="key-runs-to-the-end"),
    pytest.param("0a000000 03 616263 00 00", "invalid array content", id="one-byte-after-key"),
    pytest.param(
        "0b000000 03 3000 000000 00", "invalid array content", id="four-bytes-after-key"
    ),
    pytest.param("0d000000 03 3000 04000000 00 00", "invalid message size", id="length-4"),
    pytest.param("0d000000 03 3000 00000000 00 00", "invalid message size", id="length-0"),
    pytest.param(
        "0d000000 03 3000 06000000 00 00", "bad object or element length",
        id="runs-into-terminator",
    ),
    pytest.param(
        "0d000000 03 3000 ffffffff 00 00", "bad object or element length",
        id="length-far-beyond",
    ),
    pytest.param(
        "15000000 03 3000 " + EMPTY + " 03 3100 06000000 00 00", "bad object or element length",
        id="second-runs-past",
    ),
]


@pytest.mark.parametrize("data, message", BAD)
def test_refusals(data, message):
    with pytest.raises(InvalidBSON) as caught:
        quern._array_of_documents_to_buffer(h(data))
    assert str(caught.value) == message


def test_item_size_other_than_one():
    data = memoryview(array.array("i", [5, 0]))
    with pytest.raises(ValueError) as caught:
        quern._array_of_documents_to_buffer(data)
    assert str(caught.value) == "buffer data must be ascii or utf8"


def test_object_without_buffer_interface():
    with pytest.raises(TypeError):
        quern._array_of_documents_to_buffer(5)


def test_no_byte_beyond_the_input_is_read():
    # The embedded length claims far more than there is; the copy must never start.
    with pytest.raises(InvalidBSON, match="^bad object or element length$"):
        quern._array_of_documents_to_buffer(h("0d000000 03 3000 f0ffff7f 00 00"))


@pytest.mark.parametrize("args", [(), (b"", b"")], ids=["none", "two"])
def test_one_argument(args):
    with pytest.raises(TypeError):
        quern._array_of_documents_to_buffer(*args)
