// BSON to Python objects.
#pragma once

#include <Python.h>

namespace quern {

// Module methods.
// Vector calls (the interpreter's fast calling convention), refusing keywords themselves.
PyObject* _quern_bson_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept;
PyObject* _quern_decode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;
PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept;
// _native_decode(decode, decode_all, CodecOptions, DEFAULT_CODEC_OPTIONS): keeps the four and
// returns native bson.decode and bson.decode_all, which hand unusual calls to the first two.
PyObject* _quern_native_decode(PyObject* self, PyObject* args) noexcept;

// The list that keeps decoded field names from one call to the next (module state), or null
// with an exception set.
PyObject* new_name_cache() noexcept;

// _array_of_documents_to_buffer(data): the documents of a BSON array, framed as an array
// document, laid end to end; it only reads the BSON it re-frames.
PyObject* _quern_array_of_documents_to_buffer(PyObject* self, PyObject* args) noexcept;

} // namespace quern
