// The entrances of the walk (encode/walk.cpp) for the entry points and the value writers. Each
// is the walk's own writer, out of line, so that the walk inside its translation unit is
// compiled as it would be alone; 1 (or a length) on success, 0 with an exception set.
#pragma once

#include <Python.h>

#include "base/pyref.h"
#include "encode/output.h"

namespace quern::encode {

// write_document: a mapping framed as a document, its "_id" first when `top_level`.
int write_mapping(Encoder* e, PyObject* mapping, unsigned char check_keys,
                  unsigned char top_level) noexcept;
// A document below the top level, with unchecked keys (a code scope, a DBRef's document).
int write_embedded(Encoder* e, PyObject* mapping) noexcept;
// One element named by the UTF-8 `name`.
int write_named(Encoder* e, const char* name, int name_length, PyObject* value,
                unsigned char check_keys, unsigned char allow_id) noexcept;
// One element named by a Python key.
int write_keyed(Encoder* e, PyObject* key, PyObject* value, unsigned char check_keys,
                unsigned char allow_id) noexcept;
// A raw document's bytes copied unchanged; their count, or 0 with an exception set.
int write_raw(Encoder* e, PyObject* raw) noexcept;
// The `raw` bytes of a raw document, refused unless they are a non-empty bytes object of a length
// BSON can hold; `*count` is that length. An empty holder with an exception set on failure.
[[nodiscard]] Ref raw_of(PyObject* raw, PyObject* raw_name, char** data, int* count) noexcept;

} // namespace quern::encode
