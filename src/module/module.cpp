// Module frame of bson._quern: definition, per-module state, start-up, collector hooks and the
// capsule for sibling native modules.
#include "state/module_state.h"

#include "base/buffer.h"
#include "options/codec_options.h"
#include "decode/decoder.h"
#include "cpython/dict_storage.h"
#include "encode/encoder.h"
#include "base/pyref.h"
#include "cpython/compat.h"
#include "vector/vector.h"
#include "arrow/read/stream.h"
#include "test_hooks/test_hooks.h"
#include "arrow/write/writer.h"

// Importing the module gets only a definition back from the init function; the interpreter then
// creates the module and runs the exec slot, which does the real start-up. That step takes the
// datetime C API, fills the function table, loads into the module's state the Python objects and
// strings used later, and publishes the table as a capsule last. The state belongs to one module
// object, and the traverse and clear hooks walk it by the same macro lists. This pointer and the
// function table are instead shared by the whole process. The error helpers at the end look their
// exception class up by name on each call.
PyDateTime_CAPI* quern_datetime_api = nullptr;

namespace quern {
namespace {

// The capsule's table: process-wide and rewritten with the same pointers by every start-up.
void* _quern_API[QUERN_API_SLOTS];

// Imports `module_name` and stores a new reference to its attribute in *object; 0 on success,
// 1 when the import failed, 2 when the attribute lookup failed.
int _load_object(PyObject** object, const char* module_name, const char* object_name) noexcept {
    *object = nullptr;
    // The module reference is dropped on return; the attribute's own reference keeps the object
    // alive.
    Ref module = Ref::steal(PyImport_ImportModule(module_name));
    if (!module) {
        return 1;
    }
    *object = PyObject_GetAttrString(module.get(), object_name);
    return *object == nullptr ? 2 : 0;
}

// Fills the state in dependency order and returns 0, or 1 at the first failure. What was stored
// before a failure stays in the state, where the clear hook can release it: fields not yet reached
// are still null, since module state starts zeroed.
int _load_python_objects(PyObject* m) noexcept {
    module_state* state = get_state(m);
    if (state == nullptr) {
        return 1;
    }
// One interned string for each entry of the list, with the early return inside the macro.
// Interning matters: the registry lookup in the codec options compares dict keys with these
// strings by pointer. They come first because the tzinfo name is used as a key further down.
#define QUERN_MAKE_STRING(name, text)                                                              \
    if ((state->name = PyUnicode_InternFromString(text)) == nullptr) {                             \
        return 1;                                                                                  \
    }
    QUERN_STATE_STRINGS(QUERN_MAKE_STRING)
#undef QUERN_MAKE_STRING

    struct {
        // Address of the state field that takes ownership of the loaded object.
        PyObject** into;
        const char* module;
        const char* attribute;
    } const loads[] = {
        {&state->Binary, "bson.binary", "Binary"},
        {&state->Code, "bson.code", "Code"},
        {&state->ObjectId, "bson.objectid", "ObjectId"},
        {&state->DBRef, "bson.dbref", "DBRef"},
        {&state->Timestamp, "bson.timestamp", "Timestamp"},
        {&state->MinKey, "bson.min_key", "MinKey"},
        {&state->MaxKey, "bson.max_key", "MaxKey"},
        {&state->UTC, "bson.tz_util", "utc"},
        {&state->Regex, "bson.regex", "Regex"},
        {&state->BSONInt64, "bson.int64", "Int64"},
        {&state->Decimal128, "bson.decimal128", "Decimal128"},
        {&state->UUID, "uuid", "UUID"},
        {&state->Mapping, "collections.abc", "Mapping"},
        {&state->DatetimeMS, "bson.datetime_ms", "DatetimeMS"},
    };
    for (const auto& load : loads) {
        if (_load_object(load.into, load.module, load.attribute) != 0) {
            return 1;
        }
    }
    // The two millisecond bounds are wanted only as C integers, so their Python objects are held
    // by local Refs and released on return; the two datetime bounds stay in the state as objects.
    PyObject* raw_min = nullptr;
    PyObject* raw_max = nullptr;
    if (_load_object(&raw_min, "bson.datetime_ms", "_MIN_UTC_MS") != 0) {
        return 1;
    }
    Ref min_ms = Ref::steal(raw_min);
    if (_load_object(&raw_max, "bson.datetime_ms", "_MAX_UTC_MS") != 0) {
        return 1;
    }
    Ref max_ms = Ref::steal(raw_max);
    if (_load_object(&state->min_datetime, "bson.datetime_ms", "_MIN_UTC") != 0 ||
        _load_object(&state->max_datetime, "bson.datetime_ms", "_MAX_UTC") != 0) {
        return 1;
    }
    state->min_millis = PyLong_AsLongLong(min_ms.get());
    state->max_millis = PyLong_AsLongLong(max_ms.get());
    // -1 is both the error result and a possible value, so it counts as a failure only when an
    // exception is set as well; a bound of exactly -1 is accepted.
    if ((state->min_millis == -1 || state->max_millis == -1) && PyErr_Occurred()) {
        return 1;
    }

    // An empty argument tuple and a dict holding UTC under the tzinfo name, built once. The dict
    // needs both the interned strings and the UTC object, so it cannot move above the loads.
    if ((state->replace_args = PyTuple_New(0)) == nullptr) {
        return 1;
    }
    if ((state->replace_kwargs = PyDict_New()) == nullptr) {
        return 1;
    }
    if (PyDict_SetItem(state->replace_kwargs, state->_tzinfo_str, state->UTC) < 0) {
        return 1;
    }
    if ((state->name_cache = new_name_cache()) == nullptr) {
        return 1;
    }

    // The type of compiled patterns, found by compiling the empty bytes pattern.
    Ref empty = Ref::steal(PyBytes_FromString(""));
    if (!empty) {
        state->REType = nullptr;
        return 1;
    }
    PyObject* raw_compile = nullptr;
    if (_load_object(&raw_compile, "re", "compile") != 0) {
        state->REType = nullptr;
        return 1;
    }
    Ref compile = Ref::steal(raw_compile);
    Ref compiled = Ref::steal(PyObject_CallOneArg(compile.get(), empty.get()));
    if (!compiled) {
        state->REType = nullptr;
        return 1;
    }
    // Py_TYPE gives a borrowed reference, and the pattern it came from is released on return, so
    // the state takes its own.
    state->REType = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(compiled.get())));
    return 0;
}

// Runs once for each module object created, and returns 0, or -1 to make the import fail.
int _quern_exec(PyObject* m) noexcept {
    quern_datetime_api =
        static_cast<PyDateTime_CAPI*>(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    if (quern_datetime_api == nullptr) {
        return -1;
    }

    // The casts erase every signature, so the compiler cannot check users of the table: a slot's
    // index and its function's signature must stay in step with the code that calls through it.
    _quern_API[QUERN_SLOT_BUFFER_WRITE_BYTES] = reinterpret_cast<void*>(buffer_write_bytes);
    _quern_API[QUERN_SLOT_WRITE_DICT] = reinterpret_cast<void*>(write_dict);
    _quern_API[QUERN_SLOT_WRITE_PAIR] = reinterpret_cast<void*>(write_pair);
    _quern_API[QUERN_SLOT_DECODE_AND_WRITE_PAIR] = reinterpret_cast<void*>(decode_and_write_pair);
    _quern_API[QUERN_SLOT_CONVERT_CODEC_OPTIONS] = reinterpret_cast<void*>(convert_codec_options);
    _quern_API[QUERN_SLOT_DESTROY_CODEC_OPTIONS] = reinterpret_cast<void*>(destroy_codec_options);
    _quern_API[QUERN_SLOT_BUFFER_WRITE_DOUBLE] = reinterpret_cast<void*>(buffer_write_double);
    _quern_API[QUERN_SLOT_BUFFER_WRITE_INT32] = reinterpret_cast<void*>(buffer_write_int32);
    _quern_API[QUERN_SLOT_BUFFER_WRITE_INT64] = reinterpret_cast<void*>(buffer_write_int64);
    _quern_API[QUERN_SLOT_BUFFER_WRITE_INT32_AT_POSITION] =
        reinterpret_cast<void*>(buffer_write_int32_at_position);
    _quern_API[QUERN_SLOT_DOWNCAST_AND_CHECK] = reinterpret_cast<void*>(_downcast_and_check);

    // No destructor is given, as the capsule points at static storage that outlives it.
    Ref capsule =
        Ref::steal(PyCapsule_New(static_cast<void*>(_quern_API), QUERN_CAPSULE_NAME, nullptr));
    if (!capsule) {
        return -1;
    }
    // The capsule is attached only after this succeeds, so the table is not published by a module
    // whose state is incomplete.
    if (_load_python_objects(m) != 0 || !dict_storage::check_layout()) {
        return -1;
    }
    // PyModule_Add takes over the reference even when it fails, hence release() rather than get().
    if (PyModule_Add(m, "_C_API", capsule.release()) < 0) {
        return -1;
    }
    return 0;
}

// Reports each object the state holds to the cycle collector. Py_VISIT skips null fields, so a
// half-filled state is fine, and returns from here at once if the visitor gives a nonzero result.
// The macro ignores whatever follows the name in a list entry, which lets lists of different
// shapes share it.
int _quern_traverse(PyObject* m, visitproc visit, void* arg) noexcept {
    module_state* state = get_state(m);
    if (state == nullptr) {
        return 0;
    }
#define QUERN_VISIT(name, ...) Py_VISIT(state->name);
    QUERN_STATE_OBJECTS(QUERN_VISIT)
    QUERN_STATE_STRINGS(QUERN_VISIT)
    QUERN_STATE_CACHES(QUERN_VISIT)
#undef QUERN_VISIT
    return 0;
}

// Must cover the same lists as the traverse hook. Py_CLEAR sets a field to null before dropping
// the reference, so code run by the release never sees a stale pointer, and a second call does
// nothing.
int _quern_clear(PyObject* m) noexcept {
    module_state* state = get_state(m);
    if (state == nullptr) {
        return 0;
    }
#define QUERN_CLEAR(name, ...) Py_CLEAR(state->name);
    QUERN_STATE_OBJECTS(QUERN_CLEAR)
    QUERN_STATE_STRINGS(QUERN_CLEAR)
    QUERN_STATE_CACHES(QUERN_CLEAR)
#undef QUERN_CLEAR
    return 0;
}

// The tables keep one entry to a line, as they are read.
// clang-format off
PyMethodDef _QUERNMethods[] = {
    {"_dict_to_bson",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_dict_to_bson)),
     METH_FASTCALL | METH_KEYWORDS,
     "convert a dictionary to a string containing its BSON representation."},
    {"_native_encode", _quern_native_encode, METH_VARARGS,
     "encode, made native: the usual call runs without a Python frame."},
    {"_encode_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_encode_all)),
     METH_FASTCALL | METH_KEYWORDS,
     "convert an iterable of mappings to a stream of BSON documents."},
    {"_bson_to_dict",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_bson_to_dict)),
     METH_FASTCALL | METH_KEYWORDS, "convert a BSON string to a SON object."},
    {"_decode_all", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_decode_all)),
     METH_FASTCALL | METH_KEYWORDS, "convert binary data to a sequence of documents."},
    {"_element_to_dict", _quern_element_to_dict, METH_VARARGS, "Decode a single key, value pair."},
    {"_native_decode", _quern_native_decode, METH_VARARGS,
     "decode and decode_all, made native: the usual call runs without a Python frame."},
    {"_array_of_documents_to_buffer", _quern_array_of_documents_to_buffer, METH_VARARGS,
     "Convert raw array of documents to a stream of BSON documents"},
    {"_vector_pack",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_vector_pack)),
     METH_FASTCALL, "Pack a vector's items into a binary vector payload."},
    {"_vector_unpack", _quern_vector_unpack, METH_O,
     "Check a binary vector payload and unpack it to (dtype, padding, items)."},
    {"_vector_header", _quern_vector_header, METH_O,
     "Check a binary vector payload and return its (dtype, padding)."},
    QUERN_ARROW_READ_METHODS
    {"_arrow_write",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(arrow::_quern_arrow_write)),
     METH_FASTCALL, "Write the rows of Arrow record batches as BSON documents."},
    QUERN_TEST_HOOK_METHODS
    {"_test_long_long_to_str", _test_long_long_to_str, METH_VARARGS,
     "Test conversion of extreme and common Py_ssize_t values to str."},
    {nullptr, nullptr, 0, nullptr},
};

// The value declared below admits subinterpreters that share the main interpreter's lock, not ones
// with a lock of their own; the process-wide table and datetime pointer are written without any
// other lock.
PyModuleDef_Slot _quern_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(_quern_exec)},
#ifdef Py_mod_multiple_interpreters // 3.12: interpreters of their own lock exist
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

// A positive state size gives every module object its own zeroed module_state.
PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "_quern",
    nullptr,
    sizeof(module_state),
    _QUERNMethods,
    _quern_slots,
    _quern_traverse,
    _quern_clear,
    nullptr,
};
// clang-format on

} // namespace

// Returns a new reference that the caller must release, or null with the import or lookup error
// set.
PyObject* _error(const char* name) noexcept {
    Ref errors = Ref::steal(PyImport_ImportModule("bson.errors"));
    if (!errors) {
        return nullptr;
    }
    return PyObject_GetAttrString(errors.get(), name);
}

// An exception is set either way: if the class cannot be fetched, the error from that lookup
// stands in place of the message.
void raise_error(const char* name, const char* message) noexcept {
    Ref error = Ref::steal(_error(name));
    if (error) {
        PyErr_SetString(error.get(), message);
    }
}

} // namespace quern

// Adds `extra` to `size` and narrows to int, or returns -1 with InvalidStringData set. The limit
// is lowered by `extra` instead of raising `size`, so the test itself cannot overflow. With an
// extra of 1, a size of 2147483646 gives 2147483647, while 2147483647 is refused.
extern "C" int _downcast_and_check(Py_ssize_t size, uint8_t extra) noexcept {
    if (size > INT32_MAX || size > INT32_MAX - static_cast<Py_ssize_t>(extra)) {
        quern::raise_error("InvalidStringData", "String length must be <= 2147483647");
        return -1;
    }
    return static_cast<int>(size + extra);
}

// Hands back the definition, not a module, which selects multi-phase initialisation; start-up work
// belongs in the exec slot.
PyMODINIT_FUNC PyInit__quern(void) {
    return PyModuleDef_Init(&quern::moduledef);
}
