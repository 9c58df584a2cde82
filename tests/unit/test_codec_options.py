"""CodecOptions validation and the type registry."""

import copy
import datetime
import decimal
import pickle
import re
import typing
import uuid

import pytest

import bson
from bson import (
    DEFAULT_CODEC_OPTIONS,
    SON,
    CodecOptions,
    DatetimeConversion,
    RawBSONDocument,
    TypeCodec,
    TypeDecoder,
    TypeEncoder,
    TypeRegistry,
)
from bson.tz_util import FixedOffset


def test_defaults_are_the_seven_items_the_native_module_parses():
    assert tuple(DEFAULT_CODEC_OPTIONS) == (
        dict, False, 0, "strict", None, DEFAULT_CODEC_OPTIONS.type_registry, 1)
    assert CodecOptions._fields == (
        "document_class", "tz_aware", "uuid_representation", "unicode_decode_error_handler",
        "tzinfo", "type_registry", "datetime_conversion")
    registry = DEFAULT_CODEC_OPTIONS.type_registry
    assert (registry._encoder_map, registry._decoder_map, registry._fallback_encoder) == (
        {}, {}, None)


def test_with_options_replaces_and_keeps():
    zone = FixedOffset(60, "one")
    options = DEFAULT_CODEC_OPTIONS.with_options(tz_aware=True, tzinfo=zone)
    assert (options.tz_aware, options.tzinfo, options.document_class) == (True, zone, dict)
    assert options == CodecOptions(tz_aware=True, tzinfo=zone)
    assert "tz_aware=True" in repr(options)
    with pytest.raises(TypeError):
        options.with_options(nonsense=1)


@pytest.mark.parametrize(
    ("kwargs", "error"),
    [
        ({"document_class": list}, TypeError),
        ({"document_class": 5}, TypeError),
        ({"tz_aware": 1}, TypeError),
        ({"uuid_representation": 7}, ValueError),
        ({"uuid_representation": True}, ValueError),
        ({"unicode_decode_error_handler": 5}, ValueError),
        ({"unicode_decode_error_handler": "a\0b"}, ValueError),
        ({"tzinfo": FixedOffset(0, "z")}, ValueError),
        ({"tz_aware": True, "tzinfo": "UTC"}, TypeError),
        ({"type_registry": {}}, TypeError),
        ({"datetime_conversion": 9}, ValueError),
    ],
    ids=["list-class", "non-class", "tz-aware-int", "uuid-7", "uuid-bool", "handler-int",
         "handler-nul", "tzinfo-without-aware", "tzinfo-str", "registry-dict", "conversion-9"],
)
def test_invalid_options_are_refused(kwargs, error):
    with pytest.raises(error):
        CodecOptions(**kwargs)


@pytest.mark.parametrize("document_class", [dict, SON, RawBSONDocument])
def test_accepted_document_classes(document_class):
    assert CodecOptions(document_class=document_class).document_class is document_class


@pytest.mark.parametrize(
    ("document_type", "document_class"),
    [(dict[str, typing.Any], dict), (SON[str, typing.Any], SON), (RawBSONDocument, RawBSONDocument)],
)
def test_subscripted_class_works_at_runtime(document_type, document_class):
    alias = CodecOptions[document_type]
    assert (typing.get_origin(alias), typing.get_args(alias)) == (CodecOptions, (document_type,))
    options = alias(document_class=document_class, tz_aware=True)
    assert type(options) is CodecOptions
    assert options == CodecOptions(document_class=document_class, tz_aware=True)


_COPIES = {
    **{f"pickle-{n}": lambda o, n=n: pickle.loads(pickle.dumps(o, n))
       for n in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "replace": lambda o: o._replace(),
    "make": lambda o: CodecOptions._make(o),
    "with-options": lambda o: o.with_options(),
}


@pytest.mark.parametrize("make_copy", _COPIES.values(), ids=_COPIES.keys())
@pytest.mark.parametrize(
    "options",
    [
        DEFAULT_CODEC_OPTIONS,
        CodecOptions(document_class=SON, tz_aware=True, tzinfo=FixedOffset(60, "one")),
        CodecOptions[RawBSONDocument](document_class=RawBSONDocument),
    ],
    ids=["default", "son", "raw-from-alias"],
)
def test_copies_are_equal_tuples_of_the_class(options, make_copy):
    copied = make_copy(options)
    assert type(copied) is CodecOptions and isinstance(copied, tuple)
    assert copied == options and tuple(copied) == tuple(options) and len(copied) == 7
    assert repr(copied) == repr(options)
    data = bson.encode({"a": {"b": 1}})
    assert bson.decode(data, copied) == bson.decode(data, options)


class DecimalCodec(TypeCodec):
    python_type = decimal.Decimal
    bson_type = bson.Decimal128

    def transform_python(self, value):
        return bson.Decimal128(value)

    def transform_bson(self, value):
        return value.to_decimal()


def test_registry_maps_and_round_trip():
    codec = DecimalCodec()
    registry = TypeRegistry([codec], fallback_encoder=str)
    assert registry._encoder_map == {decimal.Decimal: codec.transform_python}
    assert registry._decoder_map == {bson.Decimal128: codec.transform_bson}
    assert registry._fallback_encoder is str
    options = CodecOptions(type_registry=registry)
    doc = {"d": decimal.Decimal("1.25"), "other": complex(1, 2)}
    assert bson.decode(bson.encode(doc, codec_options=options), options) == {
        "d": decimal.Decimal("1.25"), "other": "(1+2j)"}


class NativeEncoder(TypeEncoder):
    def __init__(self, python_type):
        self._type = python_type

    @property
    def python_type(self):
        return self._type

    def transform_python(self, value):
        return value


@pytest.mark.parametrize(
    "python_type", [int, bool, str, dict, list, datetime.datetime, re.Pattern, uuid.UUID,
                    bson.ObjectId, bson.Int64]
)
def test_registry_refuses_encoders_the_codec_would_never_call(python_type):
    with pytest.raises(TypeError):
        TypeRegistry([NativeEncoder(python_type)])


def test_registry_refuses_non_codecs_and_uncallable_fallback():
    with pytest.raises(TypeError):
        TypeRegistry([object()])
    with pytest.raises(TypeError):
        TypeRegistry(fallback_encoder=5)


def test_decoders_may_target_any_decoded_type():
    class IntDecoder(TypeDecoder):
        bson_type = int

        def transform_bson(self, value):
            return value * 2

    options = CodecOptions(type_registry=TypeRegistry([IntDecoder()]))
    assert bson.decode(bson.encode({"n": 21}), options) == {"n": 42}


def test_datetime_conversion_codes():
    assert [int(m) for m in DatetimeConversion] == [1, 2, 3, 4]
    assert CodecOptions(datetime_conversion=3).datetime_conversion is DatetimeConversion.DATETIME_MS


class PropertyRegistry(TypeRegistry):
    @property
    def _fallback_encoder(self):
        return repr

    @_fallback_encoder.setter
    def _fallback_encoder(self, value):
        pass


class CountingRegistry(TypeRegistry):
    reads = 0

    def __getattribute__(self, name):
        if name == "_fallback_encoder":
            type(self).reads += 1
        return super().__getattribute__(name)


def test_registry_attributes_are_read_afresh_on_every_call():
    # The codec reads the registry's attributes on every call, whatever it read before: a
    # change to the instance, to its class or to a base takes effect at the next call.
    registry = TypeRegistry()
    options = CodecOptions(type_registry=registry)
    value = {"v": complex(1, 2)}
    for _ in range(3):
        with pytest.raises(bson.InvalidDocument):
            bson.encode(value, codec_options=options)
    registry._fallback_encoder = str
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": "(1+2j)"}
    registry._encoder_map = {complex: lambda c: c.real}
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": 1.0}
    del registry._encoder_map
    with pytest.raises(AttributeError, match="_encoder_map"):
        bson.encode(value, codec_options=options)
    registry._encoder_map = []
    with pytest.raises(TypeError, match="must be dicts"):
        bson.encode(value, codec_options=options)
    registry.__dict__["_encoder_map"] = {}
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": "(1+2j)"}
    # A class attribute that shadows nothing yet, then one that is a data descriptor.
    TypeRegistry._fallback_encoder = None
    try:
        assert bson.decode(bson.encode(value, codec_options=options)) == {"v": "(1+2j)"}
        TypeRegistry._fallback_encoder = property(lambda self: abs)
        assert bson.decode(bson.encode(value, codec_options=options)) == {"v": abs(1 + 2j)}
    finally:
        del TypeRegistry._fallback_encoder
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": "(1+2j)"}


class _Key(str):
    pass


@pytest.mark.parametrize(
    "extra",
    [{}, {_Key("x"): 1}, {1: 2}, {f"a{i}": i for i in range(10)}],
    ids=["plain", "str-subclass-key", "int-key", "many-attributes"],
)
def test_registry_instance_dicts_of_any_shape_give_the_attributes(extra):
    registry = TypeRegistry(fallback_encoder=str)
    registry.__dict__.update(extra)
    options = CodecOptions(type_registry=registry)
    value = {"v": complex(1, 2)}
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": "(1+2j)"}
    # The same name as a string of its own, not the interned one.
    del registry._fallback_encoder
    registry.__dict__["".join(["_fallback", "_encoder"])] = repr
    assert bson.decode(bson.encode(value, codec_options=options)) == {"v": repr(1 + 2j)}


def test_registry_subclasses_are_read_through_their_attributes():
    value = {"v": complex(1, 2)}
    options = CodecOptions(type_registry=PropertyRegistry())
    for _ in range(2):
        assert bson.decode(bson.encode(value, codec_options=options)) == {"v": repr(1 + 2j)}
    options = CodecOptions(type_registry=CountingRegistry())
    for count in range(1, 3):
        with pytest.raises(bson.InvalidDocument):
            bson.encode(value, codec_options=options)
        assert CountingRegistry.reads == count


def _set_fallback(registry, value):
    registry._fallback_encoder = value


def test_registry_changes_made_by_hot_code_show_at_the_next_call():
    # Stores from a loop the interpreter has specialised, on one registry used over and over.
    registry = TypeRegistry()
    options = CodecOptions(type_registry=registry)
    value = {"v": complex(1, 2)}
    for round in range(300):
        fallback = (str, repr, None)[round % 3]
        _set_fallback(registry, fallback)
        if fallback is None:
            with pytest.raises(bson.InvalidDocument):
                bson.encode(value, codec_options=options)
        else:
            assert bson.decode(bson.encode(value, codec_options=options)) == {"v": fallback(1 + 2j)}
        registry._encoder_map[complex] = abs
        assert bson.decode(bson.encode(value, codec_options=options)) == {"v": abs(1 + 2j)}
        registry._encoder_map.clear()


class OtherRegistry(TypeRegistry):
    pass


def _replace_dict(registry):
    registry.__dict__ = {"_encoder_map": {}, "_decoder_map": {}, "_fallback_encoder": abs}


def _update_through_vars(registry):
    vars(registry).update(_fallback_encoder=abs)


def _set_through_object(registry):
    object.__setattr__(registry, "_fallback_encoder", abs)


def _delete_and_add_back(registry):
    del registry._encoder_map
    del registry._fallback_encoder
    registry._fallback_encoder = abs
    registry._encoder_map = {}


def _change_class(registry):
    registry.__class__ = OtherRegistry
    OtherRegistry._fallback_encoder = property(lambda self: abs)


def _encode_with_other_options(registry):
    # A conversion of other options in between replaces what was kept of these.
    bson.encode({"a": 1}, codec_options=CodecOptions(type_registry=TypeRegistry()))
    registry._fallback_encoder = abs


def _add_many_attributes(registry):
    for i in range(40):
        setattr(registry, f"extra{i}", i)
    registry._fallback_encoder = abs


@pytest.mark.parametrize("change", [
    _replace_dict, _update_through_vars, _set_through_object, _delete_and_add_back,
    _change_class, _encode_with_other_options, _add_many_attributes,
])
def test_options_used_again_see_every_kind_of_registry_change(change):
    registry = TypeRegistry(fallback_encoder=str)
    options = CodecOptions(type_registry=registry)
    value = {"v": complex(1, 2)}
    # Decoded with the same options: the conversion kept for the next call is theirs.
    for _ in range(3):
        assert bson.decode(bson.encode(value, codec_options=options), options) == {"v": "(1+2j)"}
    try:
        change(registry)
        for _ in range(2):
            assert bson.decode(bson.encode(value, codec_options=options), options) == {
                "v": abs(1 + 2j)}
    finally:
        if "_fallback_encoder" in vars(OtherRegistry):
            del OtherRegistry._fallback_encoder


def test_options_used_again_see_decoder_map_changes():
    registry = TypeRegistry()
    options = CodecOptions(type_registry=registry)
    data = bson.encode({"v": 1})
    assert bson.decode(data, codec_options=options) == {"v": 1}
    registry._decoder_map = {int: lambda n: -n}
    assert bson.decode(data, codec_options=options) == {"v": -1}
    registry._decoder_map[int] = str
    assert bson.decode(data, codec_options=options) == {"v": "1"}


def test_a_fallback_that_encodes_with_other_options_keeps_each_call_right():
    inner = CodecOptions(type_registry=TypeRegistry(fallback_encoder=repr))

    def fallback(value):
        return bson.encode({"x": value}, codec_options=inner)

    outer = CodecOptions(type_registry=TypeRegistry(fallback_encoder=fallback))
    for _ in range(3):
        out = bson.decode(bson.encode({"v": complex(1, 2), "w": complex(3, 4)}, codec_options=outer))
        assert {k: bson.decode(v) for k, v in out.items()} == {
            "v": {"x": repr(1 + 2j)}, "w": {"x": repr(3 + 4j)}}
