// Arrow record batches to BSON documents, one per row.
#pragma once

#include <Python.h>

namespace quern::arrow {

// _arrow_write(source, nulls_as_null, uuid_rep, write, convert, types[, flush_bytes]): the
// documents of every row of `source`, an "arrow_array_stream" capsule or a tuple of
// "arrow_schema" and "arrow_array" capsules. Returns the bytes, or None after handing them in
// pieces (of about `flush_bytes`, 1 MiB unless given) to `write` when that is not None.
// `convert(bson_type, path, texts)` turns text columns marked with a BSON type into elements
// (the type byte and the value's bytes). `types` is None or a dict of column paths to BSON type
// names, which stand in for the field metadata bson.type of those columns.
PyObject* _quern_arrow_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;

} // namespace quern::arrow
