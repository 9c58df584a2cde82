// Arrow to BSON: every row of a stream of record batches becomes one document, its columns the
// document's fields in column order.
//
// The schema is turned once into a plan, one node per Arrow field, that says how the field's
// values are written. Each batch arrives from a producer we do not trust: its structure is
// checked against the plan while it is copied into a mirror (the producer's own struct is never
// touched), nanoarrow validates the mirror in full, and the walk then checks what validation
// leaves open (binary views, UTF-8, map keys) as it reads. The walk runs without the interpreter
// lock and takes it back only to grow the buffer or to hand finished bytes to the sink.
//
// What was validated may change before the walk reads it: the buffers are often the producer's
// own memory, which the sink's write() or another thread can write to. So the walk reads every
// offset, size, view and dictionary index once, checks it at that read against what validation
// fixed (buffer sizes, child lengths, which live in our own view and mirror), and uses only what
// it checked; the buffer pointers and the sizes of variadic buffers are copied with the mirror.
// UTF-8, key and vector rules are checked on the bytes as written into our buffer. A value that
// changed is written as it was read, but nothing is read out of bounds and no rule is skipped.
#include "arrow/write/writer.h"

#include "arrow/errors.h"
#include "arrow/interpreter_lock.h"
#include "arrow/metadata.h"
#include "base/bson_layout.h"
#include "base/buffer.h"
#include "base/bytes.h"
#include "base/pyref.h"
#include "base/utf8.h"
#include "state/module_state.h"
#include "vector/vector.h"

#include "nanoarrow/nanoarrow.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace quern::arrow {
namespace {

namespace L = layout;

// Decimal coefficients up to 128 bits.
__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

// Nesting beyond this is refused before any recursion over the schema.
constexpr int kMaxDepth = 100;
// Finished rows leave the buffer once this many bytes are waiting, for the sink or the result:
// a buffer this small stays in the cache, and the result is written (and faulted in) once.
constexpr int32_t kFlushBytes = 1024 * 1024;

enum class NodeKind : uint8_t {
    Null,
    Bool,
    Int32,
    Int64,
    UInt64,
    Double,
    String,
    Binary,
    ObjectId,
    Uuid,
    Decimal,
    Datetime,
    Timestamp,
    Vector,
    Document,
    Array,
    Map,
    Precomputed, // text columns of other BSON types, converted in Python before the walk
};

// How a datetime column's values become milliseconds.
enum class TimeUnit : uint8_t { Days, Seconds, Millis, Micros, Nanos };

struct Node {
    NodeKind kind;
    enum ArrowType storage; // nanoarrow's storage type of the values (the index for dictionaries)
    TimeUnit unit;
    uint8_t subtype;      // binary subtype; the vector dtype byte for vectors
    uint8_t vector_dtype; // binary vector payloads: the dtype byte bson.vector_dtype names, or 0
    int32_t fixed_size;   // fixed_size_list and fixed_size_binary
    int32_t scale;        // decimals
    const char* name;     // the field's name, the document key (valid UTF-8)
    int32_t name_length;
    const char* bson_type; // the marker handed to the converter of precomputed columns
    Node* parent;
    Node* children;
    int64_t n_children;
    Node* dictionary; // values of a dictionary-encoded column, written in place of the indices
    // Per batch: the mirror handed to nanoarrow, and the precomputed elements (offsets has one
    // entry more than the view's length; an empty element is a null).
    ArrowArray mirror;
    ArrowArray** mirror_children;
    // The producer's buffer pointers, and for views the sizes of their variadic buffers: copied,
    // so that nothing the walk relies on lies in memory the producer can still write.
    const void** buffers;
    int64_t buffers_capacity;
    int64_t* variadic_sizes;
    int64_t variadic_capacity;
    char* elements;
    int64_t* element_offsets;
};

void release_nothing(ArrowArray* array) {
    array->release = nullptr;
}

// The dotted path of a node for messages ("address.geo.lat", list items as "[]").
void node_path(const Node* node, char* out, size_t size) {
    const Node* chain[kMaxDepth + 2];
    int depth = 0;
    for (const Node* n = node; n != nullptr && n->parent != nullptr && depth < kMaxDepth + 2;
         n = n->parent) {
        chain[depth++] = n;
    }
    size_t at = 0;
    out[0] = '\0';
    // By the component, not by what is written so far: a column named "" leads its fields' paths
    // with a dot (".x"), which keeps them apart from a column named "x".
    bool first = true;
    for (int k = depth - 1; k >= 0 && at + 1 < size; --k) {
        const Node* n = chain[k];
        const Node* up = n->parent;
        if (up->dictionary == n) {
            continue; // the values of a dictionary are the column's own
        }
        // By the storage type, which is known before the kinds of the children are chosen.
        const bool map = up->storage == NANOARROW_TYPE_MAP;
        const bool item = map || up->storage == NANOARROW_TYPE_LIST ||
                          up->storage == NANOARROW_TYPE_LARGE_LIST ||
                          up->storage == NANOARROW_TYPE_FIXED_SIZE_LIST ||
                          up->storage == NANOARROW_TYPE_LIST_VIEW ||
                          up->storage == NANOARROW_TYPE_LARGE_LIST_VIEW;
        int wrote;
        if (item) {
            wrote = std::snprintf(out + at, size - at, "%s", map ? "{}" : "[]");
        } else {
            wrote = std::snprintf(out + at, size - at, "%s%.*s", first ? "" : ".",
                                  static_cast<int>(n->name_length), n->name);
        }
        if (wrote < 0) {
            break;
        }
        first = false;
        at += static_cast<size_t>(wrote);
    }
}

// Records a failure of the column at `node` (none: of the whole table), its message led by the
// column's path.
[[gnu::noinline]] void fail_with(Error& failure, PyObject* type, const char* bson_error,
                                 const Node* node, const char* detail) {
    char path[256] = "";
    if (node != nullptr) {
        node_path(node, path, sizeof path);
    }
    char message[640];
    if (path[0] != '\0') {
        std::snprintf(message, sizeof message, "column '%s': %s", path, detail);
    } else {
        std::snprintf(message, sizeof message, "%s", detail);
    }
    set_error_of(&failure, type, bson_error, message);
}

// A failure raised as the exception class `type`.
[[gnu::noinline, gnu::format(printf, 4, 5)]] void fail(Error& failure, PyObject* type,
                                                       const Node* node, const char* format, ...) {
    char detail[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    fail_with(failure, type, nullptr, node, detail);
}

// A failure raised as the class of bson.errors named `error`.
[[gnu::noinline, gnu::format(printf, 4, 5)]] void
fail_bson(Error& failure, const char* error, const Node* node, const char* format, ...) {
    char detail[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(detail, sizeof detail, format, args);
    va_end(args);
    fail_with(failure, nullptr, error, node, detail);
}

// ---------------------------------------------------------------------------------------------
// The plan

// Owns the nodes of a plan; each node's arrays live as long as the plan.
class Plan {
  public:
    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    ~Plan() {
        for (int64_t k = 0; k < used_; ++k) {
            PyMem_Free(nodes_[k].mirror_children);
            PyMem_Free(nodes_[k].buffers);
            PyMem_Free(nodes_[k].variadic_sizes);
            PyMem_Free(nodes_[k].elements);
            PyMem_Free(nodes_[k].element_offsets);
        }
        PyMem_Free(nodes_);
    }

    // Builds the plan of a record batch schema; false with an exception set. `types` (a dict or
    // null) maps column paths to the BSON type names that stand in for their field metadata.
    [[nodiscard]] bool build(const ArrowSchema* schema, PyObject* types) {
        types_ = types;
        if (types_ != nullptr) {
            used_types_ = Ref::steal(PySet_New(nullptr));
            if (!used_types_) {
                return false;
            }
        }
        int64_t count = 0;
        if (!count_nodes(schema, 0, &count)) {
            return false;
        }
        nodes_ = static_cast<Node*>(PyMem_Calloc(static_cast<size_t>(count), sizeof(Node)));
        if (nodes_ == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        capacity_ = count;
        Node* root = take(1);
        if (!plan_node(root, nullptr, schema, nullptr)) {
            return false;
        }
        if (root->kind != NodeKind::Document || root->dictionary != nullptr) {
            PyErr_SetString(PyExc_TypeError,
                            "bson.arrow.write takes tabular data: a stream or array of structs "
                            "(record batches), not a single column");
            return false;
        }
        return types_ == nullptr || all_types_used();
    }

    [[nodiscard]] Node* root() const { return nodes_; }

  private:
    // The number of nodes of the schema tree, with its structure checked as far as nanoarrow
    // will not (null children, depth).
    bool count_nodes(const ArrowSchema* schema, int depth, int64_t* count) {
        if (depth > kMaxDepth) {
            PyErr_SetString(PyExc_ValueError, "Arrow schema nested too deeply to write as BSON");
            return false;
        }
        if (schema == nullptr || schema->release == nullptr || schema->format == nullptr) {
            PyErr_SetString(PyExc_ValueError, "invalid Arrow schema: a released or empty field");
            return false;
        }
        if (schema->n_children < 0 || (schema->n_children > 0 && schema->children == nullptr)) {
            PyErr_SetString(PyExc_ValueError, "invalid Arrow schema: bad children");
            return false;
        }
        ++*count;
        for (int64_t k = 0; k < schema->n_children; ++k) {
            if (!count_nodes(schema->children[k], depth + 1, count)) {
                return false;
            }
        }
        return schema->dictionary == nullptr || count_nodes(schema->dictionary, depth + 1, count);
    }

    Node* take(int64_t n) {
        Node* at = nodes_ + used_;
        used_ += n;
        return at;
    }

    // A BSON type given for the node's path in place of its field metadata: *marker is then it.
    bool given_type(const Node* node, ArrowStringView* marker, bool* marked) {
        char path[1024];
        node_path(node, path, sizeof path);
        Ref key = Ref::steal(
            PyUnicode_DecodeUTF8(path, static_cast<Py_ssize_t>(std::strlen(path)), "replace"));
        if (!key) {
            return false;
        }
        PyObject* name = PyDict_GetItemWithError(types_, key.get()); // borrowed
        if (name == nullptr) {
            return !PyErr_Occurred();
        }
        Py_ssize_t size;
        const char* text = PyUnicode_AsUTF8AndSize(name, &size);
        if (text == nullptr || PySet_Add(used_types_.get(), key.get()) != 0) {
            return false;
        }
        *marker = ArrowStringView{text, static_cast<int64_t>(size)};
        *marked = true;
        return true;
    }

    // A path of the types that named no column is an error, not a silent no-op.
    bool all_types_used() {
        PyObject* path;
        PyObject* name;
        Py_ssize_t at = 0;
        while (PyDict_Next(types_, &at, &path, &name)) {
            const int used = PySet_Contains(used_types_.get(), path);
            if (used < 0) {
                return false;
            }
            if (used == 0) {
                PyErr_Format(PyExc_KeyError,
                             "bson_types names no column %R: a path is the names of a column and "
                             "of its struct fields, joined by dots ('[]' for the items of a list)",
                             path);
                return false;
            }
        }
        return true;
    }

    static bool metadata_value(const char* metadata, const char* key, ArrowStringView* value) {
        *value = meta::value(metadata, key);
        return value->data != nullptr;
    }

    static bool equals(ArrowStringView view, const char* text) { return meta::equals(view, text); }

    static bool is_string(enum ArrowType type) {
        return type == NANOARROW_TYPE_STRING || type == NANOARROW_TYPE_LARGE_STRING ||
               type == NANOARROW_TYPE_STRING_VIEW;
    }

    static bool is_binary(enum ArrowType type) {
        return type == NANOARROW_TYPE_BINARY || type == NANOARROW_TYPE_LARGE_BINARY ||
               type == NANOARROW_TYPE_BINARY_VIEW || type == NANOARROW_TYPE_FIXED_SIZE_BINARY;
    }

    static bool is_integer(enum ArrowType type) {
        switch (type) {
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_INT64:
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_UINT64:
            return true;
        default:
            return false;
        }
    }

    // `metadata` is the field's own, or for the values of a dictionary its column's.
    bool plan_node(Node* node, Node* parent, const ArrowSchema* schema, const char* metadata) {
        node->parent = parent;
        node->name = schema->name != nullptr ? schema->name : "";
        const size_t name_length = std::strlen(node->name);
        if (name_length > INT32_MAX - 2 ||
            !utf8::valid(reinterpret_cast<const uint8_t*>(node->name), name_length)) {
            fail_bson(failure_, "InvalidDocument", parent, "a field name is not valid UTF-8");
            raise_error(&failure_);
            return false;
        }
        node->name_length = static_cast<int32_t>(name_length);
        if (metadata == nullptr) {
            metadata = schema->metadata;
        }

        ArrowSchemaView view;
        ArrowError error;
        error.message[0] = '\0';
        if (ArrowSchemaViewInit(&view, schema, &error) != NANOARROW_OK) {
            fail(failure_, PyExc_ValueError, node, "invalid Arrow schema: %s", error.message);
            raise_error(&failure_);
            return false;
        }
        node->storage = view.storage_type;
        node->fixed_size = view.fixed_size;
        node->scale = view.decimal_scale;

        if (schema->n_children > 0) {
            node->children = take(schema->n_children);
            node->n_children = schema->n_children;
            node->mirror_children = static_cast<ArrowArray**>(
                PyMem_Calloc(static_cast<size_t>(schema->n_children), sizeof(ArrowArray*)));
            if (node->mirror_children == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            for (int64_t k = 0; k < schema->n_children; ++k) {
                node->mirror_children[k] = &node->children[k].mirror;
                if (!plan_node(&node->children[k], node, schema->children[k], nullptr)) {
                    return false;
                }
            }
        }
        if (schema->dictionary != nullptr) {
            node->dictionary = take(1);
            if (!plan_node(node->dictionary, node, schema->dictionary, metadata)) {
                return false;
            }
            if (!is_integer(view.storage_type)) {
                fail(failure_, PyExc_ValueError, node, "dictionary indices are not integers");
                raise_error(&failure_);
                return false;
            }
            node->kind = node->dictionary->kind;
            return true;
        }
        return choose_kind(node, view, metadata);
    }

    bool choose_kind(Node* node, const ArrowSchemaView& view, const char* metadata) {
        ArrowStringView marker;
        bool marked = metadata_value(metadata, meta::kType, &marker);
        // The root is the row, not a column: its path "" is a column's named "".
        if (types_ != nullptr && node->parent != nullptr && !given_type(node, &marker, &marked)) {
            return false;
        }
        auto unsupported = [&]() {
            if (marked) {
                fail_bson(failure_, "InvalidDocument", node,
                          "the BSON type '%.*s' cannot be written from the Arrow type %s",
                          static_cast<int>(marker.size_bytes), marker.data,
                          ArrowTypeString(view.type));
            } else {
                fail_bson(failure_, "InvalidDocument", node,
                          "the Arrow type %s has no BSON equivalent", ArrowTypeString(view.type));
            }
            raise_error(&failure_);
            return false;
        };
        auto plain = [&](NodeKind kind) {
            if (marked) {
                return unsupported();
            }
            node->kind = kind;
            return true;
        };
        switch (view.type) {
        case NANOARROW_TYPE_NA:
            return plain(NodeKind::Null);
        case NANOARROW_TYPE_BOOL:
            return plain(NodeKind::Bool);
        case NANOARROW_TYPE_INT8:
        case NANOARROW_TYPE_INT16:
        case NANOARROW_TYPE_INT32:
        case NANOARROW_TYPE_UINT8:
        case NANOARROW_TYPE_UINT16:
            return plain(NodeKind::Int32);
        case NANOARROW_TYPE_UINT32:
        case NANOARROW_TYPE_INT64:
            return plain(NodeKind::Int64);
        case NANOARROW_TYPE_UINT64:
            return plain(NodeKind::UInt64);
        case NANOARROW_TYPE_HALF_FLOAT:
        case NANOARROW_TYPE_FLOAT:
        case NANOARROW_TYPE_DOUBLE:
            return plain(NodeKind::Double);
        case NANOARROW_TYPE_DATE32:
            node->unit = TimeUnit::Days;
            return plain(NodeKind::Datetime);
        case NANOARROW_TYPE_DATE64:
            node->unit = TimeUnit::Millis;
            return plain(NodeKind::Datetime);
        case NANOARROW_TYPE_TIMESTAMP:
            switch (view.time_unit) {
            case NANOARROW_TIME_UNIT_SECOND:
                node->unit = TimeUnit::Seconds;
                break;
            case NANOARROW_TIME_UNIT_MILLI:
                node->unit = TimeUnit::Millis;
                break;
            case NANOARROW_TIME_UNIT_MICRO:
                node->unit = TimeUnit::Micros;
                break;
            default:
                node->unit = TimeUnit::Nanos;
                break;
            }
            return plain(NodeKind::Datetime);
        case NANOARROW_TYPE_DECIMAL32:
        case NANOARROW_TYPE_DECIMAL64:
        case NANOARROW_TYPE_DECIMAL128:
        case NANOARROW_TYPE_DECIMAL256:
            return plain(NodeKind::Decimal);
        case NANOARROW_TYPE_STRING:
        case NANOARROW_TYPE_LARGE_STRING:
        case NANOARROW_TYPE_STRING_VIEW: {
            if (!marked) {
                node->kind = NodeKind::String;
                return true;
            }
            if (equals(marker, "decimal128")) {
                node->kind = NodeKind::Precomputed;
                node->bson_type = "decimal128";
                return true;
            }
            for (const auto& type : meta::kJsonTypes) {
                if (equals(marker, type.name)) {
                    node->kind = NodeKind::Precomputed;
                    node->bson_type = type.name;
                    return true;
                }
            }
            return unsupported();
        }
        case NANOARROW_TYPE_BINARY:
        case NANOARROW_TYPE_LARGE_BINARY:
        case NANOARROW_TYPE_BINARY_VIEW:
        case NANOARROW_TYPE_FIXED_SIZE_BINARY: {
            ArrowStringView subtype;
            const bool object_id = marked && equals(marker, "objectId");
            if (object_id || (marked && equals(marker, "uuid"))) {
                // Binaries of other forms (a DataFrame library's) must hold 12 or 16 bytes a
                // value; a UUID is written as an arrow.uuid column is.
                const int32_t want = object_id ? L::kObjectIdSize : L::kUuidSize;
                if (view.type == NANOARROW_TYPE_FIXED_SIZE_BINARY && view.fixed_size != want) {
                    return unsupported();
                }
                node->kind = object_id ? NodeKind::ObjectId : NodeKind::Uuid;
                return true;
            }
            if (view.type == NANOARROW_TYPE_FIXED_SIZE_BINARY && view.fixed_size == 16 &&
                equals(view.extension_name, meta::kUuidExtension)) {
                return plain(NodeKind::Uuid);
            }
            if (marked && meta::binary_type_subtype(marker, &node->subtype)) {
                node->kind = NodeKind::Binary;
                return true;
            }
            node->kind = NodeKind::Binary;
            if (marked) {
                if (!equals(marker, "vector")) {
                    return unsupported();
                }
                node->subtype = L::kSubtypeVector;
                ArrowStringView dtype;
                if (metadata_value(metadata, meta::kVectorDtype, &dtype)) {
                    if (equals(dtype, "packed_bit")) {
                        node->vector_dtype = L::kVectorPackedBit;
                    } else if (equals(dtype, "float32")) {
                        node->vector_dtype = L::kVectorFloat32;
                    } else if (equals(dtype, "int8")) {
                        node->vector_dtype = L::kVectorInt8;
                    } else {
                        fail_bson(failure_, "InvalidDocument", node,
                                  "the vector dtype '%.*s' is not int8, float32 or packed_bit",
                                  static_cast<int>(dtype.size_bytes), dtype.data);
                        raise_error(&failure_);
                        return false;
                    }
                }
            } else if (metadata_value(metadata, meta::kSubtype, &subtype)) {
                // One to three digits: the reader also takes none, or more with leading zeros.
                if (subtype.size_bytes < 1 || subtype.size_bytes > 3 ||
                    !meta::parse_subtype(subtype, &node->subtype)) {
                    fail_bson(failure_, "InvalidDocument", node,
                              "the binary subtype '%.*s' is not a number from 0 to 255",
                              static_cast<int>(subtype.size_bytes), subtype.data);
                    raise_error(&failure_);
                    return false;
                }
            }
            return true;
        }
        case NANOARROW_TYPE_STRUCT:
            if (!marked) {
                node->kind = NodeKind::Document;
                return true;
            }
            if (!equals(marker, "timestamp") || node->n_children != 2 ||
                std::strcmp(node->children[0].name, "t") != 0 ||
                std::strcmp(node->children[1].name, "i") != 0 ||
                !is_integer(node->children[0].storage) || !is_integer(node->children[1].storage) ||
                node->children[0].dictionary || node->children[1].dictionary) {
                return unsupported();
            }
            node->kind = NodeKind::Timestamp;
            return true;
        case NANOARROW_TYPE_LIST:
        case NANOARROW_TYPE_LARGE_LIST:
        case NANOARROW_TYPE_FIXED_SIZE_LIST:
        case NANOARROW_TYPE_LIST_VIEW:
        case NANOARROW_TYPE_LARGE_LIST_VIEW:
            if (!marked) {
                node->kind = NodeKind::Array;
                return true;
            }
            if (!equals(marker, "vector") || node->children[0].dictionary != nullptr) {
                return unsupported();
            }
            if (node->children[0].storage == NANOARROW_TYPE_FLOAT) {
                node->subtype = L::kVectorFloat32;
            } else if (node->children[0].storage == NANOARROW_TYPE_INT8) {
                node->subtype = L::kVectorInt8;
            } else {
                return unsupported();
            }
            node->kind = NodeKind::Vector;
            return true;
        case NANOARROW_TYPE_MAP: {
            if (node->n_children != 1 || node->children[0].n_children != 2) {
                return unsupported();
            }
            const Node& key = node->children[0].children[0];
            if (marked || key.dictionary != nullptr || !is_string(key.storage)) {
                fail_bson(failure_, "InvalidDocument", node,
                          "a map is written as a document only with string keys");
                raise_error(&failure_);
                return false;
            }
            node->kind = NodeKind::Map;
            return true;
        }
        default:
            return unsupported();
        }
    }

    Error failure_;             // here, not in the frames of the recursion over the schema
    PyObject* types_ = nullptr; // borrowed: bson_types, or null
    Ref used_types_;            // the paths of types_ that named a column
    Node* nodes_ = nullptr;
    int64_t capacity_ = 0;
    int64_t used_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Batches: the mirror, validation and precomputed columns

// The number of buffers the array of a node has (before the variadic buffers of views).
int64_t fixed_buffers(const ArrowArrayView* view) {
    int64_t n = 0;
    for (int k = 0; k < NANOARROW_MAX_FIXED_BUFFERS; ++k) {
        if (view->layout.buffer_type[k] == NANOARROW_BUFFER_TYPE_NONE) {
            break;
        }
        ++n;
    }
    return n;
}

bool is_view_type(enum ArrowType type) {
    return type == NANOARROW_TYPE_STRING_VIEW || type == NANOARROW_TYPE_BINARY_VIEW;
}

// Room for n items in a node's own array, kept from batch to batch.
template <typename T> bool reserve(T** items, int64_t* capacity, int64_t n, Error& failure) {
    if (n <= *capacity) {
        return true;
    }
    auto* grown = static_cast<T*>(PyMem_Realloc(*items, static_cast<size_t>(n) * sizeof(T)));
    if (grown == nullptr) {
        fail(failure, PyExc_MemoryError, nullptr, "out of memory for an Arrow array's buffers");
        return false;
    }
    *items = grown;
    *capacity = n;
    return true;
}

// The mirror's buffer list becomes the node's copy of the producer's; a view's sizes of its
// variadic buffers (its last buffer) are copied too, as validation reads them.
bool copy_buffers(Node* node, const ArrowArrayView* view, Error& failure) {
    ArrowArray* m = &node->mirror;
    const int64_t n = m->n_buffers;
    if (!reserve(&node->buffers, &node->buffers_capacity, n, failure)) {
        return false;
    }
    std::memcpy(node->buffers, m->buffers, static_cast<size_t>(n) * sizeof(void*));
    if (is_view_type(view->storage_type)) {
        const int64_t n_variadic = n - NANOARROW_BINARY_VIEW_FIXED_BUFFERS - 1;
        const void* sizes = node->buffers[n - 1];
        if (n_variadic > 0 && sizes == nullptr) {
            fail(failure, PyExc_ValueError, node,
                 "invalid Arrow array: no sizes of its %" PRId64 " variadic buffers", n_variadic);
            return false;
        }
        if (!reserve(&node->variadic_sizes, &node->variadic_capacity, n_variadic + 1, failure)) {
            return false;
        }
        if (n_variadic > 0) {
            std::memcpy(node->variadic_sizes, sizes, static_cast<size_t>(n_variadic) * 8);
        }
        node->buffers[n - 1] = node->variadic_sizes;
    }
    m->buffers = node->buffers;
    return true;
}

// Copies the producer's array into the plan's mirror, checking the structure that nanoarrow
// would otherwise follow blindly: child and dictionary pointers, the buffer count of views.
// Polars' null columns carry one (absent) buffer where Arrow has none: the mirror has none.
bool mirror(Node* node, const ArrowArrayView* view, const ArrowArray* source, Error& failure) {
    if (source == nullptr) {
        fail(failure, PyExc_ValueError, node, "invalid Arrow array: a child is missing");
        return false;
    }
    if (source->n_children != node->n_children) {
        fail(failure, PyExc_ValueError, node,
             "invalid Arrow array: %" PRId64 " children where the schema has %" PRId64,
             source->n_children, node->n_children);
        return false;
    }
    if (source->n_children > 0 && source->children == nullptr) {
        fail(failure, PyExc_ValueError, node,
             "invalid Arrow array: a null children pointer for its %" PRId64 " children",
             source->n_children);
        return false;
    }
    if ((source->dictionary == nullptr) != (node->dictionary == nullptr)) {
        fail(failure, PyExc_ValueError, node,
             "invalid Arrow array: its dictionary does not match the schema");
        return false;
    }
    ArrowArray* m = &node->mirror;
    *m = *source;
    m->children = node->mirror_children;
    m->dictionary = node->dictionary != nullptr ? &node->dictionary->mirror : nullptr;
    m->release = release_nothing;
    m->private_data = nullptr;
    const int64_t expected = fixed_buffers(view);
    if (view->storage_type == NANOARROW_TYPE_NA && source->n_buffers == 1) {
        m->n_buffers = 0;
    } else if (is_view_type(view->storage_type)
                   ? source->n_buffers < expected + 1 || source->n_buffers > INT32_MAX
                   : source->n_buffers != expected) {
        fail(failure, PyExc_ValueError, node,
             "invalid Arrow array: %" PRId64 " buffers for the type %s", source->n_buffers,
             ArrowTypeString(view->storage_type));
        return false;
    }
    if (m->n_buffers > 0 && m->buffers == nullptr) {
        fail(failure, PyExc_ValueError, node, "invalid Arrow array: no buffer list");
        return false;
    }
    if (m->n_buffers > 0 && !copy_buffers(node, view, failure)) {
        return false;
    }
    for (int64_t k = 0; k < node->n_children; ++k) {
        if (!mirror(&node->children[k], view->children[k], source->children[k], failure)) {
            return false;
        }
    }
    return node->dictionary == nullptr ||
           mirror(node->dictionary, view->dictionary, source->dictionary, failure);
}

// Asks for the memory `ahead` bytes past p; the address is only computed, never dereferenced.
[[gnu::always_inline]] inline void prefetch(const void* p, uintptr_t ahead) {
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + ahead));
}

// One read of a value in the producer's memory, which may change under the walk: what is checked
// is what is used, as the compiler may not read a relaxed atomic load a second time.
template <typename T> [[gnu::always_inline]] inline T once(const T* p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}

// Value i of an integer, boolean or date view as nanoarrow's getter reads it, inline: the getter
// is not, and every integer (dictionary indices among them) goes through here, read once.
[[gnu::always_inline]] inline int64_t int_at(const ArrowArrayView* view, int64_t i) {
    const ArrowBufferView& data = view->buffer_views[1];
    i += view->offset;
    switch (view->storage_type) {
    case NANOARROW_TYPE_INT64:
        return once(data.data.as_int64 + i);
    case NANOARROW_TYPE_INT32:
        return once(data.data.as_int32 + i);
    case NANOARROW_TYPE_INT16:
        return once(data.data.as_int16 + i);
    case NANOARROW_TYPE_INT8:
        return once(data.data.as_int8 + i);
    case NANOARROW_TYPE_UINT32:
        return once(data.data.as_uint32 + i);
    case NANOARROW_TYPE_UINT16:
        return once(data.data.as_uint16 + i);
    case NANOARROW_TYPE_UINT8:
        return once(data.data.as_uint8 + i);
    case NANOARROW_TYPE_UINT64:
        return static_cast<int64_t>(once(data.data.as_uint64 + i));
    default:
        return ArrowArrayViewGetIntUnsafe(view, i - view->offset);
    }
}

// An offset or size that no longer agrees with what validation saw: the array changed while it
// was written.
[[gnu::noinline, gnu::cold]] bool changed(Error& failure, const Node* node, const char* what,
                                          int64_t i) {
    fail(failure, PyExc_ValueError, node,
         "invalid Arrow array: the %s of value %" PRId64
         " no longer agree with its buffers (the array was changed while it was written)",
         what, i);
    return false;
}

// The bytes of view i: its two words read once, then checked against the copied sizes of the
// variadic buffers (full validation does not look inside the views).
[[gnu::noinline]] bool view_bytes(const Node* node, const ArrowArrayView* view, int64_t i,
                                  const uint8_t** data, int64_t* size, Error& failure) {
    const auto* words = reinterpret_cast<const uint64_t*>(
        view->buffer_views[1].data.as_binary_view + view->offset + i);
    const uint64_t head = once(words);
    const uint64_t tail = once(words + 1);
    // Little-endian fields: the size in the low half of the first word; the buffer index and
    // offset in the halves of the second.
    const auto n = static_cast<int32_t>(static_cast<uint32_t>(bytes::load_le<uint64_t>(&head)));
    if (n >= 0 && n <= NANOARROW_BINARY_VIEW_INLINE_SIZE) {
        // The inline bytes lie within the view itself, whatever they are now.
        *data = reinterpret_cast<const uint8_t*>(words) + 4;
        *size = n;
        return true;
    }
    const uint64_t where = bytes::load_le<uint64_t>(&tail);
    const auto index = static_cast<int32_t>(static_cast<uint32_t>(where));
    const auto offset = static_cast<int32_t>(static_cast<uint32_t>(where >> 32));
    if (n < 0 || index < 0 || index >= view->n_variadic_buffers || offset < 0 ||
        view->variadic_buffers[index] == nullptr ||
        static_cast<int64_t>(offset) + n > view->variadic_buffer_sizes[index]) {
        fail(failure, PyExc_ValueError, node,
             "invalid Arrow array: view %" PRId64 " lies outside its buffers", i);
        return false;
    }
    *data = static_cast<const uint8_t*>(view->variadic_buffers[index]) + offset;
    *size = n;
    return true;
}

// The bytes of value i of a string or binary array. Each offset and view is read once and checked
// against the data's size that validation fixed.
[[gnu::always_inline]] inline bool bytes_at(const Node* node, const ArrowArrayView* view, int64_t i,
                                            const uint8_t** data, int64_t* size, Error& failure) {
    const int64_t at = view->offset + i;
    int64_t start;
    int64_t end;
    switch (view->storage_type) {
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_BINARY: {
        const int32_t* offsets = view->buffer_views[1].data.as_int32;
        start = once(offsets + at);
        end = once(offsets + at + 1);
        // Rows are read across many columns, more streams than the hardware prefetcher follows:
        // the next rows' offsets and text are asked for ahead (a hint, never a fault).
        prefetch(offsets + at, 128);
        break;
    }
    case NANOARROW_TYPE_LARGE_STRING:
    case NANOARROW_TYPE_LARGE_BINARY: {
        const int64_t* offsets = view->buffer_views[1].data.as_int64;
        start = once(offsets + at);
        end = once(offsets + at + 1);
        break;
    }
    case NANOARROW_TYPE_STRING_VIEW:
    case NANOARROW_TYPE_BINARY_VIEW:
        return view_bytes(node, view, i, data, size, failure);
    default: {
        // Fixed-size binary: where a value lies follows from the schema's width alone.
        const ArrowBufferView value = ArrowArrayViewGetBytesUnsafe(view, i);
        *data = value.data.as_uint8;
        *size = value.size_bytes;
        return true;
    }
    }
    if (start < 0 || start > end || end > view->buffer_views[2].size_bytes) [[unlikely]] {
        return changed(failure, node, "offsets", i);
    }
    *data = view->buffer_views[2].data.as_uint8 + start;
    *size = end - start;
    prefetch(*data + *size, 512);
    return true;
}

// Converts the text values of precomputed columns, anywhere in the tree, into their elements.
bool precompute(Node* node, const ArrowArrayView* view, PyObject* convert, Error& failure) {
    for (int64_t k = 0; k < node->n_children; ++k) {
        if (!precompute(&node->children[k], view->children[k], convert, failure)) {
            return false;
        }
    }
    if (node->dictionary != nullptr) {
        return precompute(node->dictionary, view->dictionary, convert, failure);
    }
    if (node->kind != NodeKind::Precomputed) {
        return true;
    }
    const int64_t length = view->length;
    Ref texts = Ref::steal(PyList_New(length));
    if (!texts) {
        return false;
    }
    for (int64_t i = 0; i < length; ++i) {
        PyObject* text;
        if (ArrowArrayViewIsNull(view, i)) {
            text = Py_NewRef(Py_None);
        } else {
            const uint8_t* data;
            int64_t size;
            if (!bytes_at(node, view, i, &data, &size, failure)) {
                raise_error(&failure);
                return false;
            }
            text = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(data), size, nullptr);
            if (text == nullptr) {
                return false;
            }
        }
        PyList_SET_ITEM(texts.get(), i, text);
    }
    char path[256];
    node_path(node, path, sizeof path);
    Ref path_text = Ref::steal(
        PyUnicode_DecodeUTF8(path, static_cast<Py_ssize_t>(std::strlen(path)), "replace"));
    if (!path_text) {
        return false;
    }
    Ref result = Ref::steal(
        PyObject_CallFunction(convert, "sOO", node->bson_type, path_text.get(), texts.get()));
    if (!result) {
        return false;
    }
    if (!PyList_CheckExact(result.get()) || PyList_GET_SIZE(result.get()) != length) {
        PyErr_SetString(PyExc_SystemError, "the converter of text columns returned a bad list");
        return false;
    }
    int64_t total = 0;
    for (int64_t i = 0; i < length; ++i) {
        PyObject* item = PyList_GET_ITEM(result.get(), i);
        if (item == Py_None) {
            continue;
        }
        if (!PyBytes_CheckExact(item) || PyBytes_GET_SIZE(item) < 1) {
            PyErr_SetString(PyExc_SystemError, "the converter of text columns returned a bad item");
            return false;
        }
        total += PyBytes_GET_SIZE(item);
    }
    PyMem_Free(node->elements);
    PyMem_Free(node->element_offsets);
    node->elements = static_cast<char*>(PyMem_Malloc(static_cast<size_t>(total) + 1));
    node->element_offsets =
        static_cast<int64_t*>(PyMem_Malloc(static_cast<size_t>(length + 1) * sizeof(int64_t)));
    if (node->elements == nullptr || node->element_offsets == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    int64_t at = 0;
    for (int64_t i = 0; i < length; ++i) {
        node->element_offsets[i] = at;
        PyObject* item = PyList_GET_ITEM(result.get(), i);
        if (item != Py_None) {
            std::memcpy(node->elements + at, PyBytes_AS_STRING(item),
                        static_cast<size_t>(PyBytes_GET_SIZE(item)));
            at += PyBytes_GET_SIZE(item);
        }
    }
    node->element_offsets[length] = at;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The walk

class RowWalk {
  public:
    RowWalk(buffer_t buffer, bool nulls_as_null, uint8_t uuid_rep, PyObject* write,
            int32_t flush_bytes)
        : buffer_(buffer), nulls_as_null_(nulls_as_null), uuid_rep_(uuid_rep), write_(write),
          flush_bytes_(flush_bytes) {}

    // Writes rows [0, length) of the root; false with an exception set (the lock is held again).
    [[nodiscard]] bool rows(const Node* root, const ArrowArrayView* view) {
        bool ok = true;
        {
            WithoutInterpreter unlocked;
            unlocked_ = &unlocked;
            for (int64_t i = 0; ok && i < view->length; ++i) {
                ok = document(root, view, i, ArrowArrayViewIsNull(view, i) != 0);
                if (ok && buffer_->position >= flush_bytes_) {
                    ok = flush();
                }
            }
            unlocked_ = nullptr;
        }
        if (!ok) {
            raise_error(&failure_);
        }
        return ok;
    }

    // Hands the finished bytes to the sink, or appends them to the result; needs the lock when
    // called from outside the walk.
    [[nodiscard]] bool flush() {
        if (buffer_->position == 0) {
            return true;
        }
        Reacquired locked(unlocked_);
        const bool ok = write_ != nullptr ? hand_over() : append();
        buffer_->position = 0;
        return ok;
    }

    // Everything written, as one bytes object; the lock is held.
    [[nodiscard]] PyObject* result() {
        if (!result_) {
            return PyBytes_FromStringAndSize(buffer_->buffer, buffer_->position);
        }
        if (!flush()) {
            return nullptr;
        }
        PyObject* bytes = result_.release();
        if (_PyBytes_Resize(&bytes, result_size_) != 0) {
            return nullptr;
        }
        return bytes;
    }

  private:
    bool hand_over() {
        // Released here, with the lock held.
        Ref chunk = Ref::steal(PyBytes_FromStringAndSize(buffer_->buffer, buffer_->position));
        return chunk && Ref::steal(PyObject_CallOneArg(write_, chunk.get()));
    }

    // The result doubles as grown_capacity() does, in place where the allocator can; its size is
    // 64-bit, since a stream of documents may pass the 2 GiB of one.
    bool append() {
        const Py_ssize_t n = buffer_->position;
        const Py_ssize_t capacity = result_ ? PyBytes_GET_SIZE(result_.get()) : 0;
        if (n > capacity - result_size_) {
            const Py_ssize_t wanted = std::max(result_size_ + n, 2 * capacity);
            if (!result_) {
                result_ = Ref::steal(PyBytes_FromStringAndSize(nullptr, wanted));
                if (!result_) {
                    return false;
                }
            } else {
                PyObject* bytes = result_.release();
                if (_PyBytes_Resize(&bytes, wanted) != 0) {
                    return false;
                }
                result_ = Ref::steal(bytes);
            }
        }
        std::memcpy(PyBytes_AS_STRING(result_.get()) + result_size_, buffer_->buffer,
                    static_cast<size_t>(n));
        result_size_ += n;
        return true;
    }

    // Room for n more bytes.
    [[nodiscard, gnu::always_inline]] bool room(int64_t n) {
        return n <= static_cast<int64_t>(buffer_->size) - buffer_->position || grow(n);
    }

    // The buffer grows with the lock held.
    [[nodiscard, gnu::noinline]] bool grow(int64_t n) {
        if (n > INT32_MAX) {
            fail_bson(failure_, "InvalidDocument", nullptr,
                      "a value is too large for a BSON document");
            return false;
        }
        Reacquired locked(unlocked_);
        if (buffer_assure_space(buffer_, static_cast<int>(n)) != 0) {
            // The exception is set, and stays with the thread state until the walk ends.
            failure_.kind = ErrorKind::None;
            return false;
        }
        return true;
    }

    char* at() { return buffer_->buffer + buffer_->position; }

    void put_byte(uint8_t b) { buffer_->buffer[buffer_->position++] = static_cast<char>(b); }

    template <typename T> void put_le(T value) {
        bytes::store_le(reinterpret_cast<uint8_t*>(at()), value);
        buffer_->position += static_cast<int32_t>(sizeof value);
    }

    void put(const void* data, int64_t n) {
        bytes::copy(at(), data, static_cast<size_t>(n));
        buffer_->position += static_cast<int32_t>(n);
    }

    // The type byte and key of an element, with room for `payload` more bytes. The position is
    // read and written once: stores through char pointers would make it reloaded after each.
    [[nodiscard, gnu::always_inline]] bool head(uint8_t type, const char* key, int32_t key_length,
                                                int64_t payload) {
        if (!room(2 + static_cast<int64_t>(key_length) + payload)) {
            return false;
        }
        char* p = at();
        p[0] = static_cast<char>(type);
        bytes::copy(p + 1, key, static_cast<size_t>(key_length));
        p[1 + key_length] = 0;
        buffer_->position += 2 + key_length;
        return true;
    }

    // Reserves a document's length, to be filled in by finish(start).
    [[nodiscard]] bool open(int32_t* start) {
        if (!room(4)) {
            return false;
        }
        *start = buffer_->position;
        buffer_->position += 4;
        return true;
    }

    // Value j of a node under `key`; a null one is written as null when `keep_null`, else left
    // out. A dictionary's value is found through its index, read once and checked here: the
    // value is then the dictionary's.
    [[nodiscard]] bool member(const Node* node, const ArrowArrayView* view, int64_t j,
                              const char* key, int32_t key_length, bool keep_null) {
        for (;;) {
            if (ArrowArrayViewIsNull(view, j)) {
                return !keep_null || head(L::kNull, key, key_length, 0);
            }
            if (node->dictionary == nullptr) {
                break;
            }
            const int64_t index = int_at(view, j);
            if (index < 0 || index >= view->dictionary->length) [[unlikely]] {
                return changed(failure_, node, "dictionary index", j);
            }
            j = index;
            node = node->dictionary;
            view = view->dictionary;
        }
        if (node->kind == NodeKind::Null ||
            (node->kind == NodeKind::Precomputed &&
             node->element_offsets[j] == node->element_offsets[j + 1])) {
            return !keep_null || head(L::kNull, key, key_length, 0);
        }
        return element(node, view, j, key, key_length);
    }

    // A whole document: the fields of row i of a struct; every field null in a null row.
    [[nodiscard]] bool document(const Node* node, const ArrowArrayView* view, int64_t i,
                                bool row_null) {
        int32_t start;
        if (!open(&start)) {
            return false;
        }
        const int64_t row = view->offset + i;
        for (int64_t k = 0; k < node->n_children; ++k) {
            const Node* field = &node->children[k];
            const ArrowArrayView* column = view->children[k];
            const bool ok =
                row_null
                    ? !nulls_as_null_ || head(L::kNull, field->name, field->name_length, 0)
                    : member(field, column, row, field->name, field->name_length, nulls_as_null_);
            if (!ok) {
                return false;
            }
        }
        return finish(start);
    }

    [[nodiscard]] bool finish(int32_t start) {
        if (!room(1)) {
            return false;
        }
        put_byte(0);
        bytes::store_le(reinterpret_cast<uint8_t*>(buffer_->buffer + start),
                        static_cast<uint32_t>(buffer_->position - start));
        return true;
    }

    // The child range [*begin, *end) of list value i, its offsets or offset and size read once
    // and checked against the child's length.
    [[nodiscard]] bool list_range(const Node* node, const ArrowArrayView* view, int64_t i,
                                  int64_t* begin, int64_t* end) {
        const int64_t row = view->offset + i;
        int64_t first;
        int64_t last;
        switch (view->storage_type) {
        case NANOARROW_TYPE_FIXED_SIZE_LIST:
            // Follows from the schema's size alone.
            *begin = row * node->fixed_size;
            *end = *begin + node->fixed_size;
            return true;
        case NANOARROW_TYPE_LIST_VIEW:
        case NANOARROW_TYPE_LARGE_LIST_VIEW: {
            int64_t size;
            if (view->storage_type == NANOARROW_TYPE_LIST_VIEW) {
                first = once(view->buffer_views[1].data.as_int32 + row);
                size = once(view->buffer_views[2].data.as_int32 + row);
            } else {
                first = once(view->buffer_views[1].data.as_int64 + row);
                size = once(view->buffer_views[2].data.as_int64 + row);
            }
            if (first < 0 || size < 0 || size > view->children[0]->length - first) [[unlikely]] {
                return changed(failure_, node, "offset and size", i);
            }
            last = first + size;
            break;
        }
        case NANOARROW_TYPE_LARGE_LIST:
            first = once(view->buffer_views[1].data.as_int64 + row);
            last = once(view->buffer_views[1].data.as_int64 + row + 1);
            break;
        default: // list and map
            first = once(view->buffer_views[1].data.as_int32 + row);
            last = once(view->buffer_views[1].data.as_int32 + row + 1);
            break;
        }
        if (first < 0 || first > last || last > view->children[0]->length) [[unlikely]] {
            return changed(failure_, node, "offsets", i);
        }
        *begin = first;
        *end = last;
        return true;
    }

    [[nodiscard]] bool array(const Node* node, const ArrowArrayView* view, int64_t i) {
        int64_t begin;
        int64_t end;
        if (!list_range(node, view, i, &begin, &end)) {
            return false;
        }
        int32_t start;
        if (!open(&start)) {
            return false;
        }
        const Node* item = &node->children[0];
        const ArrowArrayView* items = view->children[0];
        char key[24];
        for (int64_t j = begin; j < end; ++j) {
            // Items are never left out: that would renumber the ones after them.
            if (!member(item, items, j, key, index_key(j - begin, key), true)) {
                return false;
            }
        }
        return finish(start);
    }

    static int index_key(int64_t index, char* key) {
        char digits[24];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + index % 10);
            index /= 10;
        } while (index > 0);
        for (int k = 0; k < n; ++k) {
            key[k] = digits[n - 1 - k];
        }
        return n;
    }

    [[nodiscard, gnu::noinline]] bool map(const Node* node, const ArrowArrayView* view, int64_t i) {
        int64_t begin;
        int64_t end;
        if (!list_range(node, view, i, &begin, &end)) {
            return false;
        }
        int32_t start;
        if (!open(&start)) {
            return false;
        }
        const ArrowArrayView* entries = view->children[0];
        const Node* key_node = &node->children[0].children[0];
        const Node* value_node = &node->children[0].children[1];
        for (int64_t j = begin; j < end; ++j) {
            const int64_t entry = entries->offset + j;
            const ArrowArrayView* keys = entries->children[0];
            const ArrowArrayView* values = entries->children[1];
            if (ArrowArrayViewIsNull(entries, j) || ArrowArrayViewIsNull(keys, entry)) {
                fail_bson(failure_, "InvalidDocument", node, "a map key is null");
                return false;
            }
            const uint8_t* key;
            int64_t key_length;
            if (!bytes_at(key_node, keys, entry, &key, &key_length, failure_)) {
                return false;
            }
            if (key_length > INT32_MAX - 2 || !map_key(node, key, key_length)) {
                return false;
            }
            const int32_t before = buffer_->position;
            if (!member(value_node, values, entry, reinterpret_cast<const char*>(key),
                        static_cast<int32_t>(key_length), nulls_as_null_)) {
                return false;
            }
            // The key as written, which the producer may have changed since it was checked.
            if (buffer_->position != before &&
                !map_key(node, reinterpret_cast<const uint8_t*>(buffer_->buffer + before + 1),
                         key_length)) {
                return false;
            }
        }
        return finish(start);
    }

    [[nodiscard]] bool map_key(const Node* node, const uint8_t* key, int64_t key_length) {
        if (bytes::has_nul(key, static_cast<size_t>(key_length))) {
            fail_bson(failure_, "InvalidDocument", node,
                      "Key names must not contain the NULL byte");
            return false;
        }
        if (!utf8::valid(key, static_cast<size_t>(key_length))) {
            fail_bson(failure_, "InvalidDocument", node, "a map key is not valid UTF-8");
            return false;
        }
        return true;
    }

    [[nodiscard]] bool string(const Node* node, const ArrowArrayView* view, int64_t i,
                              const char* key, int32_t key_length) {
        const uint8_t* data;
        int64_t size;
        if (!bytes_at(node, view, i, &data, &size, failure_)) {
            return false;
        }
        if (size > INT32_MAX - 1) {
            fail_bson(failure_, "InvalidStringData", node, "String length must be <= 2147483647");
            return false;
        }
        if (!head(L::kString, key, key_length, 4 + size + 1)) {
            return false;
        }
        put_le(static_cast<uint32_t>(size + 1));
        // The text is checked as copied, in our buffer: the producer's may change meanwhile.
        const auto* text = reinterpret_cast<const uint8_t*>(at());
        put(data, size);
        put_byte(0);
        if (!utf8::valid(text, static_cast<size_t>(size))) [[unlikely]] {
            fail_bson(failure_, "InvalidStringData", node, "value %" PRId64 " is not valid UTF-8",
                      i);
            return false;
        }
        return true;
    }

    [[nodiscard, gnu::noinline]] bool binary(const Node* node, const ArrowArrayView* view,
                                             int64_t i, const char* key, int32_t key_length) {
        const uint8_t* data;
        int64_t size;
        if (!bytes_at(node, view, i, &data, &size, failure_)) {
            return false;
        }
        if ((node->subtype == L::kSubtypeOldUuid || node->subtype == L::kSubtypeUuid) &&
            size != L::kUuidSize) {
            // As the encoder's Binary has it: readers refuse a UUID of any other size.
            fail_bson(failure_, "InvalidDocument", node,
                      "binary subtype %d must hold 16 bytes, not %" PRId64, node->subtype, size);
            return false;
        }
        const bool old = node->subtype == L::kSubtypeOldBinary;
        if (size > INT32_MAX - (old ? 4 : 0)) {
            fail_bson(failure_, "InvalidStringData", node, "String length must be <= 2147483647");
            return false;
        }
        if (!head(L::kBinary, key, key_length, 4 + 1 + (old ? 4 : 0) + size)) {
            return false;
        }
        if (old) {
            put_le(static_cast<uint32_t>(size + 4));
            put_byte(node->subtype);
            put_le(static_cast<uint32_t>(size));
        } else {
            put_le(static_cast<uint32_t>(size));
            put_byte(node->subtype);
        }
        const auto* payload = reinterpret_cast<const uint8_t*>(at());
        put(data, size);
        return node->subtype != L::kSubtypeVector || vector_payload(node, payload, size, i);
    }

    // A vector column's binary payload, as written: the rules of Binary.from_vector, and the
    // dtype the column names.
    [[gnu::noinline]] bool vector_payload(const Node* node, const uint8_t* payload, int64_t size,
                                          int64_t i) {
        char why[160];
        uint8_t dtype;
        if (!vector_payload_valid(payload, size, &dtype, why, sizeof why)) {
            fail(failure_, PyExc_ValueError, node, "value %" PRId64 " is not a vector: %s", i, why);
            return false;
        }
        if (node->vector_dtype != 0 && dtype != node->vector_dtype) {
            fail(failure_, PyExc_ValueError, node,
                 "value %" PRId64
                 " is not a vector of the column's dtype: its dtype byte is 0x%02x, "
                 "not 0x%02x",
                 i, dtype, node->vector_dtype);
            return false;
        }
        return true;
    }

    // The bytes of a value that must hold `want` of them, `what` (an ObjectId, a UUID) from a
    // binary of any form (a DataFrame library's, named by bson_types).
    [[nodiscard]] bool sized_bytes_at(const Node* node, const ArrowArrayView* view, int64_t i,
                                      int64_t want, const char* what, const uint8_t** data) {
        int64_t size;
        if (!bytes_at(node, view, i, data, &size, failure_)) {
            return false;
        }
        if (size != want) {
            fail_bson(failure_, "InvalidDocument", node,
                      "value %" PRId64 " is not %s: %" PRId64 " bytes, not %" PRId64, i, what, size,
                      want);
            return false;
        }
        return true;
    }

    // An ObjectId from a binary of variable size, which must hold 12 bytes.
    [[nodiscard, gnu::noinline]] bool object_id(const Node* node, const ArrowArrayView* view,
                                                int64_t i, const char* key, int32_t key_length) {
        const uint8_t* data;
        if (!sized_bytes_at(node, view, i, L::kObjectIdSize, "an ObjectId", &data)) {
            return false;
        }
        if (!head(L::kObjectId, key, key_length, L::kObjectIdSize)) {
            return false;
        }
        put(data, L::kObjectIdSize);
        return true;
    }

    // Out of line, as are the other writers with locals of their own: the frame of element(),
    // which recursion through documents and arrays repeats, stays small.
    [[nodiscard, gnu::noinline]] bool uuid(const Node* node, const ArrowArrayView* view, int64_t i,
                                           const char* key, int32_t key_length) {
        const uint8_t* data;
        if (!sized_bytes_at(node, view, i, L::kUuidSize, "a UUID", &data)) {
            return false;
        }
        uint8_t bytes[L::kUuidSize];
        std::memcpy(bytes, data, sizeof bytes);
        uint8_t subtype = L::kSubtypeOldUuid;
        auto reverse = [&](int from, int n) {
            for (int a = from, b = from + n - 1; a < b; ++a, --b) {
                const uint8_t t = bytes[a];
                bytes[a] = bytes[b];
                bytes[b] = t;
            }
        };
        switch (uuid_rep_) {
        case L::kUuidJavaLegacy:
            reverse(0, 8);
            reverse(8, 8);
            break;
        case L::kUuidCSharpLegacy:
            reverse(0, 4);
            reverse(4, 2);
            reverse(6, 2);
            break;
        case L::kUuidPythonLegacy:
            break;
        default:
            // The Arrow type names the value a UUID, so an unspecified representation is the
            // standard one.
            subtype = L::kSubtypeUuid;
            break;
        }
        if (!head(L::kBinary, key, key_length, 4 + 1 + L::kUuidSize)) {
            return false;
        }
        put_le(static_cast<uint32_t>(L::kUuidSize));
        put_byte(subtype);
        put(bytes, L::kUuidSize);
        return true;
    }

    [[nodiscard]] bool datetime(const Node* node, const ArrowArrayView* view, int64_t i,
                                const char* key, int32_t key_length) {
        const int64_t value = int_at(view, i);
        int64_t millis = value;
        // Sub-millisecond digits round down, before 1970 too, as the encoder's datetimes do.
        auto floor_div = [](int64_t x, int64_t d) {
            const int64_t q = x / d;
            return (x % d < 0) ? q - 1 : q;
        };
        switch (node->unit) {
        case TimeUnit::Days:
            millis = value * 86400000;
            break;
        case TimeUnit::Seconds:
            if (__builtin_mul_overflow(value, int64_t{1000}, &millis)) {
                fail(failure_, PyExc_OverflowError, node,
                     "%" PRId64 " seconds is beyond the range of BSON datetimes", value);
                return false;
            }
            break;
        case TimeUnit::Millis:
            break;
        case TimeUnit::Micros:
            millis = floor_div(value, 1000);
            break;
        case TimeUnit::Nanos:
            millis = floor_div(value, 1000000);
            break;
        }
        if (!head(L::kDatetime, key, key_length, 8)) {
            return false;
        }
        put_le(static_cast<uint64_t>(millis));
        return true;
    }

    [[nodiscard, gnu::noinline]] bool decimal(const Node* node, const ArrowArrayView* view,
                                              int64_t i, const char* key, int32_t key_length) {
        ArrowDecimal value;
        int32_t bits = 128;
        switch (view->storage_type) {
        case NANOARROW_TYPE_DECIMAL32:
            bits = 32;
            break;
        case NANOARROW_TYPE_DECIMAL64:
            bits = 64;
            break;
        case NANOARROW_TYPE_DECIMAL256:
            bits = 256;
            break;
        default:
            break;
        }
        ArrowDecimalInit(&value, bits, 0, node->scale);
        ArrowArrayViewGetDecimalUnsafe(view, i, &value);
        int128 coefficient;
        if (bits == 32) {
            coefficient = static_cast<int32_t>(value.words[0]);
        } else if (bits == 64) {
            coefficient = static_cast<int64_t>(value.words[0]);
        } else {
            const uint64_t low = value.words[value.low_word_index];
            const uint64_t high = value.words[bits == 128 ? value.high_word_index : 1];
            coefficient = static_cast<int128>((static_cast<uint128>(high) << 64) | low);
            if (bits == 256) {
                // Only a value that fits 128 bits: the upper words repeat the sign.
                const uint64_t sign = (high >> 63) != 0 ? ~uint64_t{0} : 0;
                if (value.words[2] != sign || value.words[3] != sign) {
                    return inexact(node, view, i);
                }
            }
        }
        const bool negative = coefficient < 0;
        uint128 magnitude = negative ? static_cast<uint128>(0) - static_cast<uint128>(coefficient)
                                     : static_cast<uint128>(coefficient);
        // 10^34 - 1, the largest coefficient of a Decimal128.
        const uint128 max_coefficient =
            static_cast<uint128>(1000000000000000000ULL) * 10000000000000000ULL - 1;
        int64_t exponent = -static_cast<int64_t>(node->scale);
        while (magnitude > max_coefficient && magnitude % 10 == 0) {
            magnitude /= 10;
            ++exponent;
        }
        constexpr int64_t kBias = 6176;
        constexpr int64_t kMaxExponent = 6111;
        if (magnitude > max_coefficient || exponent < -kBias || exponent > kMaxExponent) {
            return inexact(node, view, i);
        }
        const uint64_t high = (negative ? uint64_t{1} << 63 : 0) |
                              (static_cast<uint64_t>(exponent + kBias) << 49) |
                              static_cast<uint64_t>(magnitude >> 64);
        if (!head(L::kDecimal128, key, key_length, L::kDecimal128Size)) {
            return false;
        }
        put_le(static_cast<uint64_t>(magnitude));
        put_le(high);
        return true;
    }

    bool inexact(const Node* node, const ArrowArrayView* /*view*/, int64_t i) {
        fail_bson(failure_, "InvalidDocument", node,
                  "value %" PRId64 " has more digits than a Decimal128 holds", i);
        return false;
    }

    [[nodiscard, gnu::noinline]] bool timestamp(const Node* node, const ArrowArrayView* view,
                                                int64_t i, const char* key, int32_t key_length) {
        const int64_t row = view->offset + i;
        uint32_t parts[2];
        for (int k = 0; k < 2; ++k) {
            const ArrowArrayView* child = view->children[k];
            // One read; a uint64 past INT64_MAX is negative here, and refused all the same.
            const int64_t part = int_at(child, row);
            if (ArrowArrayViewIsNull(child, row) || part < 0 || part > UINT32_MAX) {
                fail_bson(failure_, "InvalidDocument", node,
                          "value %" PRId64 " is not a timestamp: t and i must be 0 to 2**32-1", i);
                return false;
            }
            parts[k] = static_cast<uint32_t>(part);
        }
        if (!head(L::kTimestamp, key, key_length, 8)) {
            return false;
        }
        put_le(parts[1]);
        put_le(parts[0]);
        return true;
    }

    [[nodiscard, gnu::noinline]] bool vector(const Node* node, const ArrowArrayView* view,
                                             int64_t i, const char* key, int32_t key_length) {
        int64_t begin;
        int64_t end;
        if (!list_range(node, view, i, &begin, &end)) {
            return false;
        }
        const ArrowArrayView* items = view->children[0];
        const int64_t width = node->subtype == L::kVectorFloat32 ? 4 : 1;
        const int64_t size = L::kVectorHeaderSize + (end - begin) * width;
        if (size > INT32_MAX) {
            fail_bson(failure_, "InvalidDocument", node, "a vector is too large for BSON");
            return false;
        }
        if (!head(L::kBinary, key, key_length, 4 + 1 + size)) {
            return false;
        }
        put_le(static_cast<uint32_t>(size));
        put_byte(L::kSubtypeVector);
        put_byte(node->subtype);
        put_byte(0);
        for (int64_t j = begin; j < end; ++j) {
            if (ArrowArrayViewIsNull(items, j)) {
                fail_bson(failure_, "InvalidDocument", node,
                          "value %" PRId64 " is a vector with a null item", i);
                return false;
            }
            if (width == 4) {
                uint32_t word;
                std::memcpy(&word, items->buffer_views[1].data.as_float + items->offset + j, 4);
                put_le(word);
            } else {
                put_byte(items->buffer_views[1].data.as_uint8[items->offset + j]);
            }
        }
        return true;
    }

    // One element: the node's value i under `key`. The value is not null, nor a dictionary's
    // index (member() looks through those).
    [[nodiscard]] bool element(const Node* node, const ArrowArrayView* view, int64_t i,
                               const char* key, int32_t key_length) {
        switch (node->kind) {
        case NodeKind::Null:
            return head(L::kNull, key, key_length, 0);
        case NodeKind::Bool:
            if (!head(L::kBoolean, key, key_length, 1)) {
                return false;
            }
            put_byte(ArrowArrayViewGetIntUnsafe(view, i) != 0 ? 1 : 0);
            return true;
        case NodeKind::Int32:
            if (!head(L::kInt32, key, key_length, 4)) {
                return false;
            }
            put_le(static_cast<uint32_t>(int_at(view, i)));
            return true;
        case NodeKind::Int64:
            if (!head(L::kInt64, key, key_length, 8)) {
                return false;
            }
            put_le(static_cast<uint64_t>(int_at(view, i)));
            return true;
        case NodeKind::UInt64: {
            const uint64_t value = ArrowArrayViewGetUIntUnsafe(view, i);
            if (value > static_cast<uint64_t>(INT64_MAX)) {
                fail(failure_, PyExc_OverflowError, node, "%" PRIu64 " does not fit a BSON int64",
                     value);
                return false;
            }
            if (!head(L::kInt64, key, key_length, 8)) {
                return false;
            }
            put_le(value);
            return true;
        }
        case NodeKind::Double: {
            if (!head(L::kDouble, key, key_length, 8)) {
                return false;
            }
            const double value = ArrowArrayViewGetDoubleUnsafe(view, i);
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            put_le(bits);
            return true;
        }
        case NodeKind::String:
            return string(node, view, i, key, key_length);
        case NodeKind::Binary:
            return binary(node, view, i, key, key_length);
        case NodeKind::ObjectId:
            if (view->storage_type != NANOARROW_TYPE_FIXED_SIZE_BINARY) {
                return object_id(node, view, i, key, key_length);
            }
            if (!head(L::kObjectId, key, key_length, L::kObjectIdSize)) {
                return false;
            }
            put(ArrowArrayViewGetBytesUnsafe(view, i).data.as_uint8, L::kObjectIdSize);
            return true;
        case NodeKind::Uuid:
            return uuid(node, view, i, key, key_length);
        case NodeKind::Decimal:
            return decimal(node, view, i, key, key_length);
        case NodeKind::Datetime:
            return datetime(node, view, i, key, key_length);
        case NodeKind::Timestamp:
            return timestamp(node, view, i, key, key_length);
        case NodeKind::Vector:
            return vector(node, view, i, key, key_length);
        case NodeKind::Document:
            return head(L::kDocument, key, key_length, 0) && document(node, view, i, false);
        case NodeKind::Array:
            return head(L::kArray, key, key_length, 0) && array(node, view, i);
        case NodeKind::Map:
            return head(L::kDocument, key, key_length, 0) && map(node, view, i);
        case NodeKind::Precomputed: {
            const char* element = node->elements + node->element_offsets[i];
            const int64_t size = node->element_offsets[i + 1] - node->element_offsets[i];
            if (!head(static_cast<uint8_t>(element[0]), key, key_length, size - 1)) {
                return false;
            }
            put(element + 1, size - 1);
            return true;
        }
        }
        return true;
    }

    buffer_t buffer_;
    bool nulls_as_null_;
    uint8_t uuid_rep_;
    PyObject* write_;
    int32_t flush_bytes_;
    Ref result_; // the bytes so far when there is no sink (its tail unused)
    Py_ssize_t result_size_ = 0;
    // The walk's release of the lock, which flush() and grow() take back; null outside rows().
    WithoutInterpreter* unlocked_ = nullptr;
    Error failure_;
};

// ---------------------------------------------------------------------------------------------
// The stream

// Owns a moved-out C stream, array or schema and releases it on every path.
template <typename T> class Released {
  public:
    Released() { value.release = nullptr; }
    Released(const Released&) = delete;
    Released& operator=(const Released&) = delete;
    ~Released() {
        if (value.release != nullptr) {
            value.release(&value);
        }
    }
    T value;
};

class ViewHolder {
  public:
    ViewHolder() { ArrowArrayViewInitFromType(&view, NANOARROW_TYPE_UNINITIALIZED); }
    ViewHolder(const ViewHolder&) = delete;
    ViewHolder& operator=(const ViewHolder&) = delete;
    ~ViewHolder() { ArrowArrayViewReset(&view); }
    ArrowArrayView view;
};

// Moves the C struct out of a capsule, as the capsule protocol has consumers do: the capsule is
// left released, and its destructor does nothing.
template <typename T>
bool take(PyObject* capsule, const char* name, const char* what, Released<T>* into) {
    auto* value = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (value == nullptr) {
        return false;
    }
    if (value->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "the Arrow %s has already been consumed", what);
        return false;
    }
    into->value = *value;
    value->release = nullptr;
    return true;
}

void raise_arrow(const char* what, const char* detail) {
    PyErr_Format(PyExc_ValueError, "%s: %s", what,
                 detail != nullptr && detail[0] != '\0' ? detail : "no details");
}

// Whether the offset and size of every value of the large list views in the tree add up without
// overflow: full validation adds them before it compares, as the walk does after it. Runs after
// the default validation, which has checked that the buffers hold every value.
bool list_views_fit(const ArrowArrayView* view) {
    if (view->storage_type == NANOARROW_TYPE_LARGE_LIST_VIEW) {
        const int64_t* offsets = view->buffer_views[1].data.as_int64;
        const int64_t* sizes = view->buffer_views[2].data.as_int64;
        for (int64_t i = view->offset; i < view->offset + view->length; ++i) {
            if (offsets[i] > 0 && sizes[i] > INT64_MAX - offsets[i]) {
                return false;
            }
        }
    }
    for (int64_t k = 0; k < view->n_children; ++k) {
        if (!list_views_fit(view->children[k])) {
            return false;
        }
    }
    return view->dictionary == nullptr || list_views_fit(view->dictionary);
}

// Sets the view on the mirror and validates it in full; nanoarrow's status.
int validate(ArrowArrayView* view, const ArrowArray* mirror, ArrowError* error) {
    int status = ArrowArrayViewSetArray(view, mirror, error);
    if (status == NANOARROW_OK) {
        status = ArrowArrayViewValidate(view, NANOARROW_VALIDATION_LEVEL_DEFAULT, error);
    }
    if (status == NANOARROW_OK && !list_views_fit(view)) {
        ArrowErrorSet(error, "a large list view's offset and size pass the largest 64-bit integer");
        return EINVAL;
    }
    if (status == NANOARROW_OK) {
        status = ArrowArrayViewValidate(view, NANOARROW_VALIDATION_LEVEL_FULL, error);
    }
    return status;
}

// One batch: checked, validated, converted and written.
bool write_batch(Plan& plan, ArrowArrayView* view, const ArrowArray* batch, RowWalk& walk,
                 PyObject* convert) {
    Node* root = plan.root();
    Error failure;
    if (!mirror(root, view, batch, failure)) {
        raise_error(&failure);
        return false;
    }
    ArrowError error;
    error.message[0] = '\0';
    // Pure C over buffers the batch owns: without the interpreter lock.
    int status;
    {
        WithoutInterpreter unlocked;
        status = validate(view, &root->mirror, &error);
    }
    if (status != NANOARROW_OK) {
        raise_arrow("invalid Arrow array", error.message);
        return false;
    }
    return precompute(root, view, convert, failure) && walk.rows(root, view);
}

} // namespace

PyObject* _quern_arrow_write(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // The seventh, the flush size, is a test hook: the tests and the fuzzer shrink it so that
    // the sink is called between the rows of a small batch.
    constexpr Py_ssize_t kMostArgs = QUERN_TEST_HOOKS ? 7 : 6;
    if (nargs < 6 || nargs > kMostArgs) {
        PyErr_SetString(PyExc_TypeError, QUERN_TEST_HOOKS ? "_arrow_write takes 6 or 7 arguments"
                                                          : "_arrow_write takes 6 arguments");
        return nullptr;
    }
    PyObject* source = args[0];
    const int nulls_as_null = PyObject_IsTrue(args[1]);
    if (nulls_as_null < 0) {
        return nullptr;
    }
    const long uuid_rep = PyLong_AsLong(args[2]);
    if (uuid_rep == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    PyObject* write = args[3] == Py_None ? nullptr : args[3];
    PyObject* convert = args[4];
    PyObject* types = args[5] == Py_None ? nullptr : args[5];
    if (types != nullptr && !PyDict_CheckExact(types)) {
        PyErr_SetString(PyExc_TypeError, "_arrow_write takes a dict of BSON types or None");
        return nullptr;
    }
    // The bytes that wait for the sink.
    long flush_bytes = kFlushBytes;
    if (nargs == 7) {
        flush_bytes = PyLong_AsLong(args[6]);
        if (flush_bytes == -1 && PyErr_Occurred()) {
            return nullptr;
        }
        if (flush_bytes < 1 || flush_bytes > kFlushBytes) {
            PyErr_SetString(PyExc_ValueError, "the flush size must be 1 to 1 MiB");
            return nullptr;
        }
    }

    Released<ArrowArrayStream> stream;
    Released<ArrowSchema> owned_schema;
    Released<ArrowArray> single;
    const ArrowSchema* schema;
    if (PyCapsule_CheckExact(source)) {
        if (!take(source, "arrow_array_stream", "stream", &stream)) {
            return nullptr;
        }
        if (stream.value.get_schema(&stream.value, &owned_schema.value) != 0) {
            raise_arrow("the Arrow stream failed", stream.value.get_last_error(&stream.value));
            return nullptr;
        }
        schema = &owned_schema.value;
    } else if (PyTuple_CheckExact(source) && PyTuple_GET_SIZE(source) == 2) {
        schema = static_cast<const ArrowSchema*>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(source, 0), "arrow_schema"));
        if (schema == nullptr ||
            !take(PyTuple_GET_ITEM(source, 1), "arrow_array", "array", &single)) {
            return nullptr;
        }
    } else {
        PyErr_SetString(PyExc_TypeError, "_arrow_write takes a stream capsule or two capsules");
        return nullptr;
    }

    Plan plan;
    if (!plan.build(schema, types)) {
        return nullptr;
    }
    ViewHolder view;
    ArrowError error;
    error.message[0] = '\0';
    if (ArrowArrayViewInitFromSchema(&view.view, schema, &error) != NANOARROW_OK) {
        raise_arrow("invalid Arrow schema", error.message);
        return nullptr;
    }
    BufferHolder buffer;
    if (!buffer) {
        return nullptr;
    }
    RowWalk walk(buffer.get(), nulls_as_null != 0, static_cast<uint8_t>(uuid_rep), write,
                 static_cast<int32_t>(flush_bytes));
    if (single.value.release != nullptr) {
        if (!write_batch(plan, &view.view, &single.value, walk, convert)) {
            return nullptr;
        }
    } else {
        for (;;) {
            Released<ArrowArray> batch;
            if (stream.value.get_next(&stream.value, &batch.value) != 0) {
                raise_arrow("the Arrow stream failed", stream.value.get_last_error(&stream.value));
                return nullptr;
            }
            if (batch.value.release == nullptr) {
                break;
            }
            if (!write_batch(plan, &view.view, &batch.value, walk, convert)) {
                return nullptr;
            }
        }
    }
    if (write == nullptr) {
        return walk.result();
    }
    if (!walk.flush()) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace quern::arrow
