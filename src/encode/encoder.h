// Python objects to BSON.
#pragma once

#include <Python.h>

#include "quern_api.h"

namespace quern {

// Writes `dict` as a document; the document's length, or 0 with an exception set.
int write_dict(PyObject* self, buffer_t buffer, PyObject* dict, unsigned char check_keys,
               const codec_options_t* options, unsigned char top_level) noexcept;

// Writes one element named by UTF-8 `name`; 1 on success or skip, 0 on failure.
int write_pair(PyObject* self, buffer_t buffer, const char* name, int name_length, PyObject* value,
               unsigned char check_keys, const codec_options_t* options,
               unsigned char allow_id) noexcept;

// Writes one element from a Python key; 1 on success or skip, 0 on failure.
int decode_and_write_pair(PyObject* self, buffer_t buffer, PyObject* key, PyObject* value,
                          unsigned char check_keys, const codec_options_t* options,
                          unsigned char top_level) noexcept;

// Module methods.
PyObject* _quern_dict_to_bson(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept;
// bson.encode: the usual call natively, anything else through the Python function it replaces.
PyObject* _quern_encode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept;
// _native_encode(function, CodecOptions, DEFAULT_CODEC_OPTIONS): keeps the three for
// _quern_encode and returns it as a function named encode.
PyObject* _quern_native_encode(PyObject* self, PyObject* args) noexcept;
// _encode_all(documents, check_keys, codec_options): the documents of an iterable end to end.
PyObject* _quern_encode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept;

} // namespace quern
