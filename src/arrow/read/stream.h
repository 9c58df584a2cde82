// bson._quern's functions for reading BSON as Arrow (bson.arrow._read wraps them).
#pragma once

#include <Python.h>

namespace quern::arrow {

// _arrow_open(source, kind, schema, threads, batch_size, infer_documents, mismatch_null, offset,
// length, extended_json, unexpected_error): an "arrow_array_stream" capsule. `kind` 0 is a
// buffer, 1 a path as bytes, 2 a binary file object; `schema` an "arrow_schema" capsule or None:
// inferred from the first `infer_documents` documents, or from all of them when it is -1 (the
// source is read through first, and then again: a source that cannot seek from a temporary file
// that kept it).
PyObject* _quern_arrow_open(PyObject* self, PyObject* args) noexcept;
// _arrow_infer(source, kind, documents): the "arrow_schema" capsule inferred as _arrow_open
// infers it, without keeping what a source that cannot seek gave.
PyObject* _quern_arrow_infer(PyObject* self, PyObject* args) noexcept;
// _arrow_next(stream): the next batch as an "arrow_array" capsule, or None at the end.
PyObject* _quern_arrow_next(PyObject* self, PyObject* stream) noexcept;
// _arrow_schema(stream): the stream's schema as an "arrow_schema" capsule; given an
// "arrow_schema" capsule, a copy of it.
PyObject* _quern_arrow_schema(PyObject* self, PyObject* stream) noexcept;
// _arrow_mismatches(stream): (the values on_mismatch="null" nulled in the batches handed on, the
// path of the first or None).
PyObject* _quern_arrow_mismatches(PyObject* self, PyObject* stream) noexcept;
// _arrow_close(stream): releases the stream unless it was handed on.
PyObject* _quern_arrow_close(PyObject* self, PyObject* stream) noexcept;
// _arrow_partitions(path, parts): [(offset, length), ...] on document boundaries.
PyObject* _quern_arrow_partitions(PyObject* self, PyObject* args) noexcept;

} // namespace quern::arrow

#define QUERN_ARROW_READ_METHODS                                                                   \
    {"_arrow_open", quern::arrow::_quern_arrow_open, METH_VARARGS,                                 \
     "Open a BSON source as an Arrow stream."},                                                    \
        {"_arrow_infer", quern::arrow::_quern_arrow_infer, METH_VARARGS,                           \
         "Infer the Arrow schema of a BSON source."},                                              \
        {"_arrow_next", quern::arrow::_quern_arrow_next, METH_O,                                   \
         "The next record batch of an Arrow stream."},                                             \
        {"_arrow_schema", quern::arrow::_quern_arrow_schema, METH_O,                               \
         "The schema of an Arrow stream."},                                                        \
        {"_arrow_mismatches", quern::arrow::_quern_arrow_mismatches, METH_O,                       \
         "The values nulled in an Arrow stream's batches, and the first one's path."},             \
        {"_arrow_close", quern::arrow::_quern_arrow_close, METH_O, "Release an Arrow stream."},    \
        {"_arrow_partitions", quern::arrow::_quern_arrow_partitions, METH_VARARGS,                 \
         "Byte ranges of a BSON file on document boundaries."},
