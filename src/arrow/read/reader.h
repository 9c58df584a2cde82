// BSON to Arrow: the column model both the schema code and the decoding walk use, and the
// entry points between them and the stream.
#pragma once

#include <Python.h>

#include "arrow/errors.h"
#include "arrow/interpreter_lock.h"
#include "cpython/compat.h"

#include "nanoarrow/nanoarrow.h"

#include <bit>
#include <cstddef>
#include <cstdint>

namespace quern::arrow {

// What a column stores, as the walk sees it. Arrow types that store the same way share a kind;
// the details sit beside it in the Column.
enum class ColumnKind : uint8_t {
    Null,
    Bool,
    Int,  // signed, `width` bytes
    UInt, // unsigned, `width` bytes
    Float32,
    Float64,
    Utf8,          // BSON strings
    Binary,        // binary values of subtype `subtype`; packed-bit vectors (role Vector)
    FixedBinary,   // ObjectIds (role ObjectId), UUIDs (role Uuid)
    Timestamp,     // BSON datetimes, in units of 10^-`unit` seconds
    Decimal128,    // an Arrow decimal that holds the value exactly
    DecimalText,   // Decimal128 as text
    Json,          // canonical Extended JSON text of values of BSON type `bson_type` (0: any)
    BsonTimestamp, // struct<t: uint32, i: uint32>
    Struct,
    List, // BSON arrays; int8 or float32 vectors (role Vector)
};

enum class Role : uint8_t { Plain, ObjectId, Uuid, Vector };

struct Column {
    ColumnKind kind = ColumnKind::Null;
    Role role = Role::Plain;
    uint8_t width = 0;        // Int and UInt: bytes; FixedBinary: bytes
    bool large = false;       // 64-bit offsets
    uint8_t subtype = 0;      // Binary
    uint8_t bson_type = 0;    // Json
    uint8_t vector_dtype = 0; // Role::Vector: the payload's dtype byte
    uint8_t unit = 3;         // Timestamp
    int32_t precision = 0;    // Decimal128
    int32_t scale = 0;        // Decimal128
    bool inexact = false;     // inference: an integer that a double cannot hold exactly was seen
    char* name = nullptr;     // malloc'd, NUL-terminated
    uint32_t name_length = 0;
    Column* children = nullptr; // Struct fields, or a List's item
    uint32_t child_count = 0;
    uint32_t child_capacity = 0;
};

// Nesting a schema may have, inferred or given: the walk recurses along the schema, so this
// bounds its stack. Deeper documents and arrays become Extended JSON text.
inline constexpr int kMaxSchemaDepth = 48;

// Whether a floating-point type of `digits` significant bits (53 for a double, 24 for a float)
// holds the integer exactly: its bits from the highest set one to the lowest fit in them.
[[nodiscard]] constexpr bool exact_in_float(int64_t v, int digits) noexcept {
    // The magnitude without negating: -2^63 has none as an int64.
    const uint64_t magnitude = v < 0 ? ~static_cast<uint64_t>(v) + 1 : static_cast<uint64_t>(v);
    return magnitude == 0 ||
           std::bit_width(magnitude) - std::countr_zero(magnitude) <= static_cast<unsigned>(digits);
}

void clear_column(Column* column) noexcept;
// Appends a child named `name` (not NUL-terminated); null when out of memory.
Column* add_child(Column* parent, const char* name, size_t length) noexcept;

// The first document that inference found malformed: its index among those it was given, its
// offset in them, and the fault as the reading reports it (null: none).
struct Malformed {
    int64_t index = 0;
    size_t at = 0;
    const char* why = nullptr;
};

// Infers the top-level struct from the first `count` documents at `data` (of `size` bytes, where
// the input ends when `ends`: a document cut short there is malformed), each checked as the
// reading checks it; stops at the first malformed one, put in `malformed`. False when out of
// memory.
bool infer_documents(Column* root, const uint8_t* data, size_t size, int64_t count, bool ends,
                     Malformed* malformed) noexcept;

// The Arrow schema of a column tree (its root a struct). 0, or an errno code.
int export_schema(const Column& root, ArrowSchema* out) noexcept;
// The column tree of a user's schema; false with a Python exception set.
bool import_schema(const ArrowSchema* schema, Column* root) noexcept;

// What a walk nulled under on_mismatch="null": how many values, and the path of the first.
struct Nulled {
    int64_t count = 0;
    char path[kPathMax] = {};
};

struct Options {
    PyInterpreterState* interpreter; // the one that opened the stream
    const Column* root;
    const ArrowSchema* schema; // export_schema(*root)
    bool mismatch_null;
    bool unexpected_error; // a field that the schema lacks is a SchemaMismatch, not left out
    // Canonical Extended JSON of one element, by a Python function of a one-field document.
    PyObject* extended_json;
};

// Decodes `count` documents into one record batch: document i spans [starts[i], starts[i + 1])
// of `base` (the last ends at `end`), the spans that the stream's hop checked, which the walk
// does not read again. `first_index` and `first_offset` (the input's offset of `base`) place them
// for messages; `nulled` counts what the mismatch rule nulled. Runs without the interpreter
// lock, but for Extended JSON text, which takes it.
bool decode_batch(const Options& options, const uint8_t* base, const size_t* starts, int64_t count,
                  size_t end, int64_t first_index, int64_t first_offset, ArrowArray* out,
                  Nulled* nulled, Error* error) noexcept;

// The first malformed thing about the document (or array) at p, whose length is checked to lie
// within its input; null when there is none.
const char* check_document(const uint8_t* p, size_t length, bool is_array) noexcept;

} // namespace quern::arrow
