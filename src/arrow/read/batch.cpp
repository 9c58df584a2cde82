// The decoding walk: BSON documents into the buffers of one Arrow record batch, along the
// schema's column tree, without the interpreter lock.
#include "arrow/read/reader.h"

#include "arrow/bson_walk.h"
#include "arrow/decimal_text.h"
#include "arrow/extended_json.h"
#include "arrow/stack.h"
#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/pyref.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>

namespace quern::arrow {

namespace {

using namespace layout;

// The names are string literals, so they outlive the call: mismatch_facts keeps the returned
// pointer in the error, where it is still read after the walk has ended. A computed name in a
// local buffer would not do here.
const char* bson_type_name(uint8_t type) noexcept {
    switch (type) {
    case kDouble:
        return "double";
    case kString:
        return "string";
    case kDocument:
        return "document";
    case kArray:
        return "array";
    case kBinary:
        return "binary";
    case kUndefined:
        return "undefined";
    case kObjectId:
        return "objectId";
    case kBoolean:
        return "bool";
    case kDatetime:
        return "date";
    case kNull:
        return "null";
    case kRegex:
        return "regex";
    case kDBPointer:
        return "dbPointer";
    case kCode:
        return "javascript";
    case kSymbol:
        return "symbol";
    case kCodeWithScope:
        return "javascriptWithScope";
    case kInt32:
        return "int32";
    case kTimestamp:
        return "timestamp";
    case kInt64:
        return "int64";
    case kDecimal128:
        return "decimal128";
    case kMinKey:
        return "minKey";
    case kMaxKey:
        return "maxKey";
    default:
        return "unknown";
    }
}

// The column's Arrow type, as pyarrow names it, for messages.
void type_name(const Column& c, char* out, size_t size) noexcept {
    // Each case writes a text that fits `size` or is cut by snprintf. Where a suffix follows, it
    // goes in at the measured length of the first part, with the room reduced by as much: a large
    // Json column of regexes gives "large_string" and then " of BSON regex".
    switch (c.kind) {
    case ColumnKind::Null:
        std::snprintf(out, size, "null");
        return;
    case ColumnKind::Bool:
        std::snprintf(out, size, "bool");
        return;
    case ColumnKind::Int:
    case ColumnKind::UInt:
        std::snprintf(out, size, "%sint%d", c.kind == ColumnKind::UInt ? "u" : "", c.width * 8);
        return;
    case ColumnKind::Float32:
        std::snprintf(out, size, "float");
        return;
    case ColumnKind::Float64:
        std::snprintf(out, size, "double");
        return;
    case ColumnKind::Utf8:
    case ColumnKind::DecimalText:
    case ColumnKind::Json:
        std::snprintf(out, size, "%sstring", c.large ? "large_" : "");
        if (c.kind != ColumnKind::Utf8) {
            const size_t n = std::strlen(out);
            std::snprintf(out + n, size - n, " of BSON %s",
                          c.kind == ColumnKind::DecimalText ? "decimal128"
                          : c.bson_type == 0                ? "values of any type"
                                                            : bson_type_name(c.bson_type));
        }
        return;
    case ColumnKind::Binary:
        std::snprintf(out, size, "%sbinary", c.large ? "large_" : "");
        // The vector text replaces the "binary" written above it, while a subtype is added after
        // it, as in "large_binary of subtype 5".
        if (c.role == Role::Vector) {
            std::snprintf(out, size, "binary of packed-bit vectors");
        } else if (c.subtype != 0) {
            const size_t n = std::strlen(out);
            std::snprintf(out + n, size - n, " of subtype %d", c.subtype);
        }
        return;
    case ColumnKind::FixedBinary:
        std::snprintf(out, size, "%s",
                      c.role == Role::ObjectId ? "fixed_size_binary[12] of ObjectIds"
                      : c.role == Role::Uuid   ? "uuid"
                                               : "fixed_size_binary");
        return;
    case ColumnKind::Timestamp: {
        // The unit is the power of ten that divides a second, so 0, 3, 6 and 9 name s, ms, us and
        // ns. The gaps hold "?", and a unit above 9 is sent to index 1 for the same "?" instead of
        // reading past the table.
        static const char* const units[] = {"s", "?", "?", "ms", "?", "?", "us", "?", "?", "ns"};
        std::snprintf(out, size, "timestamp[%s]", units[c.unit <= 9 ? c.unit : 1]);
        return;
    }
    case ColumnKind::Decimal128:
        std::snprintf(out, size, "decimal128(%d, %d)", c.precision, c.scale);
        return;
    case ColumnKind::BsonTimestamp:
        std::snprintf(out, size, "struct<t: uint32, i: uint32> of BSON timestamps");
        return;
    case ColumnKind::Struct:
        std::snprintf(out, size, "struct");
        return;
    case ColumnKind::List:
        std::snprintf(out, size, c.role == Role::Vector ? "list of a vector" : "list");
        return;
    }
}

// A step of the path from the batch's row to the value at hand, kept on the walk's stack.
struct PathNode {
    // Nodes live in the stack frames of append_document and append_array, each pointing at its
    // caller's. Extending a path therefore costs no allocation, and text is made of it only when a
    // value is reported. A node must not be kept after its frame returns.
    const PathNode* parent;
    const Column* column; // a named field, or
    int64_t index;        // an item of a list (column null)
};

// A path's text in out[0, size): cut on a character boundary, and then ending in "...", when
// it is longer.
class PathText {
  public:
    // Four bytes are held back, three for the dots and one for the terminator, so a buffer of 256
    // takes 252 bytes of path. The size must be at least 4, or the unsigned subtraction wraps.
    PathText(char* out, size_t size) noexcept : out_(out), room_(size - sizeof "...") {}
    void add(const char* text, size_t length) noexcept {
        // After a cut, later pieces are dropped even if they are short enough to fit, since
        // otherwise the text would go on after a gap.
        if (cut_) {
            return;
        }
        if (length > room_ - n_) {
            length = walk::whole_characters(text, room_ - n_);
            cut_ = true;
        }
        std::memcpy(out_ + n_, text, length);
        n_ += length;
    }
    // Only names bring a dot, and only when something stands before them. List indexes go through
    // add directly, which gives paths such as a.b[3].c.
    void name(const char* text, size_t length) noexcept {
        if (n_ > 0) {
            add(".", 1);
        }
        add(text, length);
    }
    // The terminator is written here, so the buffer is not a C string until the object goes out of
    // scope. render_path keeps it as a local, and its callers read the buffer after it returns.
    ~PathText() {
        if (cut_) {
            std::memcpy(out_ + n_, "...", 3);
            n_ += 3;
        }
        out_[n_] = '\0';
    }
    PathText(const PathText&) = delete;
    PathText& operator=(const PathText&) = delete;

  private:
    char* out_;
    size_t room_;
    size_t n_ = 0;
    bool cut_ = false;
};

// The dotted path of `node`, then of the field `last` (not NUL-terminated) within it, if any.
void render_path(const PathNode* node, const uint8_t* last, size_t last_length, char* out,
                 size_t size) noexcept {
    // The chain runs from the innermost step to the row, so it is collected first and then written
    // backwards. The bound in the loop keeps a longer chain inside the array by leaving out its
    // outermost steps.
    const PathNode* steps[kMaxSchemaDepth * 2 + 2];
    int count = 0;
    for (; node != nullptr && count < static_cast<int>(std::size(steps)); node = node->parent) {
        steps[count++] = node;
    }
    PathText text(out, size);
    for (int i = count - 1; i >= 0; --i) {
        const PathNode* step = steps[i];
        if (step->column != nullptr) {
            text.name(step->column->name, step->column->name_length);
        } else {
            // The longest index, a sign and 19 digits in brackets with the terminator, takes 23
            // bytes, so the returned length is what was really written.
            char index[24];
            const int n =
                std::snprintf(index, sizeof index, "[%lld]", static_cast<long long>(step->index));
            text.add(index, static_cast<size_t>(n));
        }
    }
    if (last != nullptr) {
        text.name(reinterpret_cast<const char*>(last), last_length);
    }
}

// The builder of one column within one batch: the column's Arrow array and its buffers.
struct Sink {
    // A sink borrows its column and its array, and the buffer pointers lead into that array; only
    // `children` is owned, and free_sinks releases it. The array's own length and null count stay
    // unset until finish_sinks, so `length` and `null_count` here are the ones to go by during the
    // walk.
    const Column* column = nullptr;
    ArrowArray* array = nullptr;
    ArrowBitmap* validity = nullptr;
    ArrowBuffer* values = nullptr; // fixed-width values, or offsets
    ArrowBuffer* bytes = nullptr;  // the data of variable-width values
    int64_t length = 0;
    int64_t null_count = 0;
    // Stays false until the column's first null. Up to then no bitmap is built, since Arrow lets a
    // column without nulls go without one.
    bool validity_started = false;
    // Comparing stamps saves clearing a flag on every child for every document. The struct's stamp
    // is raised before use, so its first document has 1 and cannot match the 0 that `seen` starts
    // with.
    uint64_t seen = 0;  // the stamp of the last document of its struct that set it
    uint64_t stamp = 0; // structs: the document at hand
    uint32_t hint = 0;  // structs: the child the next field probably names
    Sink* children = nullptr;
    uint32_t child_count = 0;
};

// The children of a BSON timestamp's struct.
const Column kTimestampPart{ColumnKind::UInt, Role::Plain, 4};

// Works on a half-built tree too: a sink has no children and a count of 0 until its allocation
// succeeds, and children not yet built hold these same defaults. The Arrow arrays are not touched.
void free_sinks(Sink* sink) noexcept {
    for (uint32_t i = 0; i < sink->child_count; ++i) {
        free_sinks(&sink->children[i]);
    }
    delete[] sink->children;
    sink->children = nullptr;
}

// Pairs the column tree with the array tree, node by node. On failure it leaves what it has built
// in place, and the caller frees it from the root with free_sinks.
bool build_sinks(Sink* sink, const Column* column, ArrowArray* array) noexcept {
    sink->column = column;
    sink->array = array;
    if (column->kind != ColumnKind::Null) {
        sink->validity = ArrowArrayValidityBitmap(array);
    }
    // Variable-width kinds have offsets in buffer 1 and data in buffer 2. Lists take the default
    // case, where buffer 1 holds their offsets and the items belong to the child. Structs have
    // only their validity bitmap.
    switch (column->kind) {
    case ColumnKind::Utf8:
    case ColumnKind::Binary:
    case ColumnKind::DecimalText:
    case ColumnKind::Json:
        sink->values = ArrowArrayBuffer(array, 1);
        sink->bytes = ArrowArrayBuffer(array, 2);
        break;
    case ColumnKind::Null:
    case ColumnKind::Struct:
    case ColumnKind::BsonTimestamp:
        break;
    default:
        sink->values = ArrowArrayBuffer(array, 1);
        break;
    }
    const uint32_t count = static_cast<uint32_t>(array->n_children);
    if (count == 0) {
        return true;
    }
    sink->children = new (std::nothrow) Sink[count];
    if (sink->children == nullptr) {
        return false;
    }
    // Set before the children are built, so that free_sinks reaches the ones that were finished
    // when a later one fails.
    sink->child_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        const Column* child =
            column->kind == ColumnKind::BsonTimestamp ? &kTimestampPart : &column->children[i];
        if (!build_sinks(&sink->children[i], child, array->children[i])) {
            return false;
        }
    }
    return true;
}

// Sets every array's length and null count from its sink.
void finish_sinks(const Sink& sink) noexcept {
    // The walk writes into the buffers directly and not through nanoarrow's append calls, so the
    // arrays learn their lengths only here. A Null column counts just its length in append_null,
    // and all of its rows are nulls.
    sink.array->length = sink.length;
    sink.array->null_count = sink.column->kind == ColumnKind::Null ? sink.length : sink.null_count;
    for (uint32_t i = 0; i < sink.child_count; ++i) {
        finish_sinks(sink.children[i]);
    }
}

// What the steps of one batch share. decode_batch moves the index and the offset to each document
// before decoding it, so that a message raised at any depth names the right one. `nulled` collects
// the values that were made null over the whole batch.
struct BatchWalk {
    const Options& options;
    Error* error;
    int64_t document_index;
    int64_t document_offset;
    Nulled* nulled;
};

// The error helpers return false so that a failing step can report and give up in one return
// statement. The false then passes up through each caller to decode_batch.
[[gnu::cold]] bool out_of_memory(BatchWalk& w) noexcept {
    set_error(w.error, ErrorKind::Memory, "out of memory while decoding document %lld",
              static_cast<long long>(w.document_index));
    return false;
}

[[gnu::cold]] bool invalid(BatchWalk& w, const char* why) noexcept {
    set_error(w.error, ErrorKind::InvalidBSON, "invalid BSON in document %lld at byte %lld: %s",
              static_cast<long long>(w.document_index), static_cast<long long>(w.document_offset),
              why);
    return false;
}

[[gnu::always_inline]] inline bool put(BatchWalk& w, ArrowBuffer* buffer, const void* data,
                                       size_t size) noexcept {
    // The reserve is for `size` bytes beyond those already in the buffer. It may move the buffer,
    // so the address is taken from buffer->data after it and must not be kept from one append to
    // the next.
    if (ArrowBufferReserve(buffer, static_cast<int64_t>(size)) != NANOARROW_OK) [[unlikely]] {
        return out_of_memory(w);
    }
    std::memcpy(buffer->data + buffer->size_bytes, data, size);
    buffer->size_bytes += static_cast<int64_t>(size);
    return true;
}

// Variable-width values are mostly short: the byte layer's copy, not a library call.
[[gnu::always_inline]] inline bool put_run(BatchWalk& w, ArrowBuffer* buffer, const void* data,
                                           size_t size) noexcept {
    if (ArrowBufferReserve(buffer, static_cast<int64_t>(size)) != NANOARROW_OK) [[unlikely]] {
        return out_of_memory(w);
    }
    bytes::copy(buffer->data + buffer->size_bytes, data, size);
    buffer->size_bytes += static_cast<int64_t>(size);
    return true;
}

// The type parameter decides how many bytes are stored, so callers with a literal name it: a bare
// 0 would be an int and take four bytes in a column of eight-byte values.
template <typename T>
[[gnu::always_inline]] inline bool put_value(BatchWalk& w, ArrowBuffer* buffer, T value) noexcept {
    return put(w, buffer, &value, sizeof value);
}

// A bit of a bitmap held in a plain buffer (a bool column's values).
bool put_bit(BatchWalk& w, ArrowBuffer* buffer, int64_t index, bool bit) noexcept {
    // `index` must be the number of bits already stored. Every eighth bit first adds a zeroed
    // byte, so a false bit needs no write. Bits fill from the low end: index 10 sets bit 2 of byte
    // 1.
    if (index % 8 == 0 && !put_value<uint8_t>(w, buffer, 0)) {
        return false;
    }
    if (bit) {
        buffer->data[index / 8] |= static_cast<uint8_t>(1u << (index % 8));
    }
    return true;
}

// Called after the value is in its buffer, as the step that completes the row. put_bit takes the
// old length as its index, so raising the length earlier would put the bit in the wrong place.
[[gnu::always_inline]] inline bool mark_valid(BatchWalk& w, Sink& s) noexcept {
    if (s.validity_started && ArrowBitmapAppend(s.validity, 1, 1) != NANOARROW_OK) [[unlikely]] {
        return out_of_memory(w);
    }
    ++s.length;
    return true;
}

// Variable-width values end with their end offset.
[[gnu::always_inline]] inline bool put_offset(BatchWalk& w, Sink& s, ArrowBuffer* offsets,
                                              int64_t end) noexcept {
    // Row n ends where row n + 1 starts, so one offset a row is enough after the 0 that
    // ArrowArrayStartAppending puts in front. Strings of 3 and 2 bytes leave 0, 3, 5.
    if (s.column->large) {
        return put_value<int64_t>(w, offsets, end);
    }
    if (end > INT32_MAX) [[unlikely]] {
        set_error(w.error, ErrorKind::Overflow,
                  "document %lld at byte %lld: column '%s' passes 2 GiB in one batch; read with a "
                  "smaller batch_size or a schema with a large type for it",
                  static_cast<long long>(w.document_index),
                  static_cast<long long>(w.document_offset), s.column->name);
        return false;
    }
    return put_value<int32_t>(w, offsets, static_cast<int32_t>(end));
}

// The data goes first, since the offset is the buffer's size after it. A failure between the steps
// leaves the buffers out of line with each other, which does no harm because decode_batch then
// releases the whole array.
bool put_bytes(BatchWalk& w, Sink& s, const void* data, size_t size) noexcept {
    return put_run(w, s.bytes, data, size) && put_offset(w, s, s.values, s.bytes->size_bytes) &&
           mark_valid(w, s);
}

// Adds one row to the column whatever its kind, with a filler value where the layout needs one, so
// that later values keep their positions. A Null column has no buffers and only counts.
bool append_null(BatchWalk& w, Sink& s) noexcept {
    if (s.column->kind == ColumnKind::Null) {
        ++s.length;
        return true;
    }
    // The first null brings the bitmap into being, with a 1 for each earlier row: after three
    // values it becomes 1110. From then on mark_valid adds its own bits.
    if (!s.validity_started) {
        if (ArrowBitmapAppend(s.validity, 1, s.length) != NANOARROW_OK) {
            return out_of_memory(w);
        }
        s.validity_started = true;
    }
    if (ArrowBitmapAppend(s.validity, 0, 1) != NANOARROW_OK) {
        return out_of_memory(w);
    }
    bool ok = true;
    switch (s.column->kind) {
    case ColumnKind::Null:
        break;
    case ColumnKind::Bool:
        ok = put_bit(w, s.values, s.length, false);
        break;
    case ColumnKind::Int:
    case ColumnKind::UInt:
    case ColumnKind::FixedBinary: {
        // The filler is as wide as a value, because a row is found at its index times the width.
        // The width may be at most the 16 bytes of this array.
        static const uint8_t zeros[16] = {};
        ok = put(w, s.values, zeros, s.column->width);
        break;
    }
    case ColumnKind::Float32:
        ok = put_value<float>(w, s.values, 0);
        break;
    case ColumnKind::Float64:
    case ColumnKind::Timestamp:
        // Eight zero bytes are both the integer 0 and the double 0.0, so doubles and timestamps
        // share the case.
        ok = put_value<int64_t>(w, s.values, 0);
        break;
    case ColumnKind::Decimal128:
        ok = put_value<uint128>(w, s.values, 0);
        break;
    case ColumnKind::Utf8:
    case ColumnKind::Binary:
    case ColumnKind::DecimalText:
    case ColumnKind::Json:
        // Repeating the current end gives the null row an empty range and stores no data. Lists do
        // the same below with their item count, and their items get no entry.
        ok = put_offset(w, s, s.values, s.bytes->size_bytes);
        break;
    case ColumnKind::List:
        ok = put_offset(w, s, s.values, s.children[0].length);
        break;
    case ColumnKind::BsonTimestamp:
        // The two parts get valid zeros and not nulls, so their columns never need a bitmap. The
        // null is recorded on the struct alone.
        for (uint32_t i = 0; ok && i < 2; ++i) {
            ok = put_value<uint32_t>(w, s.children[i].values, 0) && mark_valid(w, s.children[i]);
        }
        break;
    case ColumnKind::Struct:
        // Arrow requires a struct's children to be as long as the struct, so the null goes down
        // into each of them, through nested structs as well.
        for (uint32_t i = 0; ok && i < s.child_count; ++i) {
            ok = append_null(w, s.children[i]);
        }
        break;
    }
    ++s.length;
    ++s.null_count;
    return ok;
}

// Whether a float column holds the double: infinities and NaNs as they are, any other value
// unless it rounds to an infinity or, not being zero, to zero.
[[nodiscard]] bool float_holds(double v) noexcept {
    // A float column accepts rounding but not a change of kind. 0.1 is held as the nearest float;
    // 1e39 would become infinity and 1e-46 zero, so both are refused, while 1e-45 still rounds to
    // the least subnormal.
    const double magnitude = std::fabs(v);
    // Halfway between the largest float and the next power of two rounds up, to infinity; the
    // half of the least subnormal rounds down, to zero.
    return !std::isfinite(v) ||
           (magnitude < 0x1.ffffffp127 && (magnitude > 0x1p-150 || magnitude == 0));
}

[[nodiscard]] bool integer_of(const walk::Element& e, int64_t* out) noexcept {
    // The word is loaded unsigned, and the cast to int32_t comes before the widening, so that the
    // bytes FF FF FF FF give -1 and not 4294967295. For any other type `out` is left unset, and
    // callers may read it only after true.
    if (e.type == kInt32) {
        *out = static_cast<int32_t>(bytes::load_le<uint32_t>(e.value));
        return true;
    }
    if (e.type == kInt64) {
        *out = static_cast<int64_t>(bytes::load_le<uint64_t>(e.value));
        return true;
    }
    return false;
}

// The facts of a SchemaMismatch at the field `path` (then `last`, when not null) of the
// document at hand.
MismatchFacts& mismatch_facts(BatchWalk& w, uint8_t type, const PathNode* path, const uint8_t* last,
                              size_t last_length) noexcept {
    // Fills the structured half of the error, from which both callers then build their message.
    // The column type starts empty: only mismatch has a column to name.
    MismatchFacts& facts = w.error->mismatch;
    render_path(path, last, last_length, facts.path, sizeof facts.path);
    facts.column_type[0] = '\0';
    facts.bson_type = bson_type_name(type);
    facts.document_index = w.document_index;
    facts.offset = w.document_offset;
    return facts;
}

[[gnu::cold]] bool mismatch(BatchWalk& w, Sink& s, const walk::Element& e,
                            const PathNode* path) noexcept {
    // Under this option the mismatch is no failure: the row becomes null, which keeps the column
    // in step. The count takes in each such value, but only the first one's path is rendered, so a
    // batch with many of them stays cheap.
    if (w.options.mismatch_null) {
        if (w.nulled->count++ == 0) {
            render_path(path, nullptr, 0, w.nulled->path, sizeof w.nulled->path);
        }
        return append_null(w, s);
    }
    MismatchFacts& facts = mismatch_facts(w, e.type, path, nullptr, 0);
    type_name(*s.column, facts.column_type, sizeof facts.column_type);
    // A number is named, since its type alone may fit the column (an int64 past 2^53 in a
    // double column, say).
    char value[40] = "";
    int64_t integer;
    if (integer_of(e, &integer)) {
        std::snprintf(value, sizeof value, " %lld", static_cast<long long>(integer));
    } else if (e.type == kDouble) {
        // The fewest digits that read back as the value.
        const double d = std::bit_cast<double>(bytes::load_le<uint64_t>(e.value));
        // 15 digits give 0.1 as 0.1, while the sum of 0.1 and 0.2 needs 17 to read back, as
        // 0.30000000000000004. A NaN equals nothing, so it runs through all three rounds and keeps
        // its last text.
        for (int digits = 15; digits <= 17; ++digits) {
            std::snprintf(value, sizeof value, " %.*g", digits, d);
            if (std::strtod(value, nullptr) == d) {
                break;
            }
        }
    }
    set_error(w.error, ErrorKind::SchemaMismatch,
              "field '%s' of document %lld at byte %lld: a column of type %s cannot hold the "
              "BSON %s value%s; read with on_mismatch=\"null\" to make such values null, or "
              "give a schema with a type that holds them",
              facts.path, static_cast<long long>(w.document_index),
              static_cast<long long>(w.document_offset), facts.column_type, facts.bson_type, value);
    return false;
}

// A field that the schema lacks, under unexpected_field="error".
[[gnu::cold]] bool unexpected(BatchWalk& w, const walk::Element& e, const PathNode* path) noexcept {
    // `path` leads to the enclosing document. The field itself has no Column to make a node from,
    // so its name is handed over separately as the last step.
    const MismatchFacts& facts = mismatch_facts(w, e.type, path, e.name, e.name_length);
    set_error(w.error, ErrorKind::SchemaMismatch,
              "field '%s' of document %lld at byte %lld: the schema has no field for this BSON "
              "%s value; read with unexpected_field=\"ignore\" to leave such fields out, or give "
              "a schema that has it",
              facts.path, static_cast<long long>(w.document_index),
              static_cast<long long>(w.document_offset), facts.bson_type);
    return false;
}

// The checks of whatever an element nests that the walk does not descend into.
bool check_nested(BatchWalk& w, const walk::Element& e) noexcept {
    // A value that is skipped or made null still has to be well formed, so that bad BSON is
    // reported whatever the schema says. Elements that nest nothing have passed their checks in
    // walk::next already.
    if (e.nested == nullptr) {
        return true;
    }
    const char* why = check_document(e.nested, e.nested_size, e.type == kArray);
    return why == nullptr || invalid(w, why);
}

// A vector payload (dtype, padding, items) the codec's vectors accept, of the given dtype.
[[nodiscard]] bool vector_payload(const walk::Element& e, uint8_t dtype, const uint8_t** data,
                                  size_t* size) noexcept {
    if (e.type != kBinary || e.subtype != kSubtypeVector) {
        return false;
    }
    // The value starts with four length bytes and the subtype byte, and the payload follows them.
    // The outputs are set only on success.
    const size_t length = e.size - 5;
    const uint8_t* payload = e.value + 5;
    if (length < kVectorHeaderSize || payload[0] != dtype) {
        return false;
    }
    const uint8_t padding = payload[1];
    const size_t items = length - kVectorHeaderSize;
    if (dtype == kVectorPackedBit) {
        // Padding counts the unused low bits of the last byte, and these must be zero. With a
        // padding of 3 the mask is 7, so a last byte of A8 passes and A9 does not. Padding without
        // any item bytes has nothing to apply to and is refused.
        if (padding > 7 ||
            (padding != 0 && (items == 0 || (payload[length - 1] & ((1u << padding) - 1)) != 0))) {
            return false;
        }
    } else if (padding != 0 || (dtype == kVectorFloat32 && items % 4 != 0)) {
        // Only packed bits may have padding, and float32 items must fill whole groups of four
        // bytes. A refused payload is treated by append_value as a mismatch and not as invalid
        // BSON.
        return false;
    }
    *data = payload;
    *size = length;
    return true;
}

// The value times 10^k exactly in a signed 128-bit integer of at most `precision` digits.
[[nodiscard]] bool scale_decimal(const Decimal128Parts& parts, int64_t k, int precision,
                                 int128* out) noexcept {
    // The value 12.34 is 1234 with exponent -2; at scale 4, k is 2 and the result 123400. That
    // fits a precision of 6, whose limit is 1000000, but not one of 5. The precision may be at
    // most 38, so that the limit and the signed result fit in 128 bits.
    uint128 limit = 1;
    for (int i = 0; i < precision; ++i) {
        limit *= 10;
    }
    uint128 v = parts.coefficient;
    if (k >= 0) {
        // Stopping at zero matters because a zero can have an exponent in the thousands. Any other
        // value leaves the loop within 38 rounds, since the test before each multiplication fails
        // once the limit is near.
        for (int64_t i = 0; i < k && v != 0; ++i) {
            if (v > (limit - 1) / 10) {
                return false;
            }
            v *= 10;
        }
    } else {
        // Digits may be dropped only when they are zeros: with k at -2, 1500 becomes 15 and 1234
        // is refused instead of being rounded.
        for (int64_t i = 0; i < -k && v != 0; ++i) {
            if (v % 10 != 0) {
                return false;
            }
            v /= 10;
        }
    }
    // Needed when k is zero or negative: the multiplying loop holds its own result below the
    // limit, but here the coefficient may come through with too many digits.
    if (v >= limit) {
        return false;
    }
    *out = parts.negative ? -static_cast<int128>(v) : static_cast<int128>(v);
    return true;
}

// A value that its canonical Extended JSON would not bring back (the document {"v": value} of
// `total` bytes): its bytes escaped, checked in full first, since they are written back as they
// are.
bool append_json_escape(BatchWalk& w, Sink& s, const uint8_t* document, size_t total) noexcept {
    if (const char* why = check_document(document, total, false)) {
        return invalid(w, why);
    }
    const size_t value_size = total - 8; // less the length, type byte, name "v" and terminator
    const size_t size = json_escape_size(value_size);
    // PyMem_Malloc and PyMem_Free need the interpreter lock, which append_extended_json holds
    // around its call of this function.
    char* text = static_cast<char*>(PyMem_Malloc(size));
    if (text == nullptr) {
        return out_of_memory(w);
    }
    // Byte 4 is the type, bytes 5 and 6 are the name and its terminator, and the value starts at
    // 7. The result of put_bytes is kept so that the text is freed on success and on failure
    // alike.
    write_json_escape(document[4], document + 7, value_size, text);
    const bool ok = put_bytes(w, s, text, size);
    PyMem_Free(text);
    return ok;
}

// Canonical Extended JSON for the rare types, by the package's own json_util under the
// interpreter lock: the one place the walk runs Python.
[[gnu::noinline]] bool append_extended_json(BatchWalk& w, Sink& s,
                                            const walk::Element& e) noexcept {
    // This check is plain C over the buffer, so it runs before the lock is taken and does not hold
    // up other Python threads.
    if (!check_nested(w, e)) {
        return false;
    }
    if (!Py_IsInitialized()) {
        return invalid(w, "the interpreter is gone");
    }
    // Declared ahead of every Ref below, so that on each return, the early ones in the switch
    // included, the references are dropped while the lock is still held.
    WithInterpreter gil(w.options.interpreter);
    if (!gil.attached()) {
        return out_of_memory(w);
    }
    bool ok = false;
    {
        // A document of one field named "v" holding the element's value.
        const size_t total = 4 + 1 + 2 + e.size + 1;
        Ref document =
            Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
        if (document) {
            // The bytes object is new and no other code has seen it, so it may still be written
            // to. A symbol "a" has a value of 6 bytes (length, letter, terminator), which makes a
            // document of 14.
            auto* d = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(document.get()));
            bytes::store_le<uint32_t>(d, static_cast<uint32_t>(total));
            d[4] = e.type;
            d[5] = 'v';
            d[6] = 0;
            std::memcpy(d + 7, e.value, e.size);
            d[total - 1] = 0;
            // Decided on the copy, which no other thread can change under the decision.
            const char* why = nullptr;
            switch (json_fidelity(d + 4, d + total - 1, &why)) {
            case JsonFidelity::Kept:
                break;
            case JsonFidelity::Escaped:
                return append_json_escape(w, s, d, total);
            case JsonFidelity::Malformed:
                return invalid(w, why);
            case JsonFidelity::NoMemory:
                return out_of_memory(w);
            }
            // A failed call leaves a null reference and a Python exception. A result that is not a
            // str has no exception of its own, so a TypeError is set below and both end in the
            // same handling.
            Ref text = Ref::steal(PyObject_CallOneArg(w.options.extended_json, document.get()));
            Py_ssize_t size = 0;
            const char* utf8 = text && PyUnicode_Check(text.get())
                                   ? PyUnicode_AsUTF8AndSize(text.get(), &size)
                                   : nullptr;
            if (utf8 != nullptr) {
                // The UTF-8 text belongs to the str object, and put_bytes copies it before that
                // reference goes. It can fail with no Python exception set, having already filled
                // in the error itself.
                ok = put_bytes(w, s, utf8, static_cast<size_t>(size));
            } else if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError, "Extended JSON text must be a str");
            }
        }
        // The test for an exception keeps an error from put_bytes, such as an overflow of the
        // column, from being overwritten by the message below.
        if (!ok && PyErr_Occurred()) {
            // Taking the exception also clears Python's error indicator, so the call to str() that
            // follows starts without one pending.
            Ref raised = Ref::steal(PyErr_GetRaisedException());
            Ref message = Ref::steal(PyObject_Str(raised.get()));
            const char* text = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
            if (text == nullptr) {
                // str() or the encoding of its result may have raised in turn. That second
                // exception is dropped, since leaving it set would disturb the next Python code
                // this thread runs.
                PyErr_Clear();
            }
            // Raised as InvalidBSON at the document, from the original exception.
            set_error(
                w.error, ErrorKind::InvalidBSON,
                "document %lld at byte %lld: cannot write a BSON %s value as Extended JSON: %s",
                static_cast<long long>(w.document_index), static_cast<long long>(w.document_offset),
                bson_type_name(e.type), text != nullptr ? text : "unknown error");
            // The error owns this reference from here on.
            w.error->exception = raised.release();
        }
    } // the references go before the lock does
    return ok;
}

// append_value, append_document and append_array call one another, but they go down only where the
// schema has a struct or a list. The recursion is thus as deep as the schema, however deep the
// data nests; the rest is left to check_document, which does not recurse.
bool append_document(BatchWalk& w, Sink& s, const uint8_t* doc, size_t size,
                     const PathNode* path) noexcept;
bool append_array(BatchWalk& w, Sink& s, const uint8_t* doc, size_t size,
                  const PathNode* path) noexcept;

// One value into the column of `s`, or null under the mismatch rule.
bool append_value(BatchWalk& w, Sink& s, const walk::Element& e, const PathNode* path) noexcept {
    // On success exactly one row has been added to the column. A case that takes the value
    // returns; a break from the switch means the column cannot hold it and leads to the mismatch
    // rule at the end.
    const Column& c = *s.column;
    const uint8_t type = e.type;
    if (type == kNull) {
        return append_null(w, s);
    }
    switch (c.kind) {
    case ColumnKind::Null:
        break;
    case ColumnKind::Bool:
        if (type == kBoolean) {
            return put_bit(w, s.values, s.length, e.value[0] != 0) && mark_valid(w, s);
        }
        break;
    case ColumnKind::Int:
    case ColumnKind::UInt: {
        int64_t v;
        if (!integer_of(e, &v)) {
            break;
        }
        // With a width of 2 the range is -32768 to 32767, or 0 to 65535 when unsigned. 64 bits are
        // handled apart because a shift by 64 is undefined; an unsigned column then only has to
        // refuse negative numbers.
        const int bits = c.width * 8;
        const bool fits =
            c.kind == ColumnKind::Int
                ? bits == 64 || (v >= -(int64_t{1} << (bits - 1)) && v < (int64_t{1} << (bits - 1)))
                : v >= 0 && (bits == 64 || v < (int64_t{1} << bits));
        if (!fits) {
            break;
        }
        // Little-endian: the low bytes of the 64-bit value are the narrower one.
        uint8_t le[8];
        bytes::store_le<uint64_t>(le, static_cast<uint64_t>(v));
        return put(w, s.values, le, c.width) && mark_valid(w, s);
    }
    case ColumnKind::Float32:
    case ColumnKind::Float64: {
        // Values are kept exactly, but for a double's rounding to the nearest float.
        double v;
        int64_t i;
        // Integers must be exact in 24 or 53 bits, the significands of float and double, so
        // 16777217 is refused by a float column. Doubles going into a float column may round,
        // within float_holds.
        if (type == kDouble) {
            v = std::bit_cast<double>(bytes::load_le<uint64_t>(e.value));
            if (c.kind == ColumnKind::Float32 && !float_holds(v)) {
                break;
            }
        } else if (integer_of(e, &i) &&
                   exact_in_float(i, c.kind == ColumnKind::Float64 ? 53 : 24)) {
            v = static_cast<double>(i);
        } else {
            break;
        }
        return (c.kind == ColumnKind::Float64
                    ? put_value<double>(w, s.values, v)
                    : put_value<float>(w, s.values, static_cast<float>(v))) &&
               mark_valid(w, s);
    }
    case ColumnKind::Utf8:
        if (type == kString) {
            // The value has four length bytes in front and a terminator behind: "abc" has a size
            // of 8, and 3 bytes are stored.
            return put_bytes(w, s, e.value + 4, e.size - 5);
        }
        break;
    case ColumnKind::Binary: {
        if (c.role == Role::Vector) {
            const uint8_t* payload;
            size_t size;
            if (vector_payload(e, c.vector_dtype, &payload, &size)) {
                return put_bytes(w, s, payload, size);
            }
            break;
        }
        if (type != kBinary || e.subtype != c.subtype) {
            break;
        }
        // Old binary repeats its length inside the value. Three bytes of data come with 4 + 1 + 4
        // bytes before them, 12 in all, and only the 3 are stored.
        const size_t skip = c.subtype == kSubtypeOldBinary ? 4 : 0;
        return put_bytes(w, s, e.value + 5 + skip, e.size - 5 - skip);
    }
    case ColumnKind::FixedBinary:
        if (c.role == Role::ObjectId
                ? type == kObjectId
                : type == kBinary && e.size - 5 == c.width &&
                      e.subtype == (c.role == Role::Uuid ? kSubtypeUuid : kSubtypeGeneric)) {
            // An ObjectId's bytes are the value itself, while a binary has its length and subtype
            // in front. The length was compared with the width above, so the copy cannot run past
            // the value.
            const uint8_t* data = type == kObjectId ? e.value : e.value + 5;
            return put(w, s.values, data, c.width) && mark_valid(w, s);
        }
        break;
    case ColumnKind::Timestamp: {
        if (type != kDatetime) {
            break;
        }
        const auto ms = static_cast<int64_t>(bytes::load_le<uint64_t>(e.value));
        int64_t v = ms;
        // BSON dates count milliseconds. Seconds take only whole ones, so 1500 ms does not fit;
        // unit 3 stores the number as it is. Finer units multiply by 1000 or 1000000, and a result
        // beyond 64 bits is a mismatch: in nanoseconds 9223372036855 ms is already too far.
        if (c.unit == 0) {
            if (ms % 1000 != 0) {
                break;
            }
            v = ms / 1000;
        } else if (c.unit > 3 && __builtin_mul_overflow(ms, c.unit == 6 ? 1000 : 1000000, &v)) {
            break;
        }
        return put_value<int64_t>(w, s.values, v) && mark_valid(w, s);
    }
    case ColumnKind::Decimal128: {
        if (type != kDecimal128) {
            break;
        }
        const Decimal128Parts parts = decimal128_parts(e.value);
        int128 v;
        // Infinities and NaNs have no decimal128 in Arrow. The exponent is widened before the
        // scale is added; 1.5, or 15 with exponent -1, in a decimal128(4, 2) column has k = 1 and
        // is stored as 150.
        if (parts.form != Decimal128Parts::Form::Finite ||
            !scale_decimal(parts, int64_t{parts.exponent} + c.scale, c.precision, &v)) {
            break;
        }
        return put_value<int128>(w, s.values, v) && mark_valid(w, s);
    }
    case ColumnKind::DecimalText:
        if (type == kDecimal128) {
            char text[kDecimal128TextMax];
            return put_bytes(w, s, text, decimal128_text(e.value, text));
        }
        break;
    case ColumnKind::Json:
        // Type 0 stands for a column of mixed types and takes any value. A BSON null does not come
        // this far: it was made an Arrow null above, in such columns too.
        if (c.bson_type == 0 || c.bson_type == type) {
            return append_extended_json(w, s, e);
        }
        break;
    case ColumnKind::BsonTimestamp:
        // Both parts and the struct gain a row together, which keeps the three lengths equal.
        if (type == kTimestamp) {
            // The increment is the low word, the time the high one.
            return put_value<uint32_t>(w, s.children[0].values,
                                       bytes::load_le<uint32_t>(e.value + 4)) &&
                   mark_valid(w, s.children[0]) &&
                   put_value<uint32_t>(w, s.children[1].values,
                                       bytes::load_le<uint32_t>(e.value)) &&
                   mark_valid(w, s.children[1]) && mark_valid(w, s);
        }
        break;
    case ColumnKind::Struct:
        if (type == kDocument) {
            return append_document(w, s, e.value, e.size, path);
        }
        break;
    case ColumnKind::List:
        if (c.role == Role::Vector) {
            const uint8_t* payload;
            size_t size;
            if (!vector_payload(e, c.vector_dtype, &payload, &size)) {
                break;
            }
            Sink& items = s.children[0];
            // The two header bytes are left out of the count: a float32 payload of 14 bytes holds
            // 3 items.
            const size_t count = c.vector_dtype == kVectorFloat32 ? (size - 2) / 4 : size - 2;
            // Both item types are stored as the payload holds them: little-endian. An empty
            // vector copies nothing (the items' buffer may have no memory yet).
            if (size > 2 && !put(w, items.values, payload + 2, size - 2)) {
                return false;
            }
            // The items are counted in bulk without mark_valid. That holds because a vector's
            // items are never null, so their bitmap is never started.
            items.length += static_cast<int64_t>(count);
            return put_offset(w, s, s.values, items.length) && mark_valid(w, s);
        }
        if (type == kArray) {
            return append_array(w, s, e.value, e.size, path);
        }
        break;
    }
    // The nested check comes first, so a malformed document in a column of the wrong type is
    // invalid BSON and not a mismatch, and is not turned into a null under the option.
    return check_nested(w, e) && mismatch(w, s, e, path);
}

// Whether the n bytes at a and b are the same: a few word compares for a short name.
[[gnu::always_inline]] inline bool same_name(const uint8_t* a, const char* b, size_t n) noexcept {
    // The caller has found the lengths equal. Two words that may overlap cover the name without
    // reading past it: for 11 bytes they are 0 to 7 and 3 to 10, and for 5 bytes 0 to 3 and 1 to
    // 4. Below four, the first, middle and last bytes are all there is.
    if (n >= 8 && n <= 16) {
        return bytes::load<uint64_t>(a) == bytes::load<uint64_t>(b) &&
               bytes::load<uint64_t>(a + n - 8) == bytes::load<uint64_t>(b + n - 8);
    }
    if (n >= 4 && n < 8) {
        return bytes::load<uint32_t>(a) == bytes::load<uint32_t>(b) &&
               bytes::load<uint32_t>(a + n - 4) == bytes::load<uint32_t>(b + n - 4);
    }
    if (n < 4) {
        return n == 0 ||
               (a[0] == static_cast<uint8_t>(b[0]) && a[n / 2] == static_cast<uint8_t>(b[n / 2]) &&
                a[n - 1] == static_cast<uint8_t>(b[n - 1]));
    }
    return std::memcmp(a, b, n) == 0;
}

[[gnu::always_inline]] inline Sink* find_child(Sink& s, const uint8_t* name,
                                               size_t length) noexcept {
    const uint32_t count = s.child_count;
    // When fields come in the schema's order, each lookup is one comparison. On a miss the scan
    // starts from the first child, and the hint moves to the one after the match, so that a
    // skipped field costs one scan and not one for each field after it.
    if (s.hint < count) {
        Sink& guess = s.children[s.hint];
        if (guess.column->name_length == length && same_name(name, guess.column->name, length)) {
            ++s.hint;
            return &guess;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        Sink& child = s.children[i];
        if (child.column->name_length == length && same_name(name, child.column->name, length)) {
            s.hint = i + 1;
            return &child;
        }
    }
    return nullptr;
}

bool append_document(BatchWalk& w, Sink& s, const uint8_t* doc, size_t size,
                     const PathNode* path) noexcept {
    // Stamp and hint belong to this struct's own sink, so documents nested in other columns do not
    // disturb them. Each item of a list of structs counts as a new document here.
    const uint64_t stamp = ++s.stamp;
    s.hint = 0;
    const uint8_t* p = doc + 4;
    // The walk runs from after the four length bytes up to the terminator, which is left out.
    const uint8_t* const end = doc + size - 1;
    while (p < end) {
        walk::Element e;
        const char* why;
        if (!walk::next(p, end, &e, &why, false)) {
            return invalid(w, why);
        }
        Sink* child = find_child(s, e.name, e.name_length);
        // A field the schema does not have, or a repeated name after its first value, is
        // checked but not kept; the first is an error when the options say so. A name the
        // schema has is valid UTF-8, as the schema's are.
        if (child == nullptr || child->seen == stamp) {
            if (child == nullptr && !walk::check_name(e, &why)) {
                return invalid(w, why);
            }
            if (!check_nested(w, e)) {
                return false;
            }
            if (child == nullptr && w.options.unexpected_error) {
                return unexpected(w, e, path);
            }
            continue;
        }
        // Set before the value is appended, and for a BSON null as well: such a field has its row,
        // and the loop over the missing ones must not add a second.
        child->seen = stamp;
        const PathNode node{path, child->column, 0};
        if (!append_value(w, *child, e, &node)) {
            return false;
        }
    }
    // Fields the document lacks become nulls, so each child ends the document with the same number
    // of rows as the struct.
    for (uint32_t i = 0; i < s.child_count; ++i) {
        if (s.children[i].seen != stamp && !append_null(w, s.children[i])) {
            return false;
        }
    }
    return mark_valid(w, s);
}

bool append_array(BatchWalk& w, Sink& s, const uint8_t* doc, size_t size,
                  const PathNode* path) noexcept {
    // Items are taken in the order they stand and their keys are not looked at. The child collects
    // the items of all rows end to end.
    Sink& items = s.children[0];
    const uint8_t* p = doc + 4;
    const uint8_t* const end = doc + size - 1;
    int64_t index = 0;
    while (p < end) {
        walk::Element e;
        const char* why;
        if (!walk::next(p, end, &e, &why, false)) {
            return invalid(w, why);
        }
        const PathNode node{path, nullptr, index++};
        if (!append_value(w, items, e, &node)) {
            return false;
        }
    }
    // The offset is the running total of items: the rows [1, 2] and [3] leave 0, 2, 3. An empty
    // array repeats the last offset and is valid, unlike a null.
    return put_offset(w, s, s.values, items.length) && mark_valid(w, s);
}

} // namespace

const char* check_document(const uint8_t* p, size_t length, bool is_array) noexcept {
    // `length` is the caller's, and the length field at `p` is not compared with it here. The
    // result is null for a well-formed document and otherwise a fixed text for the error message.
    if (length < kMinDocumentSize || p[length - 1] != 0) {
        return "bad eoo";
    }
    // The documents open around the walk.
    struct Nested {
        const uint8_t* end;
        bool is_array;
    };
    // The nesting here is set by the data and not by the schema, so an explicit stack is used in
    // place of recursion, which very deep documents could drive through the thread's stack.
    Stack<Nested, 64> open;
    const uint8_t* q = p + 4;
    Nested at{p + length - 1, is_array};
    for (;;) {
        while (q < at.end) {
            walk::Element e;
            const char* why = nullptr;
            // Names are checked in documents but not in arrays, whose keys are not kept.
            if (!walk::next(q, at.end, &e, &why, !at.is_array)) {
                return why;
            }
            if (e.nested == nullptr) {
                continue;
            }
            // Only the outer document's end and kind need saving. Its position does not, since the
            // walk goes on right after the nested document ends.
            if (!open.push(at)) {
                return "out of memory";
            }
            q = e.nested + 4;
            at = Nested{e.nested + e.nested_size - 1, e.type == kArray};
        }
        if (open.size() == 0) {
            return nullptr;
        }
        // Past the nested document's terminator, which ends its element too.
        q = at.end + 1;
        at = open.pop();
    }
}

bool decode_batch(const Options& options, const uint8_t* base, const size_t* starts, int64_t count,
                  size_t end, int64_t first_index, int64_t first_offset, ArrowArray* out,
                  Nulled* nulled, Error* error) noexcept {
    // Cleared first so that the failure path can tell whether nanoarrow got as far as making an
    // array, and releases it only then.
    out->release = nullptr;
    nulled->count = 0;
    nulled->path[0] = '\0';
    ArrowError arrow_error;
    if (ArrowArrayInitFromSchema(out, options.schema, &arrow_error) != NANOARROW_OK ||
        ArrowArrayStartAppending(out) != NANOARROW_OK) {
        if (out->release != nullptr) {
            out->release(out);
        }
        set_error(error, ErrorKind::Memory, "out of memory while starting a batch");
        return false;
    }
    Sink root;
    BatchWalk w{options, error, first_index, first_offset, nulled};
    // The array is started before the sinks are built, because they take pointers to its buffers
    // and the offsets need their leading 0.
    bool ok = build_sinks(&root, options.root, out);
    if (!ok) {
        out_of_memory(w);
    }
    for (int64_t i = 0; ok && i < count; ++i) {
        const size_t start = starts[i];
        // Documents lie back to back, each ending where the next one starts and the last at `end`:
        // starts of 0 and 20 with an end of 50 give sizes 20 and 30. The starts must be ascending,
        // and each size large enough for a document.
        const size_t size = (i + 1 < count ? starts[i + 1] : end) - start;
        const uint8_t* p = base + start;
        w.document_index = first_index + i;
        w.document_offset = first_offset + static_cast<int64_t>(start);
        if (p[size - 1] != 0) {
            ok = invalid(w, "bad eoo");
            break;
        }
        // The batch itself is a struct column with one row a document, so a row is decoded like
        // any nested document, with an empty path.
        ok = append_document(w, root, p, size, nullptr);
    }
    if (ok) {
        // Lengths must be in place before nanoarrow finishes the array, since it validates the
        // buffers against them.
        finish_sinks(root);
        if (ArrowArrayFinishBuildingDefault(out, &arrow_error) != NANOARROW_OK) {
            set_error(error, ErrorKind::Memory, "cannot finish a batch: %s", arrow_error.message);
            ok = false;
        }
    }
    // The sinks only point into the array, so they are freed on either outcome. After a failure
    // the array may hold columns of unequal length and is released here, so the caller gets
    // nothing to release.
    free_sinks(&root);
    if (!ok) {
        out->release(out);
    }
    return ok;
}

} // namespace quern::arrow
