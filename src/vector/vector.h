// Binary vectors (binary subtype 9): packing Python numbers and typed buffers into the payload
// and unpacking it into lists.
#pragma once

#include <Python.h>

namespace quern {

// _vector_pack(vector, dtype, padding, cls): a new `cls` (bytes or a subclass of it) holding the
// payload of `vector`, a sequence of numbers or a buffer of matching items.
PyObject* _quern_vector_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
// _vector_unpack(payload): (dtype, padding, items) of a valid payload.
PyObject* _quern_vector_unpack(PyObject* self, PyObject* payload) noexcept;
// _vector_header(payload): (dtype, padding) of a valid payload, with no items made.
PyObject* _quern_vector_header(PyObject* self, PyObject* payload) noexcept;

} // namespace quern
