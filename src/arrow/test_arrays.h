// Raw Arrow arrays for the tests and the fuzzer.
#pragma once

#include <Python.h>

namespace quern {

// _arrow_test_capsules(schema, array[, addresses]): ("arrow_schema", "arrow_array") capsules built
// from nested tuples: a schema is (format, name, metadata pairs or None, children, dictionary or
// None) and an array is (length, null_count, offset, buffers, children, dictionary or None), its
// buffers bytes or None, its children a list or a count (a null pointer to that many). Nothing is
// checked: the point is to hand over what a hostile producer would. A list `addresses` receives
// the (address, size) of every buffer, which a test may then change while the array is read.
PyObject* _quern_arrow_test_capsules(PyObject* self, PyObject* args) noexcept;

} // namespace quern
