"""The 32-bit bounds of BSON lengths, reached with values of about two gigabytes.

Zero-filled bytes come from calloc, so a refusal that happens before the bytes are read costs
no physical memory; only the text cases and the document-size case touch their gigabytes.
"""

import pytest

import bson
from bson.errors import InvalidStringData

from support.encode import Marked, encode, encode_value

pytestmark = [pytest.mark.slow, pytest.mark.bigmem]

TOO_LONG = "^String length must be <= 2147483647$"
OVERFLOW = "^Document would overflow BSON size limit$"


class MarkedBytes(bytes):
    _type_marker = 5

    def __new__(cls, size, subtype):
        self = super().__new__(cls, size)
        self.subtype = subtype
        return self


@pytest.fixture(scope="module")
def longest_text():
    """2147483647 ASCII characters: one more than a BSON string can hold."""
    text = "a" * 2147483647
    yield text
    del text


@pytest.mark.parametrize(
    "wrap",
    [
        pytest.param(lambda text: {"v": text}, id="string-value"),
        pytest.param(lambda text: {text: 1}, id="key"),
    ],
)
def test_text_beyond_the_string_bound(longest_text, wrap):
    with pytest.raises(InvalidStringData, match=TOO_LONG):
        encode(wrap(longest_text))


def test_bytes_beyond_the_bound():
    data = bytes(2**31)
    with pytest.raises(InvalidStringData, match=TOO_LONG):
        encode_value(data)
    with pytest.raises(InvalidStringData, match=TOO_LONG):
        encode_value(Marked(101, raw=data))


def test_old_binary_bound_is_four_bytes_lower():
    data = MarkedBytes(2147483644, 2)
    with pytest.raises(InvalidStringData, match=TOO_LONG):
        encode_value(data)
    data.subtype = 0
    with pytest.raises(ValueError, match=OVERFLOW):
        encode_value(data)


def test_document_beyond_the_size_limit():
    data = bytes(2**30)
    with pytest.raises(ValueError, match=OVERFLOW):
        encode({"a": data, "b": data})


def test_stream_beyond_the_size_limit():
    # Each document fits; together they pass what one buffer can hold.
    data = bytes(2**30)
    with pytest.raises(ValueError, match="^document 1: Document would overflow BSON size limit$"):
        bson.encode_all([{"a": data}, {"b": data}])


def test_output_after_one_of_nearly_two_gigabytes():
    # The size of a large output is the first capacity of the next one, with an eighth added.
    size = len(bson.encode({"a": bytes(2**31 - 100)}))
    assert size == 2**31 - 100 + 13
    assert bson.encode({"b": 1}) == bytes.fromhex("0c000000 106200 01000000 00")
