"""ctypes access to the native module's exported symbols and capsule table, for tests."""

import ctypes

import bson._quern as quern

LIB = ctypes.PyDLL(quern.__file__)  # keeps the interpreter lock and raises what a call sets


class Buffer(ctypes.Structure):
    _fields_ = [("buffer", ctypes.c_void_p), ("size", ctypes.c_int32), ("position", ctypes.c_int32)]


BufferP = ctypes.POINTER(Buffer)


class TypeRegistry(ctypes.Structure):
    _fields_ = [
        ("encoder_map", ctypes.c_void_p),
        ("decoder_map", ctypes.c_void_p),
        ("fallback_encoder", ctypes.c_void_p),
        ("registry_obj", ctypes.c_void_p),
        ("is_encoder_empty", ctypes.c_uint8),
        ("is_decoder_empty", ctypes.c_uint8),
        ("has_fallback_encoder", ctypes.c_uint8),
    ]


class CodecOptionsRecord(ctypes.Structure):
    _fields_ = [
        ("document_class", ctypes.c_void_p),
        ("tz_aware", ctypes.c_ubyte),
        ("uuid_rep", ctypes.c_ubyte),
        ("unicode_decode_error_handler", ctypes.c_char_p),
        ("tzinfo", ctypes.c_void_p),
        ("type_registry", TypeRegistry),
        ("datetime_conversion", ctypes.c_ubyte),
        ("options_obj", ctypes.c_void_p),
        ("is_raw_bson", ctypes.c_ubyte),
    ]


def _fn(name, restype, *argtypes):
    f = getattr(LIB, name)
    f.restype = restype
    f.argtypes = argtypes
    return f


buffer_new = _fn("kelvo_buffer_new", BufferP)
buffer_free = _fn("kelvo_buffer_free", ctypes.c_int, BufferP)
buffer_save_space = _fn("kelvo_buffer_save_space", ctypes.c_int, BufferP, ctypes.c_int)
buffer_write = _fn("kelvo_buffer_write", ctypes.c_int, BufferP, ctypes.c_char_p, ctypes.c_int)
buffer_get_position = _fn("kelvo_buffer_get_position", ctypes.c_int, BufferP)
buffer_get_buffer = _fn("kelvo_buffer_get_buffer", ctypes.c_void_p, BufferP)
buffer_update_position = _fn("kelvo_buffer_update_position", None, BufferP, ctypes.c_int)
long_long_to_str = _fn(
    "quern_long_long_to_str", ctypes.c_int, ctypes.c_longlong, ctypes.c_char_p, ctypes.c_size_t
)


def contents(buf):
    """The bytes written so far."""
    return ctypes.string_at(buffer_get_buffer(buf), buffer_get_position(buf))


_get_name = ctypes.pythonapi.PyCapsule_GetName
_get_name.restype = ctypes.c_char_p
_get_name.argtypes = [ctypes.py_object]
_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def capsule_name():
    return _get_name(quern._C_API).decode()


def capsule_table(name=b"_quern._C_API"):
    """The capsule's pointer under `name` (raises when the name does not match)."""
    return ctypes.cast(_get_pointer(quern._C_API, name), ctypes.POINTER(ctypes.c_void_p))


_SLOT_TYPES = {
    0: ctypes.PYFUNCTYPE(ctypes.c_int, BufferP, ctypes.c_char_p, ctypes.c_int),
    4: ctypes.PYFUNCTYPE(
        ctypes.c_int, ctypes.py_object, ctypes.py_object, ctypes.POINTER(CodecOptionsRecord)
    ),
    5: ctypes.PYFUNCTYPE(None, ctypes.POINTER(CodecOptionsRecord)),
    6: ctypes.PYFUNCTYPE(ctypes.c_int, BufferP, ctypes.c_double),
    7: ctypes.PYFUNCTYPE(ctypes.c_int, BufferP, ctypes.c_int32),
    8: ctypes.PYFUNCTYPE(ctypes.c_int, BufferP, ctypes.c_int64),
    9: ctypes.PYFUNCTYPE(None, BufferP, ctypes.c_int, ctypes.c_int32),
    10: ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_ssize_t, ctypes.c_uint8),
}


def slot(index):
    return _SLOT_TYPES[index](capsule_table()[index])
