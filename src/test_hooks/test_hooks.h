// Functions for the tests and the fuzzer, built only with QUERN_TEST_HOOKS (the test builds):
// the installed module has none of them.
#pragma once

#include <Python.h>

#if QUERN_TEST_HOOKS

namespace quern::test_hooks {

// _arrow_test_capsules(schema, array[, addresses]): ("arrow_schema", "arrow_array") capsules built
// from nested tuples: a schema is (format, name, metadata pairs or None, children, dictionary or
// None) and an array is (length, null_count, offset, buffers, children, dictionary or None), its
// buffers bytes or None, its children a list or a count (a null pointer to that many). Nothing is
// checked: the point is to hand over what a hostile producer would. A list `addresses` receives
// the (address, size) of every buffer, which a test may then change while the array is read.
PyObject* _quern_arrow_test_capsules(PyObject* self, PyObject* args) noexcept;
// _arrow_validate(schema, array): the batch's rows once nanoarrow's full validation passes; for
// the fuzzer, which has no Arrow library to check batches with.
PyObject* _quern_arrow_validate(PyObject* self, PyObject* args) noexcept;

} // namespace quern::test_hooks

#define QUERN_TEST_HOOK_METHODS                                                                    \
    {"_arrow_test_capsules", quern::test_hooks::_quern_arrow_test_capsules, METH_VARARGS,          \
     "Build raw Arrow schema and array capsules, however inconsistent, for tests."},               \
        {"_arrow_validate", quern::test_hooks::_quern_arrow_validate, METH_VARARGS,                \
         "Validate a record batch fully; its row count."},

#else

#define QUERN_TEST_HOOK_METHODS

#endif
