// What an Arrow field's metadata says about the BSON values of its column, for the types whose
// Arrow type alone does not say it. The reader writes these; the writer reads them back, so that
// a table read from BSON is written as the same BSON.
#pragma once

namespace quern::arrow::meta {

// The BSON type of the column's values, by its Extended JSON name: "objectId" (on a
// fixed_size_binary(12)), "decimal128" (on utf8 text), "timestamp" (on struct<t, i>), "vector"
// (on list<float32> or list<int8>, or binary for packed bits), and for columns of canonical
// Extended JSON text: "regex", "javascript", "javascriptWithScope", "symbol", "dbPointer",
// "minKey", "maxKey", "undefined", or "any" for a column whose values have mixed BSON types.
inline constexpr char kType[] = "bson.type";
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

} // namespace quern::arrow::meta
