"""Extended JSON over generated documents agrees with the native codec: canonical mode gives
back the very bytes, relaxed mode the values, and datetimes the encoder's milliseconds."""

import datetime
import json
import re
import struct

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import bson
from bson.binary import Binary
from bson.codec_options import CodecOptions, DatetimeConversion
from bson.datetime_ms import DatetimeMS
from bson.decimal128 import Decimal128
from bson.int64 import Int64
from bson.json_util import CANONICAL_JSON_OPTIONS, JSONMode, JSONOptions, dumps, loads
from bson.max_key import MaxKey
from bson.min_key import MinKey
from bson.objectid import ObjectId
from bson.regex import Regex
from bson.timestamp import Timestamp
from bson.tz_util import FixedOffset

bson_values = st.recursive(
    st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(2**63), 2**63 - 1),
        st.integers(-(2**63), 2**63 - 1).map(Int64),
        st.floats(allow_nan=False),
        st.text(),
        st.binary(max_size=40),
        st.tuples(st.binary(min_size=1, max_size=20), st.integers(1, 255))
        .filter(lambda t: t[1] not in (3, 4))
        .map(lambda t: Binary(*t)),
        st.binary(min_size=12, max_size=12).map(ObjectId),
        st.integers(-(2**62), 2**62).map(DatetimeMS),
        st.tuples(st.integers(0, 2**32 - 1), st.integers(0, 2**32 - 1)).map(
            lambda t: Timestamp(*t)
        ),
        st.decimals(allow_nan=False, places=5, min_value=-(10**20), max_value=10**20).map(
            lambda d: Decimal128(str(d))
        ),
        st.sampled_from([MinKey(), MaxKey()]),
        st.tuples(
            st.text(max_size=5).filter(lambda p: "\x00" not in p),
            st.sampled_from([0, re.I, re.L | re.S, re.M | re.U | re.X]),
        ).map(lambda t: Regex(*t)),
    ),
    lambda children: st.one_of(
        st.lists(children, max_size=4),
        st.dictionaries(st.text().filter(lambda k: "\x00" not in k), children, max_size=4),
    ),
    max_leaves=20,
)
documents = st.dictionaries(
    st.text(max_size=8).filter(lambda k: "\x00" not in k and not k.startswith("$")),
    bson_values,
    max_size=6,
)
MS = CodecOptions(datetime_conversion=DatetimeConversion.DATETIME_MS)
# No deadline: these check values, and run under the sanitizers too.
untimed = settings(deadline=None, suppress_health_check=[HealthCheck.too_slow])


@untimed
@given(documents)
def test_canonical_round_trip_is_byte_exact(document):
    encoded = bson.encode(document)
    options = JSONOptions(JSONMode.CANONICAL, MS)
    assert bson.encode(loads(dumps(bson.decode(encoded, MS), options), options)) == encoded


@untimed
@given(documents)
def test_relaxed_round_trip_keeps_the_values(document):
    decoded = bson.decode(bson.encode(document), MS)
    options = JSONOptions(JSONMode.RELAXED, MS)
    again = loads(dumps(decoded, options), options)
    assert dumps(again, options) == dumps(decoded, options)


@untimed
@given(
    st.datetimes(
        min_value=datetime.datetime(1, 1, 2),
        max_value=datetime.datetime(9999, 12, 30),
        timezones=st.none() | st.builds(FixedOffset, st.integers(-1439, 1439), st.just("z")),
    )
)
def test_datetime_milliseconds_agree_with_the_encoder(moment):
    encoded = bson.encode({"d": moment})
    (millis,) = struct.unpack_from("<q", encoded, 7)
    canonical = json.loads(dumps({"v": moment}, CANONICAL_JSON_OPTIONS))["v"]
    assert canonical == {"$date": {"$numberLong": str(millis)}}
