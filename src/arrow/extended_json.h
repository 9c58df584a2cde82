// The Extended JSON text columns of the reader: which BSON values their canonical Extended JSON
// reads back as the very same bytes, and the escape that carries the others.
//
// The escape is {"$bsonElement": "<base64 of the type byte and the value's bytes>"}. Canonical
// Extended JSON never writes it: a real document with a key that starts with "$" is always
// escaped itself, so the escape's text cannot be the text of any other value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quern::arrow {

enum class JsonFidelity : uint8_t { Kept, Escaped, Malformed, NoMemory };

// For the element at `element` (its type byte) that runs to `end`: Kept when its canonical
// Extended JSON reads back as these bytes; Escaped when it holds, anywhere in it, a document with
// a key that starts with "$" or with a key twice, an array whose keys are not 0, 1, ..., a
// symbol, DBPointer or undefined below the top (the top keeps their own forms), a double NaN
// other than the one that "NaN" reads as, a Decimal128 other than the canonical encoding of a
// number, an infinity or the positive quiet NaN without payload, or a regex whose options are
// not "ilmsux" letters in that order, each once. Malformed, with *why set, when its framing is
// bad; NoMemory when the walk's stacks cannot grow. An Escaped value's contents past what decided
// it are not checked.
[[nodiscard]] JsonFidelity json_fidelity(const uint8_t* element, const uint8_t* end,
                                         const char** why) noexcept;

// The length of the escape of a value of `size` bytes, and the writer of that text to `out`.
[[nodiscard]] size_t json_escape_size(size_t size) noexcept;
void write_json_escape(uint8_t type, const uint8_t* value, size_t size, char* out) noexcept;

} // namespace quern::arrow
