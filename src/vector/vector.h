// Binary vectors (binary subtype 9): packing Python numbers and typed buffers into the payload
// and unpacking it into lists.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace quern {

// Whether the `size` bytes at `data` are a valid vector payload by the rules that
// Binary.from_vector and as_vector apply (a known dtype byte, its padding rule, whole elements,
// no set bits under the padding): true with the dtype byte in *dtype, else false with the
// reason, as their ValueError says it, in `why`. Needs no interpreter lock.
bool vector_payload_valid(const uint8_t* data, Py_ssize_t size, uint8_t* dtype, char* why,
                          size_t why_size) noexcept;

// _vector_pack(vector, dtype, padding, cls): a new `cls` (bytes or a subclass of it) holding the
// payload of `vector`, a sequence of numbers or a buffer of matching items.
PyObject* _quern_vector_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargs) noexcept;
// _vector_unpack(payload): (dtype, padding, items) of a valid payload.
PyObject* _quern_vector_unpack(PyObject* self, PyObject* payload) noexcept;
// _vector_header(payload): (dtype, padding) of a valid payload, with no items made.
PyObject* _quern_vector_header(PyObject* self, PyObject* payload) noexcept;

} // namespace quern
