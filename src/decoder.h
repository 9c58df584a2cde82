// BSON to Python objects.
#pragma once

#include <Python.h>

namespace quern {

// Module methods.
PyObject* _quern_bson_to_dict(PyObject* self, PyObject* args) noexcept;
PyObject* _quern_decode_all(PyObject* self, PyObject* args) noexcept;
PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept;

// Borrows a contiguous view of `exporter`; 1, or 0 with an exception set (view released).
int _get_buffer(PyObject* exporter, Py_buffer* view) noexcept;

} // namespace quern
