// What an Arrow field's metadata says about the BSON values of its column, for the types whose
// Arrow type alone does not say it. The reader writes these; the writer reads them back, so that
// a table read from BSON is written as the same BSON.
#pragma once

#include "base/bson_layout.h"

#include "nanoarrow/nanoarrow.h"

#include <cstdint>
#include <cstring>

namespace quern::arrow::meta {

// The BSON type of the column's values, by its Extended JSON name: "objectId" (on a
// fixed_size_binary(12)), "decimal128" (on utf8 text), "timestamp" (on struct<t, i>), "vector"
// (on list<float32> or list<int8>, or binary for packed bits), and for columns of canonical
// Extended JSON text: "regex", "javascript", "javascriptWithScope", "symbol", "dbPointer",
// "minKey", "maxKey", "undefined", or "any" for a column whose values have mixed BSON types.
// The writer also takes "uuid" (a binary of 16 bytes a value, written as an arrow.uuid column
// is) and "binary:N" (a binary of subtype N, in decimal, any but the vector's 9), which the reader
// never writes: bson_types names them for data that lost its extension and bson.subtype.
inline constexpr char kType[] = "bson.type";
// The prefix of a kType "binary:N".
inline constexpr char kBinaryTypePrefix[] = "binary:";
// The binary subtype of a binary column, in decimal, when it is not 0. A subtype 2 ("old
// binary") value is the data without the inner length that BSON stores before it.
inline constexpr char kSubtype[] = "bson.subtype";
// The vector dtype of a "vector" column: "int8", "float32" or "packed_bit". A packed_bit column's
// binary values are the whole BSON payload: the dtype byte, the padding byte, then the bits.
inline constexpr char kVectorDtype[] = "bson.vector_dtype";

// Arrow's canonical extension for UUIDs, on fixed_size_binary(16).
inline constexpr char kExtensionName[] = "ARROW:extension:name";
inline constexpr char kExtensionMetadata[] = "ARROW:extension:metadata";
inline constexpr char kUuidExtension[] = "arrow.uuid";

// The BSON types whose values a column holds as canonical Extended JSON text, by their names in
// kType ("any": of mixed types, 0).
struct JsonType {
    uint8_t bson_type;
    const char* name;
};
inline constexpr JsonType kJsonTypes[] = {
    {layout::kRegex, "regex"},
    {layout::kCode, "javascript"},
    {layout::kCodeWithScope, "javascriptWithScope"},
    {layout::kSymbol, "symbol"},
    {layout::kDBPointer, "dbPointer"},
    {layout::kMinKey, "minKey"},
    {layout::kMaxKey, "maxKey"},
    {layout::kUndefined, "undefined"},
    {0, "any"},
};

// The value of `key` in a schema's metadata; its data null when the key is absent (or the
// metadata is).
[[nodiscard]] inline ArrowStringView value(const char* metadata, const char* key) noexcept {
    ArrowStringView found{nullptr, 0};
    if (metadata != nullptr &&
        ArrowMetadataGetValue(metadata, ArrowCharView(key), &found) != NANOARROW_OK) {
        found = {nullptr, 0};
    }
    return found;
}

// Whether a metadata value is `text`.
[[nodiscard]] inline bool equals(ArrowStringView view, const char* text) noexcept {
    const size_t n = std::strlen(text);
    return view.data != nullptr && static_cast<size_t>(view.size_bytes) == n &&
           std::memcmp(view.data, text, n) == 0;
}

// The binary subtype of a kSubtype value: decimal digits of a number from 0 to 255, none being
// 0; false for anything else.
[[nodiscard]] inline bool parse_subtype(ArrowStringView text, uint8_t* subtype) noexcept {
    int value = 0;
    for (int64_t i = 0; i < text.size_bytes; ++i) {
        const char digit = text.data[i];
        if (digit < '0' || digit > '9' || (value = value * 10 + (digit - '0')) > 255) {
            return false;
        }
    }
    *subtype = static_cast<uint8_t>(value);
    return true;
}

// The subtype of a kType "binary:N": one to three decimal digits of a number from 0 to 255, not
// the vector's 9 (which is "vector", by its own rules); false for anything else.
[[nodiscard]] inline bool binary_type_subtype(ArrowStringView type, uint8_t* subtype) noexcept {
    const auto prefix = static_cast<int64_t>(sizeof kBinaryTypePrefix - 1);
    if (type.data == nullptr || type.size_bytes <= prefix || type.size_bytes > prefix + 3 ||
        std::memcmp(type.data, kBinaryTypePrefix, static_cast<size_t>(prefix)) != 0) {
        return false;
    }
    uint8_t value = 0;
    if (!parse_subtype(ArrowStringView{type.data + prefix, type.size_bytes - prefix}, &value) ||
        value == layout::kSubtypeVector) {
        return false;
    }
    *subtype = value;
    return true;
}

} // namespace quern::arrow::meta
