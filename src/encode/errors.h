// The errors the encoder raises with messages of its own.
#pragma once

#include <Python.h>

namespace quern::encode {

// Raises the bson.errors class `name` with a message object (consumed); if either is missing,
// the failure that made it so stands instead.
void raise_error_with(const char* name, PyObject* message) noexcept;

// InvalidDocument with `format` filled in with the key, the UTF-8 `name`, as text.
void raise_bad_key(const char* format, const char* name, int name_length) noexcept;

// TypeError: the object to encode as a document is not a mapping.
[[gnu::cold]] void raise_not_a_mapping(PyObject* object) noexcept;

// The final refusal of a value that no rule could write.
[[gnu::cold]] void _set_cannot_encode(PyObject* value) noexcept;

} // namespace quern::encode
