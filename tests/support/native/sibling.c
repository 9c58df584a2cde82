/* A sibling native module that frames BSON through bson._quern's capsule, the way another
 * native module of the package would. Built by the tests only; it includes nothing of the
 * project but the public header. */
#include "quern_api.h"

/* PyInit_sibling fills both statics before it creates the module, so the methods below use them
   without a null check. */
static PyObject* quern_module; /* the `self` of the capsule's writers */
static void** api;

/* The cast hides a mismatch from the compiler: the function type and the slot index must name the
   same entry, or the call goes through the wrong signature. */
#define SLOT(type, index) ((type)api[index])

/* encode(document, codec_options, check_keys) -> bytes, through write_dict. */
static PyObject* sibling_encode(PyObject* self, PyObject* args) {
    PyObject *document, *options_obj, *result = NULL;
    /* The argument is optional, so this 0 stands when the caller leaves it out. The "b" format
       stores an unsigned char, which fixes the type. */
    unsigned char check_keys = 0;
    codec_options_t options;
    buffer_t buffer;
    (void)self;
    if (!PyArg_ParseTuple(args, "OO|b", &document, &options_obj, &check_keys)) {
        return NULL;
    }
    /* A failed conversion leaves no references in the record, so this path returns at once. After
       a success, every path must reach the destroy call. */
    if (!SLOT(quern_convert_codec_options_fn, QUERN_SLOT_CONVERT_CODEC_OPTIONS)(
            quern_module, options_obj, &options)) {
        return NULL;
    }
    buffer = kelvo_buffer_new();
    if (buffer != NULL) {
        /* Zero and negative results both count as failure and leave `result` NULL. */
        if (SLOT(quern_write_dict_fn, QUERN_SLOT_WRITE_DICT)(quern_module, buffer, document,
                                                             check_keys, &options, 1) > 0) {
            /* The bytes object takes its own copy, so the buffer can be freed straight afterwards. */
            result = PyBytes_FromStringAndSize(kelvo_buffer_get_buffer(buffer),
                                               kelvo_buffer_get_position(buffer));
        }
        kelvo_buffer_free(buffer);
    }
    SLOT(quern_destroy_codec_options_fn, QUERN_SLOT_DESTROY_CODEC_OPTIONS)(&options);
    return result;
}

/* encode_pairs(pairs, codec_options) -> bytes: frames a document by hand from (key, value)
 * pairs; str keys go through decode_and_write_pair, bytes keys through write_pair. */
static PyObject* sibling_encode_pairs(PyObject* self, PyObject* args) {
    PyObject *pairs, *options_obj, *result = NULL;
    codec_options_t options;
    buffer_t buffer;
    int length_at, ok = 1;
    Py_ssize_t i;
    (void)self;
    /* Requiring a list here is what makes the unchecked PyList_GET_SIZE and PyList_GET_ITEM macros
       below valid. */
    if (!PyArg_ParseTuple(args, "O!O", &PyList_Type, &pairs, &options_obj)) {
        return NULL;
    }
    if (!SLOT(quern_convert_codec_options_fn, QUERN_SLOT_CONVERT_CODEC_OPTIONS)(
            quern_module, options_obj, &options)) {
        return NULL;
    }
    buffer = kelvo_buffer_new();
    if (buffer == NULL) {
        goto done;
    }
    /* The total length is known only at the end, so four bytes are reserved now and their offset
       kept. A negative offset means failure and skips both the loop and the framing. */
    length_at = kelvo_buffer_save_space(buffer, 4);
    ok = length_at >= 0;
    for (i = 0; ok && i < PyList_GET_SIZE(pairs); i++) {
        PyObject *key, *value;
        /* An item that is not a tuple of exactly two raises here, and clearing `ok` ends the loop
           with that exception set. */
        if (!PyArg_ParseTuple(PyList_GET_ITEM(pairs, i), "OO", &key, &value)) {
            ok = 0;
        } else if (PyBytes_Check(key)) {
            ok = SLOT(quern_write_pair_fn, QUERN_SLOT_WRITE_PAIR)(
                quern_module, buffer, PyBytes_AS_STRING(key), (int)PyBytes_GET_SIZE(key), value,
                0, &options, 1);
        } else {
            /* Every key that is not bytes comes here, not just str, so refusing other types is
               left to the slot. */
            ok = SLOT(quern_decode_and_write_pair_fn, QUERN_SLOT_DECODE_AND_WRITE_PAIR)(
                quern_module, buffer, key, value, 0, &options, 0);
        }
    }
    /* The closing byte goes in before the length is computed, so that the length counts it. */
    if (ok && SLOT(quern_buffer_write_bytes_fn, QUERN_SLOT_BUFFER_WRITE_BYTES)(buffer, "", 1)) {
        /* The length covers its own four bytes as well: an empty list gives 4 + 1 = 5. */
        SLOT(quern_buffer_write_int32_at_position_fn, QUERN_SLOT_BUFFER_WRITE_INT32_AT_POSITION)(
            buffer, length_at, kelvo_buffer_get_position(buffer) - length_at);
        result = PyBytes_FromStringAndSize(kelvo_buffer_get_buffer(buffer),
                                           kelvo_buffer_get_position(buffer));
    }
    kelvo_buffer_free(buffer);
/* A failed buffer allocation jumps here, past the free, because the options still have to be
   released. */
done:
    SLOT(quern_destroy_codec_options_fn, QUERN_SLOT_DESTROY_CODEC_OPTIONS)(&options);
    return result;
}

/* numbers(int32, int64, double) -> bytes written by the three number writers. */
static PyObject* sibling_numbers(PyObject* self, PyObject* args) {
    int i32;
    long long i64;
    double d;
    PyObject* result = NULL;
    buffer_t buffer;
    (void)self;
    if (!PyArg_ParseTuple(args, "iLd", &i32, &i64, &d)) {
        return NULL;
    }
    buffer = kelvo_buffer_new();
    if (buffer == NULL) {
        return NULL;
    }
    /* The chain stops at the first writer that fails. When all succeed the result is 4 + 8 + 8 =
       20 bytes, in argument order. */
    if (SLOT(quern_buffer_write_int32_fn, QUERN_SLOT_BUFFER_WRITE_INT32)(buffer, i32) &&
        SLOT(quern_buffer_write_int64_fn, QUERN_SLOT_BUFFER_WRITE_INT64)(buffer, i64) &&
        SLOT(quern_buffer_write_double_fn, QUERN_SLOT_BUFFER_WRITE_DOUBLE)(buffer, d)) {
        result = PyBytes_FromStringAndSize(kelvo_buffer_get_buffer(buffer),
                                           kelvo_buffer_get_position(buffer));
    }
    kelvo_buffer_free(buffer);
    return result;
}

/* downcast(size, extra) -> the narrowed length. */
static PyObject* sibling_downcast(PyObject* self, PyObject* args) {
    Py_ssize_t size;
    unsigned char extra;
    int narrowed;
    (void)self;
    if (!PyArg_ParseTuple(args, "nb", &size, &extra)) {
        return NULL;
    }
    narrowed = SLOT(quern_downcast_and_check_fn, QUERN_SLOT_DOWNCAST_AND_CHECK)(size, extra);
    /* A negative length signals failure, and returning NULL relies on the slot having set the
       exception. */
    return narrowed < 0 ? NULL : PyLong_FromLong(narrowed);
}

/* table_under(name) -> True when the capsule yields its table under `name`. */
static PyObject* sibling_table_under(PyObject* self, PyObject* args) {
    const char* name;
    PyObject* capsule;
    void* table;
    (void)self;
    if (!PyArg_ParseTuple(args, "s", &name)) {
        return NULL;
    }
    capsule = PyObject_GetAttrString(quern_module, "_C_API");
    if (capsule == NULL) {
        return NULL;
    }
    /* PyCapsule_GetPointer compares names and raises ValueError on a difference, so a wrong name
       gives an exception rather than False. */
    table = PyCapsule_GetPointer(capsule, name);
    /* The table pointer is only compared afterwards, not read through, so the capsule reference
       can go now. */
    Py_DECREF(capsule);
    if (table == NULL) {
        return NULL;
    }
    return PyBool_FromLong(table == (void*)api);
}

static PyMethodDef sibling_methods[] = {
    {"encode", sibling_encode, METH_VARARGS, NULL},
    {"encode_pairs", sibling_encode_pairs, METH_VARARGS, NULL},
    {"numbers", sibling_numbers, METH_VARARGS, NULL},
    {"downcast", sibling_downcast, METH_VARARGS, NULL},
    {"table_under", sibling_table_under, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

/* The size of -1 says that the module keeps its state in globals, as the two statics above do. */
static struct PyModuleDef sibling_module = {
    PyModuleDef_HEAD_INIT, "sibling", NULL, -1, sibling_methods, NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PyInit_sibling(void) {
    /* The import comes first, so a failure leaves no module object to release. */
    api = quern_import_api(&quern_module);
    if (api == NULL) {
        return NULL;
    }
    return PyModule_Create(&sibling_module);
}
