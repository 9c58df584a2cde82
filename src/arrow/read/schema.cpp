// Column trees: inferred from documents, exported as Arrow schemas with the field metadata the
// writer reads back, and imported from a user's Arrow schema.
#include "arrow/read/reader.h"

#include "arrow/bson_walk.h"
#include "arrow/metadata.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/utf8.h"
#include "vector/vector.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quern::arrow {
namespace {

using namespace layout;

// Looks the type up in the table that import_column searches by name, so both directions share one
// list. A type without an entry becomes "any".
const char* json_type_name(uint8_t type) noexcept {
    for (const auto& entry : meta::kJsonTypes) {
        if (entry.bson_type == type) {
            return entry.name;
        }
    }
    return "any";
}

const char* vector_dtype_name(uint8_t dtype) noexcept {
    return dtype == kVectorInt8 ? "int8" : dtype == kVectorFloat32 ? "float32" : "packed_bit";
}

// The column a value of this element starts as, before merging; false when out of memory.
void kind_of(const walk::Element& e, int depth, Column* c) noexcept {
    // Each case below sets only the fields its kind needs, so the column must come in freshly
    // initialised: same_type later compares role, width, subtype and the rest.
    c->role = Role::Plain;
    switch (e.type) {
    case kDouble:
        c->kind = ColumnKind::Float64;
        return;
    case kString:
        c->kind = ColumnKind::Utf8;
        return;
    case kDocument:
    case kArray:
        // A container at the limit becomes Extended JSON text instead of gaining children, which
        // bounds the recursion of merge_value and infer_fields. The bson_type of 0 marks a column
        // that takes values of different types.
        if (depth >= kMaxSchemaDepth) {
            c->kind = ColumnKind::Json;
            c->bson_type = 0;
        } else {
            c->kind = e.type == kDocument ? ColumnKind::Struct : ColumnKind::List;
        }
        return;
    case kBinary: {
        const uint8_t subtype = e.subtype;
        // A binary value starts with a 4-byte length and a subtype byte, so the payload begins at
        // offset 5. A UUID's value of 21 bytes has 16 bytes of payload.
        const size_t length = e.size - 5;
        if (subtype == kSubtypeUuid) {
            c->kind = ColumnKind::FixedBinary;
            c->role = Role::Uuid;
            c->width = kUuidSize;
            return;
        }
        // A vector column only for a payload that the codec's vectors take: any other is
        // binary of subtype 9, kept as it is.
        uint8_t dtype;
        char why[128];
        if (subtype == kSubtypeVector &&
            vector_payload_valid(e.value + 5, static_cast<Py_ssize_t>(length), &dtype, why,
                                 sizeof why)) {
            // Packed bits stay together as bytes in a Binary column with no child. The other
            // dtypes become a List, whose item column merge_value adds.
            c->kind = dtype == kVectorPackedBit ? ColumnKind::Binary : ColumnKind::List;
            c->role = Role::Vector;
            c->vector_dtype = dtype;
            c->subtype = kSubtypeVector;
            return;
        }
        c->kind = ColumnKind::Binary;
        c->subtype = subtype;
        return;
    }
    case kObjectId:
        c->kind = ColumnKind::FixedBinary;
        c->role = Role::ObjectId;
        c->width = kObjectIdSize;
        return;
    case kBoolean:
        c->kind = ColumnKind::Bool;
        return;
    case kDatetime:
        c->kind = ColumnKind::Timestamp;
        c->unit = 3;
        return;
    case kInt32:
    case kInt64:
        c->kind = ColumnKind::Int;
        c->width = e.type == kInt32 ? 4 : 8;
        // Only an int64 can need more than the 53 significant bits of a double: 9007199254740993
        // (2^53 + 1) is inexact, while an int32 always fits. merge_value uses this to decide
        // whether the column may turn into Float64.
        c->inexact = e.type == kInt64 &&
                     !exact_in_float(static_cast<int64_t>(bytes::load_le<uint64_t>(e.value)), 53);
        return;
    case kDecimal128:
        c->kind = ColumnKind::DecimalText;
        return;
    case kTimestamp:
        c->kind = ColumnKind::BsonTimestamp;
        return;
    // The remaining types have no Arrow column of their own. They are kept as text under their own
    // type code, so a column that only ever sees one such type still exports that type's name.
    default:
        c->kind = ColumnKind::Json;
        c->bson_type = e.type;
        return;
    }
}

// Compares the columns themselves and not their children: the fields of two structs or the items
// of two lists may differ here, because merge_value reconciles them afterwards, value by value.
bool same_type(const Column& a, const Column& b) noexcept {
    return a.kind == b.kind && a.role == b.role && a.width == b.width && a.subtype == b.subtype &&
           a.bson_type == b.bson_type && a.vector_dtype == b.vector_dtype;
}

// Clears the children's own trees before freeing the array that holds them, then zeroes the count
// and capacity so that add_child can start again on the same column.
void drop_children(Column* c) noexcept {
    for (uint32_t i = 0; i < c->child_count; ++i) {
        clear_column(&c->children[i]);
    }
    std::free(c->children);
    c->children = nullptr;
    c->child_count = c->child_capacity = 0;
}

// The end state of a merge that found no common type. The name stays, and with bson_type at 0
// merge_value returns early for every later value, so the column never leaves this state.
void to_any(Column* c) noexcept {
    drop_children(c);
    c->kind = ColumnKind::Json;
    c->role = Role::Plain;
    c->bson_type = 0;
    c->width = c->subtype = c->vector_dtype = 0;
}

// 1, 0 when the document is malformed, -1 when out of memory.
int infer_fields(Column* s, const uint8_t* doc, size_t size, int depth) noexcept;

// Widens the column just enough to take one more value, with the return codes of infer_fields. The
// branches run from the specific to the general: those that return have settled the type, and
// those that fall through go on to walk a struct's fields or a list's items.
int merge_value(Column* c, const walk::Element& e, int depth) noexcept {
    // A null fits any column, so it changes nothing. A field that is null in every document keeps
    // the Null kind and is exported as Arrow's null type.
    if (e.type == kNull) {
        return 1;
    }
    Column seen;
    kind_of(e, depth, &seen);
    if (c->kind == ColumnKind::Null) {
        // The column has met only nulls so far and takes the type of this value whole. The
        // assignment would overwrite the name it owns with the empty one of `seen`, leaking it, so
        // the name is saved and put back.
        char* name = c->name;
        const uint32_t name_length = c->name_length;
        *c = seen;
        c->name = name;
        c->name_length = name_length;
        // A vector's items have a type fixed by its dtype, so the item column is made here, once,
        // and the payload is not walked. Width 1 makes the Int items int8.
        if (c->kind == ColumnKind::List && c->role == Role::Vector) {
            Column* item = add_child(c, "item", 4);
            if (item == nullptr) {
                return -1;
            }
            item->kind = c->vector_dtype == kVectorFloat32 ? ColumnKind::Float32 : ColumnKind::Int;
            item->width = 1;
        }
    } else if (c->kind == ColumnKind::Json && c->bson_type == 0) {
        return 1;
    } else if (c->kind == ColumnKind::Int && seen.kind == ColumnKind::Int) {
        // Integers take the wider of the two widths: an int32 and then an int64 give 8. The
        // inexact flag is sticky, so one large integer still counts when a double turns up many
        // documents later.
        c->width = c->width > seen.width ? c->width : seen.width;
        c->inexact = c->inexact || seen.inexact;
        return 1;
    } else if (c->subtype == kSubtypeVector && seen.subtype == kSubtypeVector &&
               (c->role == Role::Plain || seen.role == Role::Plain)) {
        // Vectors with payloads that are none: all binary of subtype 9, as they are.
        drop_children(c);
        // The subtype is already that of a vector on this path and stays. Without this branch the
        // differing roles would fail same_type and turn the column into text. Two valid vectors of
        // different dtypes do not come here: both have the Vector role, so they become "any".
        c->kind = ColumnKind::Binary;
        c->role = Role::Plain;
        c->vector_dtype = 0;
        return 1;
    } else if (!same_type(*c, seen)) {
        // Integers with doubles are doubles, unless one of them is an integer a double cannot
        // hold exactly: then the column is Extended JSON text, which keeps each as it is.
        const bool numbers = (c->kind == ColumnKind::Int || c->kind == ColumnKind::Float64) &&
                             (seen.kind == ColumnKind::Int || seen.kind == ColumnKind::Float64);
        // An int32 7 and a double 2.5 give Float64. The width goes back to 0 because same_type
        // compares it, and a double's column from kind_of has none set.
        if (numbers && !c->inexact && !seen.inexact) {
            c->kind = ColumnKind::Float64;
            c->width = 0;
        } else {
            // Everything else that differs ends here, such as a string with an integer, an
            // ObjectId with a UUID, or binaries of subtypes 0 and 5, since a field's metadata can
            // name only one subtype.
            to_any(c);
        }
        return 1;
    }
    // The types agree by now, or the column has just taken this one, so the document's fields are
    // merged into the struct's existing children. Fields absent from this document simply keep the
    // type they have.
    if (c->kind == ColumnKind::Struct) {
        return infer_fields(c, e.value, e.size, depth + 1);
    }
    if (c->kind == ColumnKind::List && c->role == Role::Plain) {
        // Even an empty array gives its list an item column, because export_column reads
        // children[0] without looking at the count.
        if (c->child_count == 0 && add_child(c, "item", 4) == nullptr) {
            return -1;
        }
        // Skips the array's 4-byte length and stops before its closing zero byte, leaving just the
        // elements.
        const uint8_t* p = e.value + 4;
        const uint8_t* const end = e.value + e.size - 1;
        while (p < end) {
            walk::Element item;
            const char* why;
            if (!walk::next(p, end, &item, &why, false)) {
                return 0;
            }
            // All elements merge into the one item column, whatever their keys: [1, 2.5] makes it
            // Float64, and [1, "a"] makes it "any".
            const int merged = merge_value(&c->children[0], item, depth + 1);
            if (merged != 1) {
                return merged;
            }
        }
    }
    return 1;
}

// Merges one document's fields into the children of `s`, adding a child for each new name in order
// of first appearance. Columns merged before a failure stay in the tree, so a caller that gives up
// has to clear it.
int infer_fields(Column* s, const uint8_t* doc, size_t size, int depth) noexcept {
    const uint8_t* p = doc + 4;
    const uint8_t* const end = doc + size - 1;
    // Where the next field is expected. Documents of one collection tend to repeat their field
    // order, so after a match at child 2 the name is first compared with child 3, and a regular
    // document needs one comparison per field.
    uint32_t hint = 0;
    while (p < end) {
        walk::Element e;
        const char* why;
        if (!walk::next(p, end, &e, &why, false)) {
            return 0;
        }
        Column* child = nullptr;
        // The bound comes first, since after the last child the hint equals the count. Comparing
        // lengths before bytes keeps memcmp within both names.
        if (hint < s->child_count && s->children[hint].name_length == e.name_length &&
            std::memcmp(s->children[hint].name, e.name, e.name_length) == 0) {
            child = &s->children[hint];
        } else {
            for (uint32_t i = 0; i < s->child_count; ++i) {
                if (s->children[i].name_length == e.name_length &&
                    std::memcmp(s->children[i].name, e.name, e.name_length) == 0) {
                    child = &s->children[i];
                    break;
                }
            }
        }
        // Only a new name needs the check: one that matched is byte for byte equal to a name that
        // passed it before.
        if (child == nullptr) {
            // Names become the schema's, which the walk then takes as valid.
            if (!walk::check_name(e, &why)) {
                return 0;
            }
            child = add_child(s, reinterpret_cast<const char*>(e.name), e.name_length);
            if (child == nullptr) {
                return -1;
            }
        }
        // Taken from the child's position before merging. The merge can reallocate the child's own
        // children but not `s->children`, so the pointer stays good for the call below.
        hint = static_cast<uint32_t>(child - s->children) + 1;
        const int merged = merge_value(child, e, depth);
        if (merged != 1) {
            return merged;
        }
    }
    return 1;
}

// Field metadata, built up as key and value pairs.
class Metadata {
  public:
    Metadata() noexcept { ArrowBufferInit(&buffer_); }
    ~Metadata() { ArrowBufferReset(&buffer_); }
    int add(const char* key, const char* value) noexcept {
        if (buffer_.data == nullptr) {
            NANOARROW_RETURN_NOT_OK(ArrowMetadataBuilderInit(&buffer_, nullptr));
        }
        return ArrowMetadataBuilderAppend(&buffer_, ArrowCharView(key), ArrowCharView(value));
    }
    // Nanoarrow copies the metadata into the schema, so the buffer can be freed as soon as this
    // returns.
    int apply(ArrowSchema* schema) noexcept {
        return buffer_.data == nullptr
                   ? 0
                   : ArrowSchemaSetMetadata(schema, reinterpret_cast<const char*>(buffer_.data));
    }

  private:
    ArrowBuffer buffer_;
};

// Fills in an initialised schema node, recursing into children, and returns the first nanoarrow
// error code. It releases nothing itself on failure: export_schema releases the whole tree from
// the top.
int export_column(const Column& c, ArrowSchema* out) noexcept {
    Metadata meta;
    switch (c.kind) {
    case ColumnKind::Null:
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(out, NANOARROW_TYPE_NA));
        break;
    case ColumnKind::Bool:
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(out, NANOARROW_TYPE_BOOL));
        break;
    case ColumnKind::Int:
    case ColumnKind::UInt: {
        static const ArrowType signed_types[] = {NANOARROW_TYPE_INT8, NANOARROW_TYPE_INT16,
                                                 NANOARROW_TYPE_INT32, NANOARROW_TYPE_INT64};
        static const ArrowType unsigned_types[] = {NANOARROW_TYPE_UINT8, NANOARROW_TYPE_UINT16,
                                                   NANOARROW_TYPE_UINT32, NANOARROW_TYPE_UINT64};
        // Turns the width in bytes into an index of the tables: 1, 2, 4 and 8 give 0, 1, 2 and 3.
        const int index = c.width == 1 ? 0 : c.width == 2 ? 1 : c.width == 4 ? 2 : 3;
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(
            out, c.kind == ColumnKind::Int ? signed_types[index] : unsigned_types[index]));
        break;
    }
    case ColumnKind::Float32:
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(out, NANOARROW_TYPE_FLOAT));
        break;
    case ColumnKind::Float64:
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(out, NANOARROW_TYPE_DOUBLE));
        break;
    // These three share Arrow's string storage, so only the metadata tells them apart. A plain
    // string gets none, and import_column reads a string without a known type name as Utf8.
    case ColumnKind::Utf8:
    case ColumnKind::DecimalText:
    case ColumnKind::Json:
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetType(out, c.large ? NANOARROW_TYPE_LARGE_STRING : NANOARROW_TYPE_STRING));
        if (c.kind == ColumnKind::DecimalText) {
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, "decimal128"));
        } else if (c.kind == ColumnKind::Json) {
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, json_type_name(c.bson_type)));
        }
        break;
    case ColumnKind::Binary:
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetType(out, c.large ? NANOARROW_TYPE_LARGE_BINARY : NANOARROW_TYPE_BINARY));
        if (c.role == Role::Vector) {
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, "vector"));
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kVectorDtype, "packed_bit"));
        } else if (c.subtype != 0) {
            // Room for the largest subtype, "255", and its terminator.
            char subtype[4];
            std::snprintf(subtype, sizeof subtype, "%d", c.subtype);
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kSubtype, subtype));
        }
        break;
    case ColumnKind::FixedBinary:
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetTypeFixedSize(out, NANOARROW_TYPE_FIXED_SIZE_BINARY, c.width));
        // A fixed-size column has one of two roles, so what is not an ObjectId is a UUID, marked
        // by Arrow's extension keys rather than by a BSON type.
        if (c.role == Role::ObjectId) {
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, "objectId"));
        } else {
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kExtensionName, meta::kUuidExtension));
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kExtensionMetadata, ""));
        }
        break;
    case ColumnKind::Timestamp: {
        // The unit is the power of ten of the fraction: 0 for seconds, 3 for milliseconds, 6 for
        // microseconds and otherwise nanoseconds. Inferred columns have 3, the resolution of a
        // BSON datetime.
        const ArrowTimeUnit unit = c.unit == 0   ? NANOARROW_TIME_UNIT_SECOND
                                   : c.unit == 3 ? NANOARROW_TIME_UNIT_MILLI
                                   : c.unit == 6 ? NANOARROW_TIME_UNIT_MICRO
                                                 : NANOARROW_TIME_UNIT_NANO;
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetTypeDateTime(out, NANOARROW_TYPE_TIMESTAMP, unit, "UTC"));
        break;
    }
    case ColumnKind::Decimal128:
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetTypeDecimal(out, NANOARROW_TYPE_DECIMAL128, c.precision, c.scale));
        break;
    case ColumnKind::BsonTimestamp: {
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetTypeStruct(out, 2));
        const char* names[] = {"t", "i"};
        for (int i = 0; i < 2; ++i) {
            NANOARROW_RETURN_NOT_OK(ArrowSchemaSetType(out->children[i], NANOARROW_TYPE_UINT32));
            NANOARROW_RETURN_NOT_OK(ArrowSchemaSetName(out->children[i], names[i]));
            // Clears the nullable flag that nanoarrow sets by default: a missing timestamp is a
            // null of the struct, never of one of its halves.
            out->children[i]->flags = 0;
        }
        NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, "timestamp"));
        break;
    }
    case ColumnKind::Struct:
        // Allocates and initialises all the child nodes first; each recursive call then gives one
        // its type, name and metadata.
        NANOARROW_RETURN_NOT_OK(ArrowSchemaSetTypeStruct(out, c.child_count));
        for (uint32_t i = 0; i < c.child_count; ++i) {
            NANOARROW_RETURN_NOT_OK(export_column(c.children[i], out->children[i]));
        }
        break;
    case ColumnKind::List:
        NANOARROW_RETURN_NOT_OK(
            ArrowSchemaSetType(out, c.large ? NANOARROW_TYPE_LARGE_LIST : NANOARROW_TYPE_LIST));
        NANOARROW_RETURN_NOT_OK(export_column(c.children[0], out->children[0]));
        if (c.role == Role::Vector) {
            // A vector's numbers cannot be null, only the vector as a whole, so the item loses its
            // nullable flag. Plain lists keep it, since a BSON array may hold nulls.
            out->children[0]->flags = 0;
            NANOARROW_RETURN_NOT_OK(meta.add(meta::kType, "vector"));
            NANOARROW_RETURN_NOT_OK(
                meta.add(meta::kVectorDtype, vector_dtype_name(c.vector_dtype)));
        }
        break;
    }
    // Names are set on every node here, including list items, which the column tree calls "item".
    // The root has no name and gets an empty one.
    NANOARROW_RETURN_NOT_OK(ArrowSchemaSetName(out, c.name != nullptr ? c.name : ""));
    return meta.apply(out);
}

// Sets the exception and returns false, so that callers can return its result directly. A null
// name or format is replaced because "%s" needs a string.
[[gnu::cold]] bool unsupported(const ArrowSchema* schema, const char* why) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "bson.arrow cannot read into the field '%s' of Arrow format '%s': %s",
                 schema->name != nullptr ? schema->name : "",
                 schema->format != nullptr ? schema->format : "", why);
    return false;
}

// A field's place in a given schema, for messages: its name (null for a list's item) and its
// parent's place (null at the top).
struct Place {
    const char* name;
    // Points into the caller's stack frame: the chain costs no allocation, but is valid only while
    // the enclosing import_column calls are running.
    const Place* parent;
};

// The dotted path of a place, list items as "[]"; the bytes written.
size_t place_text(const Place* place, char* out, size_t size) noexcept {
    if (place == nullptr || size == 0) {
        return 0;
    }
    // The parents are written first, so the path reads from the top. A field b in the structs of a
    // list a grows as "a", "a[]", "a[].b"; the dot comes only before a name that follows
    // something.
    size_t at = place_text(place->parent, out, size);
    const int n = place->name == nullptr
                      ? std::snprintf(out + at, size - at, "[]")
                      : std::snprintf(out + at, size - at, at == 0 ? "%s" : ".%s", place->name);
    at += n < 0 ? 0 : static_cast<size_t>(n);
    // snprintf returns the length it wanted, not what it wrote. With a size of 8 and a name of 10
    // bytes, `at` would be 10 and is cut to 7, the terminator's place, so that `size - at` cannot
    // wrap round in the next call.
    return at < size ? at : size - 1;
}

// Fills a fresh column from one field of the user's schema, the reverse of export_column. False
// always comes with a Python exception set, and may leave a partly built tree that import_schema
// clears.
bool import_column(const ArrowSchema* schema, Column* c, int depth, const Place* place) noexcept {
    ArrowSchemaView view;
    ArrowError error;
    // Nanoarrow parses and validates the format here, and the switch below relies on the resulting
    // view instead of reading the format string itself.
    if (ArrowSchemaViewInit(&view, schema, &error) != NANOARROW_OK) {
        return unsupported(schema, error.message);
    }
    // Bounds the recursion on a schema that comes from outside. The limit itself is allowed,
    // because inference stops making containers there but still puts plain columns at that depth.
    if (depth > kMaxSchemaDepth) {
        return unsupported(schema, "the schema nests too deeply");
    }
    const ArrowStringView bson_type = meta::value(schema->metadata, meta::kType);
    switch (view.type) {
    case NANOARROW_TYPE_NA:
        c->kind = ColumnKind::Null;
        return true;
    case NANOARROW_TYPE_BOOL:
        c->kind = ColumnKind::Bool;
        return true;
    case NANOARROW_TYPE_INT8:
    case NANOARROW_TYPE_INT16:
    case NANOARROW_TYPE_INT32:
    case NANOARROW_TYPE_INT64:
    case NANOARROW_TYPE_UINT8:
    case NANOARROW_TYPE_UINT16:
    case NANOARROW_TYPE_UINT32:
    case NANOARROW_TYPE_UINT64:
        c->kind = view.type == NANOARROW_TYPE_INT8 || view.type == NANOARROW_TYPE_INT16 ||
                          view.type == NANOARROW_TYPE_INT32 || view.type == NANOARROW_TYPE_INT64
                      ? ColumnKind::Int
                      : ColumnKind::UInt;
        // Buffer 0 is the validity bitmap and buffer 1 holds the values, so a 32-bit element gives
        // a width of 4.
        c->width = static_cast<uint8_t>(view.layout.element_size_bits[1] / 8);
        return true;
    case NANOARROW_TYPE_FLOAT:
        c->kind = ColumnKind::Float32;
        return true;
    case NANOARROW_TYPE_DOUBLE:
        c->kind = ColumnKind::Float64;
        return true;
    case NANOARROW_TYPE_STRING:
    case NANOARROW_TYPE_LARGE_STRING:
        c->large = view.type == NANOARROW_TYPE_LARGE_STRING;
        c->kind = ColumnKind::Utf8;
        // The string type alone means plain text; the field's metadata can make it decimal text or
        // Extended JSON of a given type, as export_column writes them.
        if (meta::equals(bson_type, "decimal128")) {
            c->kind = ColumnKind::DecimalText;
        }
        for (const auto& entry : meta::kJsonTypes) {
            if (meta::equals(bson_type, entry.name)) {
                c->kind = ColumnKind::Json;
                c->bson_type = entry.bson_type;
            }
        }
        return true;
    case NANOARROW_TYPE_BINARY:
    case NANOARROW_TYPE_LARGE_BINARY: {
        c->large = view.type == NANOARROW_TYPE_LARGE_BINARY;
        c->kind = ColumnKind::Binary;
        // The vector type fixes the subtype, so this returns before the subtype key is looked at.
        if (meta::equals(bson_type, "vector")) {
            c->role = Role::Vector;
            c->vector_dtype = kVectorPackedBit;
            c->subtype = kSubtypeVector;
            return true;
        }
        const ArrowStringView subtype = meta::value(schema->metadata, meta::kSubtype);
        // Without the key the subtype stays as the fresh column has it; a key that does not parse
        // is an error rather than ignored.
        if (subtype.data != nullptr && !meta::parse_subtype(subtype, &c->subtype)) {
            return unsupported(schema, "its bson.subtype is not a number from 0 to 255");
        }
        return true;
    }
    case NANOARROW_TYPE_FIXED_SIZE_BINARY:
        c->kind = ColumnKind::FixedBinary;
        c->width = static_cast<uint8_t>(view.fixed_size);
        // The size alone decides the role, and no metadata is needed. The test uses the full size
        // and not the narrowed width: 268 bytes would narrow to 12 and pass for an ObjectId.
        if (view.fixed_size == kObjectIdSize) {
            c->role = Role::ObjectId;
        } else if (view.fixed_size == kUuidSize) {
            c->role = Role::Uuid;
        } else {
            return unsupported(schema,
                               "only ObjectIds (12 bytes) and UUIDs (16 bytes) are fixed-size");
        }
        return true;
    case NANOARROW_TYPE_TIMESTAMP:
        c->kind = ColumnKind::Timestamp;
        c->unit = view.time_unit == NANOARROW_TIME_UNIT_SECOND  ? 0
                  : view.time_unit == NANOARROW_TIME_UNIT_MILLI ? 3
                  : view.time_unit == NANOARROW_TIME_UNIT_MICRO ? 6
                                                                : 9;
        return true;
    case NANOARROW_TYPE_DECIMAL128:
        c->kind = ColumnKind::Decimal128;
        c->precision = view.decimal_precision;
        c->scale = view.decimal_scale;
        if (c->precision < 1 || c->precision > 38) {
            return unsupported(schema, "decimal128 precision must be 1 to 38");
        }
        return true;
    case NANOARROW_TYPE_STRUCT:
        if (meta::equals(bson_type, "timestamp")) {
            c->kind = ColumnKind::BsonTimestamp;
            // The child count is tested first, so the two children can then be read. "I" is
            // Arrow's format for uint32.
            if (schema->n_children != 2 || std::strcmp(schema->children[0]->format, "I") != 0 ||
                std::strcmp(schema->children[1]->format, "I") != 0) {
                return unsupported(schema, "a BSON timestamp is struct<t: uint32, i: uint32>");
            }
            return true;
        }
        c->kind = ColumnKind::Struct;
        for (int64_t i = 0; i < schema->n_children; ++i) {
            const ArrowSchema* child_schema = schema->children[i];
            const char* name = child_schema->name != nullptr ? child_schema->name : "";
            // The walk takes a document's name that matches one of these as valid UTF-8.
            if (!utf8::valid(reinterpret_cast<const uint8_t*>(name), std::strlen(name))) {
                return unsupported(child_schema, "its name is not valid UTF-8");
            }
            const size_t length = std::strlen(name);
            const Place here{name, place};
            // Each name is compared with the siblings already added, so the second of a pair is
            // the one refused, before a column is made for it.
            for (uint32_t j = 0; j < c->child_count; ++j) {
                if (c->children[j].name_length == length &&
                    std::memcmp(c->children[j].name, name, length) == 0) {
                    // The values would go to one of them, the other left all null.
                    char path[kPathMax];
                    place_text(&here, path, sizeof path);
                    PyErr_Format(PyExc_ValueError,
                                 "the schema has two fields at '%s': sibling fields need names "
                                 "of their own (the Arrow C interface ends a name at a NUL)",
                                 path);
                    return false;
                }
            }
            // The pointer holds until the next add_child on `c`, which may move the array. The
            // recursion below adds only to the child, so it stays valid there.
            Column* child = add_child(c, name, length);
            if (child == nullptr) {
                PyErr_NoMemory();
                return false;
            }
            if (!import_column(child_schema, child, depth + 1, &here)) {
                return false;
            }
        }
        return true;
    case NANOARROW_TYPE_LIST:
    case NANOARROW_TYPE_LARGE_LIST: {
        c->kind = ColumnKind::List;
        c->large = view.type == NANOARROW_TYPE_LARGE_LIST;
        // The item's name in the given schema is not kept: the column is called "item" as in
        // inference, and is exported under that name.
        Column* item = add_child(c, "item", 4);
        if (item == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        const Place item_place{nullptr, place};
        if (!import_column(schema->children[0], item, depth + 1, &item_place)) {
            return false;
        }
        // Checked after the item has been imported, since the dtype follows from it: float32 items
        // or one-byte signed integers, and nothing else.
        if (meta::equals(bson_type, "vector")) {
            c->role = Role::Vector;
            if (item->kind == ColumnKind::Float32) {
                c->vector_dtype = kVectorFloat32;
            } else if (item->kind == ColumnKind::Int && item->width == 1) {
                c->vector_dtype = kVectorInt8;
            } else {
                return unsupported(schema, "a vector is a list of float32 or int8");
            }
        }
        return true;
    }
    default:
        return unsupported(schema, "no BSON type reads into it");
    }
}

} // namespace

// Frees everything the column owns, children first, but not the column itself, which may sit
// inside its parent's array. The reset to an empty column makes a second call harmless.
void clear_column(Column* column) noexcept {
    for (uint32_t i = 0; i < column->child_count; ++i) {
        clear_column(&column->children[i]);
    }
    std::free(column->children);
    std::free(column->name);
    *column = Column{};
}

// Appends an empty column with its own copy of the name, or returns null when out of memory.
// Pointers to earlier children of the same parent must not be kept across this call, as growing
// can move them.
Column* add_child(Column* parent, const char* name, size_t length) noexcept {
    if (parent->child_count == parent->child_capacity) {
        // Capacities run 4, 8, 16 and so on. The new one is stored as soon as realloc succeeds, so
        // if the name's allocation then fails the parent is still consistent, with its count
        // unchanged.
        const uint32_t capacity = parent->child_capacity == 0 ? 4 : parent->child_capacity * 2;
        auto* grown =
            static_cast<Column*>(std::realloc(parent->children, capacity * sizeof(Column)));
        if (grown == nullptr) {
            return nullptr;
        }
        parent->children = grown;
        parent->child_capacity = capacity;
    }
    auto* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    // The bytes need not be terminated at the source, as with names inside a document, so the
    // terminator is added here for the C strings that the export needs.
    std::memcpy(copy, name, length);
    copy[length] = '\0';
    Column* child = &parent->children[parent->child_count++];
    *child = Column{};
    child->name = copy;
    child->name_length = static_cast<uint32_t>(length);
    return child;
}

// Merges up to `count` documents, laid end to end, into one struct column. False means out of
// memory only: bad input returns true with `malformed` filled in, and a caller tells the two apart
// by its `why`. `ends` says that no input follows `size`.
bool infer_documents(Column* root, const uint8_t* data, size_t size, int64_t count, bool ends,
                     Malformed* malformed) noexcept {
    root->kind = ColumnKind::Struct;
    const uint8_t* p = data;
    for (int64_t i = 0; i < count; ++i) {
        // What is left from this document on. When it is 0 the loop ends without a fault, which
        // lets callers pass a count larger than the input holds.
        const size_t rest = size - static_cast<size_t>(p - data);
        const walk::DocumentFrame f = walk::frame_at(p, rest);
        const size_t length = f.length;
        const char* why = nullptr;
        if (f.frame != walk::Frame::Whole) {
            // More input may yet make it whole, as for the reading's hop; a bad size never.
            if (f.frame == walk::Frame::BadSize || (ends && rest > 0)) {
                why = walk::frame_message(f.frame);
            }
        } else {
            // Checked in full, as the reading checks it: inference skips what it need not walk
            // (values past the depth limit, the rare types' bytes).
            why = check_document(p, length, false);
        }
        // A document that is cut short or failed its check is never walked: it counts as 0, the
        // same as a failed walk, and is sorted out below.
        const int inferred =
            why != nullptr || f.frame != walk::Frame::Whole ? 0 : infer_fields(root, p, length, 0);
        if (inferred < 0) {
            return false;
        }
        if (inferred == 0) {
            // Gives a reason when the walk itself failed. An incomplete document at the end of a
            // window keeps a null `why`, so the caller sees a place to stop and not an error.
            if (why == nullptr && f.frame == walk::Frame::Whole) {
                why = "invalid document";
            }
            *malformed = {i, static_cast<size_t>(p - data), why};
            break;
        }
        p += length;
    }
    return true;
}

// On success the caller owns `out` and must release it; on failure it is already released, along
// with any children built so far.
int export_schema(const Column& root, ArrowSchema* out) noexcept {
    ArrowSchemaInit(out);
    const int code = export_column(root, out);
    if (code != NANOARROW_OK) {
        out->release(out);
        return code;
    }
    // The top level is the record batch itself, whose rows are never null, so the nullable flag is
    // cleared.
    out->flags = 0;
    return NANOARROW_OK;
}

// Overwrites `root` without freeing it, so it must own nothing on entry. After a failure it is
// empty again and an exception is set.
bool import_schema(const ArrowSchema* schema, Column* root) noexcept {
    *root = Column{};
    // "+s" is Arrow's format for a struct. Without this test import_column would accept any
    // supported type as the root, such as a lone integer, which has no fields for a document to
    // fill.
    if (schema->format == nullptr || std::strcmp(schema->format, "+s") != 0) {
        PyErr_SetString(PyExc_TypeError,
                        "a schema for bson.arrow is a struct of fields (an Arrow schema)");
        return false;
    }
    // The root's fields are at depth 0, as inference counts them: every schema it gives is
    // taken back.
    if (!import_column(schema, root, -1, nullptr)) {
        clear_column(root);
        return false;
    }
    return true;
}

} // namespace quern::arrow
