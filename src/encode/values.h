// The writers of the package's value classes, for the walk's dispatch. Each writes the payload
// of `value` and sets the element's type at `type_byte`; 1, or 0 with an exception set.
#pragma once

#include <Python.h>

#include "base/pyref.h"
#include "encode/output.h"

namespace quern::encode {

// The attribute `name` of `object`, which must be a bytes object (else the interpreter's
// TypeError), with its storage; an empty holder with an exception set on failure.
[[nodiscard]] Ref bytes_attribute(PyObject* object, PyObject* name, char** data,
                                  Py_ssize_t* length) noexcept;

int write_binary(Encoder* e, PyObject* value, int type_byte) noexcept;
// The first `size` bytes of the bytes attribute `name` (ObjectId.binary, Decimal128.bid).
int write_fixed_bytes(Encoder* e, PyObject* value, int type_byte, PyObject* name, int size,
                      uint8_t code, const char* too_short) noexcept;
// Code, with its scope (a document) when it has one.
[[gnu::noinline]] int write_code(Encoder* e, PyObject* value, int type_byte) noexcept;
int write_timestamp(Encoder* e, PyObject* value, int type_byte) noexcept;
int write_int64(Encoder* e, PyObject* value, int type_byte) noexcept;
// A DBRef, as the document its as_doc() makes.
[[gnu::noinline]] int write_dbref(Encoder* e, PyObject* value, int type_byte) noexcept;
int write_datetime_ms(Encoder* e, PyObject* value, int type_byte) noexcept;
// A Regex or a compiled pattern: its `pattern` and the option letters of its `flags`.
int _write_regex_to_buffer(Encoder* e, int type_byte, PyObject* value, PyObject* _flags_str,
                           PyObject* _pattern_str) noexcept;

} // namespace quern::encode
