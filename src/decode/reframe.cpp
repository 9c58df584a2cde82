// The array-of-documents re-framer: the documents of a BSON array, which it only reads, laid end
// to end without their keys.
#include "decode/decoder.h"

#include "base/bson_layout.h"
#include "base/buffer.h"
#include "base/bytes.h"
#include "base/input_view.h"
#include "state/module_state.h"

#include <cstring>

namespace quern {
namespace {

[[nodiscard]] PyObject* invalid_bson(const char* message) noexcept {
    raise_error("InvalidBSON", message);
    return nullptr;
}

} // namespace

PyObject* _quern_array_of_documents_to_buffer(PyObject*, PyObject* args) noexcept {
    PyObject* data = nullptr;
    if (!PyArg_ParseTuple(args, "O", &data)) {
        return nullptr;
    }
    BufferView view;
    if (!view.acquire(data)) {
        return nullptr;
    }
    BytesOut output(kInitialCapacity);
    if (!output) {
        return nullptr;
    }
    const unsigned char* input = view.data();
    const Py_ssize_t total = view.size();
    if (total < layout::kMinDocumentSize) {
        return invalid_bson("not enough data for a BSON document");
    }
    const auto size = static_cast<int32_t>(bytes::load_le<uint32_t>(input));
    if (size != total) {
        return invalid_bson("objsize too large");
    }
    if (input[size - 1] != 0) {
        return invalid_bson("bad eoo");
    }
    // The output is never longer than the input: size it once, then only copy.
    if (size > kInitialCapacity && _PyBytes_Resize(output.slot(), size) < 0) {
        return nullptr;
    }
    char* out = output.data();
    uint32_t written = 0;

    const auto end = static_cast<uint32_t>(size) - 1; // offset of the array's terminator
    uint32_t position = 4;
    while (position < end) {
        if (input[position] != layout::kDocument) {
            return invalid_bson("array element was not an object");
        }
        // Type byte and key; the terminator at `end` bounds the scan.
        const void* key_end = std::memchr(input + position, 0, end + 1 - position);
        position = static_cast<uint32_t>(static_cast<const unsigned char*>(key_end) - input) + 1;
        if (position > end || end - position < 4) {
            return invalid_bson("invalid array content");
        }
        const uint32_t value_length = bytes::load_le<uint32_t>(input + position);
        if (value_length <= 4) {
            return invalid_bson("invalid message size");
        }
        if (value_length > end - position) {
            return invalid_bson("bad object or element length");
        }
        std::memcpy(out + written, input + position, value_length);
        written += value_length;
        position += value_length;
    }
    if (position != end) {
        return invalid_bson("bad object or element length");
    }
    return output.finish(written);
}

} // namespace quern
