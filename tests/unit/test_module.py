"""Start-up, method table, buffer unit and codec-option conversion of the native module."""

import ast
import ctypes
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import bson
import bson._quern as quern
from bson.errors import InvalidStringData

from support import capi
from support.hooks import NAMES as HOOKS


def run_python(code, *, path=None):
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = str(path)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,
    )


class Registry:
    """The three attributes the module reads from a type registry."""

    def __init__(self, encoders=None, decoders=None, fallback=None):
        self._encoder_map = encoders or {}
        self._decoder_map = decoders or {}
        self._fallback_encoder = fallback


def options_tuple(**overrides):
    items = dict(
        document_class=dict,
        tz_aware=False,
        uuid_rep=0,
        handler="strict",
        tzinfo=None,
        registry=Registry(),
        datetime_conversion=1,
    )
    items.update(overrides)
    return tuple(items.values())


# --- start-up -------------------------------------------------------------------------


def test_imports_in_a_fresh_interpreter():
    result = run_python(
        """
        import bson._quern as q
        names = sorted(n for n in dir(q) if not n.startswith("__"))
        print(names)
        """
    )
    assert result.returncode == 0, result.stderr
    names = set(ast.literal_eval(result.stdout.strip()))
    # The test hooks come all together, in the test builds, or not at all (in the wheel).
    assert names >= set(HOOKS) or not names & set(HOOKS), names
    assert sorted(names - set(HOOKS)) == (
        sorted(
            [
                "_C_API",
                "_array_of_documents_to_buffer",
                "_arrow_close",
                "_arrow_infer",
                "_arrow_mismatches",
                "_arrow_next",
                "_arrow_open",
                "_arrow_partitions",
                "_arrow_schema",
                "_arrow_write",
                "_bson_to_dict",
                "_decode_all",
                "_dict_to_bson",
                "_element_to_dict",
                "_encode_all",
                "_native_decode",
                "_native_encode",
                "_test_long_long_to_str",
                "_vector_header",
                "_vector_pack",
                "_vector_unpack",
            ]
        )
    )


@pytest.fixture
def doctored_package(tmp_path):
    """A copy of the installed package whose datetime bounds module a test may edit."""
    source = pathlib.Path(bson.__file__).parent
    shutil.copytree(source, tmp_path / "bson", ignore=shutil.ignore_patterns("__pycache__"))
    module = tmp_path / "bson" / "datetime_ms.py"

    def edit(extra):
        module.write_text(module.read_text() + "\n" + textwrap.dedent(extra))
        return tmp_path

    return edit


@pytest.mark.parametrize(
    ("edit", "error"),
    [
        ("del _MAX_UTC_MS", "AttributeError"),
        ("_MIN_UTC_MS = 'early'", "TypeError"),
        ("_MAX_UTC_MS = 2**64", "OverflowError"),
        ("del DatetimeMS", "AttributeError"),
    ],
    ids=["missing-bound", "non-integer-bound", "bound-too-large", "missing-class"],
)
def test_startup_failure_surfaces_the_failing_calls_exception(doctored_package, edit, error):
    path = doctored_package(edit)
    result = run_python(
        """
        import sys
        try:
            import bson._quern
        except BaseException as exc:
            print(type(exc).__name__)
            print("bson._quern" in sys.modules)
        """,
        path=path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [error, "False"]


def test_bound_of_minus_one_is_accepted(doctored_package):
    path = doctored_package("_MIN_UTC_MS = -1")
    result = run_python(
        """
        import bson._quern
        print("ok")
        """,
        path=path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_capsule_is_named_and_refuses_other_names():
    assert capi.capsule_name() == "_quern._C_API"
    assert capi.capsule_table()[0]
    with pytest.raises(ValueError):
        capi.capsule_table(b"bson._quern._C_API")


# --- method table ---------------------------------------------------------------------

METHOD_DOCS = {
    "_dict_to_bson": "convert a dictionary to a string containing its BSON representation.",
    "_bson_to_dict": "convert a BSON string to a SON object.",
    "_decode_all": "convert binary data to a sequence of documents.",
    "_element_to_dict": "Decode a single key, value pair.",
    "_array_of_documents_to_buffer": "Convert raw array of documents to a stream of BSON documents",
    "_native_encode": "encode, made native: the usual call runs without a Python frame.",
    "_native_decode": (
        "decode and decode_all, made native: the usual call runs without a Python frame."
    ),
    "_test_long_long_to_str": "Test conversion of extreme and common Py_ssize_t values to str.",
}


@pytest.mark.parametrize("name", METHOD_DOCS)
def test_method_docstrings(name):
    assert getattr(quern, name).__doc__ == METHOD_DOCS[name]


@pytest.mark.parametrize(
    ("call", "error"),
    [
        (lambda: quern._element_to_dict(b"", 0, 0, options_tuple()), TypeError),
        (lambda: quern._dict_to_bson({}, 256, options_tuple()), OverflowError),
        (lambda: quern._dict_to_bson({}, 0, options_tuple(), 256), OverflowError),
        (lambda: quern._dict_to_bson({}), TypeError),
        (lambda: quern._dict_to_bson({}, 0, options_tuple(), top_level=0), TypeError),
        (lambda: quern._bson_to_dict(b""), TypeError),
        (lambda: quern._decode_all(), TypeError),
        (lambda: quern._array_of_documents_to_buffer(), TypeError),
    ],
    ids=[
        "element-four-args",
        "check-keys-256",
        "top-level-256",
        "dict-one-arg",
        "dict-keyword",
        "bson-one-arg",
        "decode-all-no-args",
        "array-no-args",
    ],
)
def test_argument_errors(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("args", [(), (1, 2), ("a",)])
def test_long_long_to_str_self_test_returns_its_arguments(args):
    assert quern._test_long_long_to_str(*args) == args


# --- buffer unit ----------------------------------------------------------------------


@pytest.fixture
def buf():
    handle = capi.buffer_new()
    yield handle
    assert capi.buffer_free(handle) == 0


def test_new_buffer_is_empty_with_room_for_256(buf):
    assert (buf.contents.size, buf.contents.position) == (256, 0)


def test_growth_doubles_from_256_at_the_257th_byte(buf):
    assert capi.buffer_write(buf, b"x" * 256, 256) == 0
    assert buf.contents.size == 256
    assert capi.buffer_write(buf, b"y", 1) == 0
    assert (buf.contents.size, buf.contents.position) == (512, 257)
    assert capi.contents(buf) == b"x" * 256 + b"y"


@pytest.mark.parametrize(("need", "capacity"), [(300, 512), (1000, 1024), (0, 256)])
def test_reservation_grows_to_the_next_doubling(buf, need, capacity):
    assert capi.buffer_save_space(buf, need) == 0
    assert (buf.contents.size, buf.contents.position) == (capacity, need)


def test_reservation_returns_old_position_and_patch_is_little_endian(buf):
    capi.buffer_write(buf, b"ab", 2)
    assert capi.buffer_save_space(buf, 4) == 2
    assert capi.buffer_get_position(buf) == 6
    capi.slot(9)(buf, 2, 300)
    assert capi.contents(buf) == b"ab\x2c\x01\x00\x00"


@pytest.mark.parametrize(
    ("slot", "value", "expected"),
    [
        (6, 1.0, "000000000000f03f"),
        (6, -0.0, "0000000000000080"),
        (7, -1, "ffffffff"),
        (7, 0x01020304, "04030201"),
        (8, -1, "ffffffffffffffff"),
        (8, 2**63 - 1, "ffffffffffffff7f"),
    ],
)
def test_number_writers_append_little_endian(buf, slot, value, expected):
    assert capi.slot(slot)(buf, value) == 1
    assert capi.contents(buf).hex() == expected


def test_write_bytes_slot_has_success_sense_one(buf):
    assert capi.slot(0)(buf, b"abc", 3) == 1
    assert capi.contents(buf) == b"abc"


@pytest.mark.parametrize("size", [-1, 2**31 - 1])
def test_overflowing_write_raises_and_leaves_buffer_unchanged(buf, size):
    capi.buffer_write(buf, b"abcd", 4)
    with pytest.raises(ValueError, match="^Document would overflow BSON size limit$"):
        capi.buffer_save_space(buf, size)
    with pytest.raises(ValueError, match="^Document would overflow BSON size limit$"):
        capi.buffer_write(buf, b"", size)
    assert (buf.contents.size, buf.contents.position) == (256, 4)


def test_free_of_null_handle_returns_one():
    assert capi.buffer_free(None) == 1


def test_update_position_sets_position_without_checks(buf):
    capi.buffer_save_space(buf, 100)
    capi.buffer_update_position(buf, 0)
    assert (buf.contents.size, capi.buffer_get_position(buf)) == (256, 0)


@pytest.mark.parametrize(
    "value", [0, 7, -7, 10, -10, 2**63 - 1, -(2**63), 1234567890123456789]
)
def test_long_long_to_str(value):
    out = ctypes.create_string_buffer(21)
    assert capi.long_long_to_str(value, out, 21) == 0
    assert out.value == str(value).encode()


def test_long_long_to_str_refuses_small_area():
    out = ctypes.create_string_buffer(21)
    with pytest.raises(RuntimeError, match=r"^Buffer too small to hold long long: 20 < 21$"):
        capi.long_long_to_str(5, out, 20)


@pytest.mark.parametrize(
    ("size", "extra", "expected"),
    [(2147483646, 1, 2147483647), (2147483647, 0, 2147483647), (0, 1, 1)],
)
def test_downcast_and_check_narrows(size, extra, expected):
    assert capi.slot(10)(size, extra) == expected


@pytest.mark.parametrize(("size", "extra"), [(2147483647, 1), (2**40, 0), (2147483600, 255)])
def test_downcast_and_check_refuses(size, extra):
    with pytest.raises(InvalidStringData, match="^String length must be <= 2147483647$"):
        capi.slot(10)(size, extra)


# --- codec options --------------------------------------------------------------------


def convert(options):
    record = capi.CodecOptionsRecord()
    assert capi.slot(4)(quern, options, ctypes.byref(record)) == 1
    return record


def test_conversion_reads_every_item_and_release_is_idempotent():
    class Zone:
        pass

    zone = Zone()
    registry = Registry(encoders={int: str}, fallback=repr)
    options = options_tuple(tz_aware=True, uuid_rep=4, handler="replace", tzinfo=zone,
                            registry=registry, datetime_conversion=3)
    before = [sys.getrefcount(o) for o in (options, zone, registry)]
    record = convert(options)
    assert (record.tz_aware, record.uuid_rep, record.datetime_conversion) == (1, 4, 3)
    assert record.unicode_decode_error_handler == b"replace"
    assert record.tzinfo == id(zone) and record.options_obj == id(options)
    assert record.document_class == id(dict) and record.is_raw_bson == 0
    registry_record = record.type_registry
    assert registry_record.registry_obj == id(registry)
    assert (registry_record.is_encoder_empty, registry_record.is_decoder_empty) == (0, 1)
    assert registry_record.has_fallback_encoder == 1
    assert [sys.getrefcount(o) for o in (options, zone, registry)] == [b + 1 for b in before]
    capi.slot(5)(ctypes.byref(record))
    capi.slot(5)(ctypes.byref(record))
    assert [sys.getrefcount(o) for o in (options, zone, registry)] == before
    assert record.options_obj is None and record.type_registry.encoder_map is None


def test_none_handler_gives_null_pointer():
    record = convert(options_tuple(handler=None))
    try:
        assert record.unicode_decode_error_handler is None
    finally:
        capi.slot(5)(ctypes.byref(record))


class RawClass:
    _type_marker = 101


class BoolMarker:
    _type_marker = True


class FloatMarker:
    _type_marker = 101.0


class StrMarker:
    _type_marker = "101"


class NegativeMarker:
    _type_marker = -5


class RaisingMarker:
    @property
    def _type_marker(self):
        raise RuntimeError("boom")


@pytest.mark.parametrize(
    ("document_class", "raw"),
    [(RawClass, 1), (RawClass(), 1), (BoolMarker, 0), (FloatMarker, 0), (StrMarker, 0),
     (NegativeMarker, 0), (dict, 0), (RaisingMarker(), 0)],
    ids=["raw-class", "raw-instance", "bool", "float", "str", "negative", "none", "raising"],
)
def test_raw_document_class_is_recognised_by_exact_int_marker(document_class, raw):
    record = convert(options_tuple(document_class=document_class))
    try:
        assert record.is_raw_bson == raw
    finally:
        capi.slot(5)(ctypes.byref(record))


class HugeMarker:
    _type_marker = 2**70


@pytest.mark.parametrize(
    ("options", "error"),
    [
        (options_tuple()[:6], TypeError),
        (options_tuple() + (0,), TypeError),
        (options_tuple(uuid_rep=256), OverflowError),
        (options_tuple(uuid_rep=-1), OverflowError),
        (options_tuple(tz_aware="yes"), TypeError),
        (options_tuple(handler="bad\0name"), ValueError),
        (options_tuple(handler=b"strict"), TypeError),
        (list(options_tuple()), SystemError),
        (options_tuple(registry=object()), AttributeError),
        (options_tuple(registry=Registry(encoders=[(int, str)])), TypeError),
        (options_tuple(document_class=HugeMarker), OverflowError),
    ],
    ids=["six-items", "eight-items", "uuid-256", "uuid-negative", "tz-aware-str",
         "handler-nul", "handler-bytes", "not-a-tuple", "registry-without-maps",
         "registry-map-not-dict", "huge-marker"],
)
def test_conversion_failures_raise_and_leak_nothing(options, error):
    items = [o for o in options if not isinstance(o, (int, str, type(None)))]
    before = [sys.getrefcount(o) for o in items]
    record = capi.CodecOptionsRecord()
    with pytest.raises(error):
        capi.slot(4)(quern, options, ctypes.byref(record))
    assert [sys.getrefcount(o) for o in items] == before


@pytest.mark.parametrize("missing", ["_encoder_map", "_decoder_map", "_fallback_encoder"])
def test_registry_missing_an_attribute_releases_what_it_took(missing):
    registry = Registry(encoders={}, decoders={})
    taken = {name: getattr(registry, name) for name in ("_encoder_map", "_decoder_map")}
    delattr(registry, missing)
    before = {name: sys.getrefcount(value) for name, value in taken.items()}
    record = capi.CodecOptionsRecord()
    with pytest.raises(AttributeError):
        capi.slot(4)(quern, options_tuple(registry=registry), ctypes.byref(record))
    assert {name: sys.getrefcount(value) for name, value in taken.items()} == before
