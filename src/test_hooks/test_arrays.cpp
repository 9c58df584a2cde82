// Raw Arrow arrays built field by field from Python, for the tests and the fuzzer: whatever
// lengths, offsets, counts and buffers a producer might hand over, however inconsistent. Each
// buffer is copied into an allocation of exactly its size, so that a memory checker sees any
// read past it.
#include "test_hooks/test_hooks.h"

#include "base/pyref.h"

#include "nanoarrow/nanoarrow.h"

#include <cstdlib>
#include <cstring>

namespace quern::test_hooks {
namespace {

// Bounds the recursion of both builders. The outermost spec is depth 0 and the test is `depth >
// kMaxDepth`, so depth 64 still builds and depth 65 is refused. A spec's list can be made to
// contain the spec itself, which would otherwise recurse until the stack ran out.
constexpr int kMaxDepth = 64;

// What an array really owns, kept apart from its public fields because those may deliberately
// disagree with it. The two counts grow while the array is built, so a half-built array can be
// released by them.
struct ArrayParts {
    void** buffers;
    int64_t n_buffers;
    ArrowArray** children;
    int64_t n_children;
    ArrowArray* dictionary;
};

// Frees by the private record and not by the public counts, which may claim children that do not
// exist. Children and dictionary are separate allocations: their contents go through their own
// callback, then the struct itself is freed.
void release_array(ArrowArray* array) {
    auto* parts = static_cast<ArrayParts*>(array->private_data);
    if (parts != nullptr) {
        // A slot left null by a None buffer or by a failed build is harmless to free. When the
        // pointer table itself could not be allocated the count is still 0, so the table is not
        // read.
        for (int64_t k = 0; k < parts->n_buffers; ++k) {
            std::free(parts->buffers[k]);
        }
        std::free(parts->buffers);
        for (int64_t k = 0; k < parts->n_children; ++k) {
            // Null when the child's spec failed before it owned anything, or when a consumer has
            // moved the child out; the struct still has to be freed.
            if (parts->children[k]->release != nullptr) {
                parts->children[k]->release(parts->children[k]);
            }
            std::free(parts->children[k]);
        }
        std::free(parts->children);
        if (parts->dictionary != nullptr) {
            if (parts->dictionary->release != nullptr) {
                parts->dictionary->release(parts->dictionary);
            }
            std::free(parts->dictionary);
        }
        std::free(parts);
    }
    // In the Arrow C data interface a null callback marks a structure as released, so owners that
    // test it will not release twice.
    array->release = nullptr;
}

// PyCapsule_GetPointer succeeds only when given the name the capsule was created with, so creation
// and deletion both take it from here.
template <typename T> constexpr const char* kCapsuleName = nullptr;
template <> constexpr const char* kCapsuleName<ArrowSchema> = "arrow_schema";
template <> constexpr const char* kCapsuleName<ArrowArray> = "arrow_array";

template <typename T> void delete_capsule(PyObject* capsule) {
    auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, kCapsuleName<T>));
    if (value != nullptr) {
        // A consumer that moved the structure out has set its callback to null; then only the heap
        // struct remains to be freed.
        if (value->release != nullptr) {
            value->release(value);
        }
        std::free(value);
    }
}

// A capsule that owns a zeroed T (released, then freed, with the capsule); *value points at it.
template <typename T> Ref new_capsule(T** value) {
    *value = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (*value == nullptr) {
        PyErr_NoMemory();
        return Ref();
    }
    Ref capsule = Ref::steal(PyCapsule_New(*value, kCapsuleName<T>, delete_capsule<T>));
    // With no capsule there is no destructor to free the struct. `*value` dangles after this, so
    // callers must test the capsule before using the pointer.
    if (!capsule) {
        std::free(*value);
    }
    return capsule;
}

bool nanoarrow_ok(int code, const char* what) {
    if (code != NANOARROW_OK) {
        PyErr_Format(PyExc_ValueError, "cannot build the test schema: %s", what);
        return false;
    }
    return true;
}

// (format, name, metadata pairs, children, dictionary) into an initialised schema.
bool build_schema(PyObject* spec, ArrowSchema* schema, int depth) {
    // Set before anything can fail, so that an early return leaves a schema whose owner sees
    // nothing to release.
    schema->release = nullptr;
    const char* format;
    PyObject* name;
    PyObject* metadata;
    PyObject* children;
    PyObject* dictionary;
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_ValueError, "test schema nested too deeply");
        return false;
    }
    if (!PyArg_ParseTuple(spec, "sOOO!O", &format, &name, &metadata, &PyList_Type, &children,
                          &dictionary)) {
        return false;
    }
    // From here the schema has a release callback, so the later returns just leave the partly
    // built schema to its owner.
    ArrowSchemaInit(schema);
    if (!nanoarrow_ok(ArrowSchemaSetFormat(schema, format), "format")) {
        return false;
    }
    if (name != Py_None) {
        const char* text = PyUnicode_AsUTF8(name);
        if (text == nullptr || !nanoarrow_ok(ArrowSchemaSetName(schema, text), "name")) {
            return false;
        }
    }
    if (metadata != Py_None) {
        ArrowBuffer buffer;
        if (!nanoarrow_ok(ArrowMetadataBuilderInit(&buffer, nullptr), "metadata")) {
            return false;
        }
        Ref items = Ref::steal(PySequence_Fast(metadata, "metadata must be pairs"));
        bool ok = static_cast<bool>(items);
        // `ok` is tested first because `items` is null when the metadata was not a sequence. It
        // also stops the loop at the first bad pair, leaving that pair's exception set.
        for (Py_ssize_t k = 0; ok && k < PySequence_Fast_GET_SIZE(items.get()); ++k) {
            const char* key;
            const char* value;
            Py_ssize_t key_length;
            Py_ssize_t value_length;
            ok = PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), k), "y#y#", &key,
                                  &key_length, &value, &value_length) &&
                 nanoarrow_ok(
                     ArrowMetadataBuilderAppend(&buffer, {key, static_cast<int64_t>(key_length)},
                                                {value, static_cast<int64_t>(value_length)}),
                     "metadata");
        }
        ok = ok && nanoarrow_ok(
                       ArrowSchemaSetMetadata(schema, reinterpret_cast<const char*>(buffer.data)),
                       "metadata");
        // Reached on success and failure alike, which is why the steps above record `ok` instead
        // of returning. The schema keeps its own copy of the metadata.
        ArrowBufferReset(&buffer);
        if (!ok) {
            return false;
        }
    }
    const Py_ssize_t n = PyList_GET_SIZE(children);
    if (!nanoarrow_ok(ArrowSchemaAllocateChildren(schema, n), "children")) {
        return false;
    }
    for (Py_ssize_t k = 0; k < n; ++k) {
        if (!build_schema(PyList_GET_ITEM(children, k), schema->children[k], depth + 1)) {
            return false;
        }
    }
    if (dictionary != Py_None) {
        if (!nanoarrow_ok(ArrowSchemaAllocateDictionary(schema), "dictionary") ||
            !build_schema(dictionary, schema->dictionary, depth + 1)) {
            return false;
        }
    }
    return true;
}

// (length, null_count, offset, buffers, children, dictionary) into `array`; on failure the
// array holds what was built so far and releases it. With `addresses`, the (address, size) of
// each buffer is appended to it, for tests that change the buffers while they are read.
bool build_array(PyObject* spec, ArrowArray* array, int depth, PyObject* addresses) {
    // Leaves the callback null until there is a parts record to free, so a spec refused early
    // needs no release.
    std::memset(array, 0, sizeof *array);
    long long length;
    long long null_count;
    long long offset;
    PyObject* buffers;
    PyObject* children;
    PyObject* dictionary;
    if (depth > kMaxDepth) {
        PyErr_SetString(PyExc_ValueError, "test array nested too deeply");
        return false;
    }
    if (!PyArg_ParseTuple(spec, "LLLO!OO", &length, &null_count, &offset, &PyList_Type, &buffers,
                          &children, &dictionary)) {
        return false;
    }
    // A count in place of the list: that many children and a null pointer to them, as a
    // producer may hand over.
    long long null_children = -1;
    if (PyLong_Check(children)) {
        null_children = PyLong_AsLongLong(children);
        // Also catches a count too large for a long long: the conversion returns -1 with an
        // overflow error set, which the ValueError replaces.
        if (null_children < 0) {
            PyErr_SetString(PyExc_ValueError, "a count of children must be 0 or more");
            return false;
        }
    } else if (!PyList_Check(children)) {
        PyErr_SetString(PyExc_TypeError, "test children must be a list or a count");
        return false;
    }
    auto* parts = static_cast<ArrayParts*>(std::calloc(1, sizeof(ArrayParts)));
    if (parts == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    // The record and the callback are attached together, before any further allocation; after this
    // a plain `return false` leaks nothing, as the array's owner releases it.
    array->private_data = parts;
    array->release = release_array;
    array->length = length;
    array->null_count = null_count;
    array->offset = offset;
    const Py_ssize_t n_buffers = PyList_GET_SIZE(buffers);
    // A count such as 3 builds no children: this is 0, while the array will announce 3 children
    // behind a null pointer.
    const Py_ssize_t n_children = null_children >= 0 ? 0 : PyList_GET_SIZE(children);
    // The extra slot keeps the request above zero bytes, since calloc may return null for an empty
    // one and that would pass for a lack of memory.
    parts->buffers =
        static_cast<void**>(std::calloc(static_cast<size_t>(n_buffers) + 1, sizeof(void*)));
    parts->children = static_cast<ArrowArray**>(
        std::calloc(static_cast<size_t>(n_children) + 1, sizeof(ArrowArray*)));
    if (parts->buffers == nullptr || parts->children == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    for (Py_ssize_t k = 0; k < n_buffers; ++k) {
        PyObject* item = PyList_GET_ITEM(buffers, k);
        // Counted before the slot is filled, which is fine because the table is zeroed: a failure
        // at k = 2 leaves a count of 3 whose last slot is null.
        parts->n_buffers = k + 1;
        if (item == Py_None) {
            continue;
        }
        if (!PyBytes_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "a test buffer must be bytes or None");
            return false;
        }
        const size_t size = static_cast<size_t>(PyBytes_GET_SIZE(item));
        // Exactly the bytes given (one for an empty buffer, which must still be a pointer).
        parts->buffers[k] = std::malloc(size > 0 ? size : 1);
        if (parts->buffers[k] == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        std::memcpy(parts->buffers[k], PyBytes_AS_STRING(item), size);
        // Entries follow the build order: an array's own buffers, then its children depth first,
        // then its dictionary. None buffers add no entry, and an empty buffer is listed with size
        // 0 although one byte is allocated.
        if (addresses != nullptr) {
            Ref where = Ref::steal(Py_BuildValue(
                "(Kn)",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(parts->buffers[k])),
                static_cast<Py_ssize_t>(size)));
            if (!where || PyList_Append(addresses, where.get()) != 0) {
                return false;
            }
        }
    }
    array->n_buffers = n_buffers;
    array->buffers = const_cast<const void**>(parts->buffers);
    for (Py_ssize_t k = 0; k < n_children; ++k) {
        parts->children[k] = static_cast<ArrowArray*>(std::calloc(1, sizeof(ArrowArray)));
        if (parts->children[k] == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // Unlike a buffer, a child is counted only once allocated, because release_array reads
        // through the pointer. It must still be counted before the recursion, so that a child that
        // fails halfway is freed with its parent.
        parts->n_children = k + 1;
        if (!build_array(PyList_GET_ITEM(children, k), parts->children[k], depth + 1, addresses)) {
            return false;
        }
    }
    array->n_children = null_children >= 0 ? null_children : n_children;
    array->children = null_children >= 0 ? nullptr : parts->children;
    if (dictionary != Py_None) {
        // Stored in the record before it is built, so a dictionary that fails halfway is freed
        // too; the public field is set only on success.
        parts->dictionary = static_cast<ArrowArray*>(std::calloc(1, sizeof(ArrowArray)));
        if (parts->dictionary == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (!build_array(dictionary, parts->dictionary, depth + 1, addresses)) {
            return false;
        }
        array->dictionary = parts->dictionary;
    }
    return true;
}

} // namespace

// Returns the pair (schema capsule, array capsule), or null with an exception set. The two specs
// are built independently and never compared, so a test can pair an array with a schema that does
// not fit it.
PyObject* _quern_arrow_test_capsules(PyObject* /*self*/, PyObject* args) noexcept {
    PyObject* schema_spec;
    PyObject* array_spec;
    PyObject* addresses = nullptr;
    if (!PyArg_ParseTuple(args, "O!O!|O!", &PyTuple_Type, &schema_spec, &PyTuple_Type, &array_spec,
                          &PyList_Type, &addresses)) {
        return nullptr;
    }
    ArrowSchema* schema;
    Ref schema_capsule = new_capsule(&schema);
    // The capsule owns the schema before it is filled, so a failure here or in the array below
    // releases whatever was built.
    if (!schema_capsule || !build_schema(schema_spec, schema, 0)) {
        return nullptr;
    }
    ArrowArray* array;
    Ref array_capsule = new_capsule(&array);
    if (!array_capsule || !build_array(array_spec, array, 0, addresses)) {
        return nullptr;
    }
    // The tuple takes its own references and the local ones are dropped on return, leaving the
    // tuple as the capsules' owner.
    return PyTuple_Pack(2, schema_capsule.get(), array_capsule.get());
}

} // namespace quern::test_hooks
