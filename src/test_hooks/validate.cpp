// A record batch checked by nanoarrow's full validation, for the fuzzer.
#include "test_hooks/test_hooks.h"

#include "nanoarrow/nanoarrow.h"

namespace quern::test_hooks {

// Borrows the two structs from their capsules, lays an array view over them and has nanoarrow
// check it, returning the row count or raising; neither struct is released here, so the capsules
// keep ownership.
PyObject* _quern_arrow_validate(PyObject*, PyObject* args) noexcept {
    PyObject* schema_obj;
    PyObject* array_obj;
    if (!PyArg_ParseTuple(args, "OO:_arrow_validate", &schema_obj, &array_obj)) {
        return nullptr;
    }
    auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(schema_obj, "arrow_schema"));
    auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(array_obj, "arrow_array"));
    // PyCapsule_GetPointer has already set the exception for a wrong object or capsule name.
    if (schema == nullptr || array == nullptr) {
        return nullptr;
    }
    // A consumer that takes the contents nulls release but leaves the capsule's pointer in place.
    if (schema->release == nullptr || array->release == nullptr) {
        PyErr_SetString(PyExc_ValueError, "the schema or array was moved out of its capsule");
        return nullptr;
    }
    ArrowArrayView view;
    ArrowError error;
    error.message[0] = '\0';
    // Order matters: the schema gives the view its layout, which SetArray needs to size the
    // buffers that validation then reads.
    const bool valid =
        ArrowArrayViewInitFromSchema(&view, schema, &error) == NANOARROW_OK &&
        ArrowArrayViewSetArray(&view, array, &error) == NANOARROW_OK &&
        ArrowArrayViewValidate(&view, NANOARROW_VALIDATION_LEVEL_FULL, &error) == NANOARROW_OK;
    // Runs on success and failure alike, since the view may own allocated children.
    ArrowArrayViewReset(&view);
    if (!valid) {
        PyErr_Format(PyExc_AssertionError, "an invalid Arrow array: %s", error.message);
        return nullptr;
    }
    return PyLong_FromLongLong(array->length);
}

} // namespace quern::test_hooks
