// Binary vectors: a payload of one dtype byte, one padding byte, then the elements packed
// little-endian. Lists of Python numbers are converted here in one pass with exact-type fast
// paths; typed buffers (array.array, numpy arrays) are copied once, straight into the result.
#include "vector/vector.h"

#include "base/bson_layout.h"
#include "base/bytes.h"
#include "base/input_view.h"
#include "base/pyref.h"
#include "cpython/compat.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

namespace quern {
namespace {

struct Dtype {
    uint8_t code;
    const char* name;
    char format; // the struct-module letter of a matching buffer's items
    const char* c_type;
    Py_ssize_t item_size;
};

constexpr Dtype kInt8{layout::kVectorInt8, "INT8", 'b', "int8", 1};
constexpr Dtype kFloat32{layout::kVectorFloat32, "FLOAT32", 'f', "float32", 4};
constexpr Dtype kPackedBit{layout::kVectorPackedBit, "PACKED_BIT", 'B', "uint8", 1};

[[nodiscard]] const Dtype* find_dtype(long code) noexcept {
    switch (code) {
    case layout::kVectorInt8:
        return &kInt8;
    case layout::kVectorFloat32:
        return &kFloat32;
    case layout::kVectorPackedBit:
        return &kPackedBit;
    default:
        return nullptr;
    }
}

// Why a rule is broken, written without the interpreter (the Arrow writer checks vectors with
// the interpreter lock released); raise() makes it the ValueError.
struct Why {
    char text[160];

    [[gnu::format(printf, 2, 3)]] bool set(const char* format, ...) noexcept {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        return false;
    }

    bool raise() const noexcept {
        PyErr_SetString(PyExc_ValueError, text);
        return false;
    }
};

bool unknown_dtype(long code, Why& why) noexcept {
    return why.set("unknown vector dtype %ld: the dtypes are INT8 (0x03), FLOAT32 (0x27) and "
                   "PACKED_BIT (0x10)",
                   code);
}

void refuse_dtype(long code) noexcept {
    Why why;
    unknown_dtype(code, why);
    why.raise();
}

// The padding rule of the dtype, for vectors made and read alike.
[[nodiscard]] bool padding_fits(const Dtype& dtype, long padding, Why& why) noexcept {
    if (dtype.code == layout::kVectorPackedBit) {
        if (padding < 0 || padding > 7) {
            return why.set("padding must be 0 to 7 for PACKED_BIT vectors, not %ld", padding);
        }
    } else if (padding != 0) {
        return why.set("padding must be 0 for %s vectors, not %ld", dtype.name, padding);
    }
    return true;
}

[[nodiscard]] bool check_padding(const Dtype& dtype, long padding) noexcept {
    Why why;
    return padding_fits(dtype, padding, why) || why.raise();
}

// What a non-zero padding says of the data: there is a last byte, and its ignored bits are 0.
[[nodiscard]] bool padded_data_fits(long padding, const uint8_t* data, Py_ssize_t size,
                                    Why& why) noexcept {
    if (padding == 0) {
        return true;
    }
    if (size == 0) {
        return why.set("a non-zero padding needs at least one byte of data");
    }
    if ((data[size - 1] & ((1u << padding) - 1)) != 0) {
        return why.set("the %ld ignored bits of the last byte of a PACKED_BIT vector must be zero",
                       padding);
    }
    return true;
}

[[nodiscard]] bool check_padded_data(long padding, const uint8_t* data, Py_ssize_t size) noexcept {
    Why why;
    return padded_data_fits(padding, data, size, why) || why.raise();
}

// ---------------------------------------------------------------------------------------------
// Packing

// A new `cls` (bytes or a subclass) of `size` bytes for the caller to fill, or null with an
// exception set. For a subclass this is bytes' own subclass constructor less its copy from a
// temporary: the record comes from tp_alloc, which zero-fills it.
[[nodiscard]] Ref new_bytes_of(PyTypeObject* cls, Py_ssize_t size) noexcept {
    if (cls == &PyBytes_Type) {
        return Ref::steal(PyBytes_FromStringAndSize(nullptr, size));
    }
    Ref object = Ref::steal(cls->tp_alloc(cls, size));
    if (!object) {
        return object;
    }
    auto* record = reinterpret_cast<PyBytesObject*>(object.get());
    record->ob_sval[size] = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // Zero would read as an already computed hash.
    record->ob_shash = -1;
#pragma GCC diagnostic pop
    return object;
}

// Halfway between the largest binary32 and 2**128: finite doubles from here up round to
// infinity, which struct's 'f' format refuses as an overflow.
constexpr double kFloat32Overflow = 0x1.ffffffp+127;

[[nodiscard]] bool store_float32(double value, Py_ssize_t index, uint8_t* out) noexcept {
    if (std::fabs(value) >= kFloat32Overflow && std::isfinite(value)) {
        PyErr_Format(PyExc_OverflowError, "float too large to pack as FLOAT32 (item %zd)", index);
        return false;
    }
    // In range (or infinite or NaN), so the conversion is defined: round to nearest even.
    bytes::store_le(out, std::bit_cast<uint32_t>(static_cast<float>(value)));
    return true;
}

[[nodiscard]] bool store_integer(long value, PyObject* shown, const Dtype& dtype, Py_ssize_t index,
                                 uint8_t* out) noexcept {
    const long low = dtype.code == layout::kVectorInt8 ? -128 : 0;
    const long high = dtype.code == layout::kVectorInt8 ? 127 : 255;
    if (value < low || value > high) {
        if (shown != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "%s vector items must lie in %ld..%ld, not %R (item %zd)", dtype.name, low,
                         high, shown, index);
        } else {
            PyErr_Format(PyExc_ValueError,
                         "%s vector items must lie in %ld..%ld, not %ld (item %zd)", dtype.name,
                         low, high, value, index);
        }
        return false;
    }
    *out = static_cast<uint8_t>(value);
    return true;
}

enum class Step { done, failed, other };

// The items whose conversion runs no user code: exact floats for FLOAT32, exact compact ints
// for the byte dtypes.
[[nodiscard]] Step pack_fast(PyObject* item, const Dtype& dtype, Py_ssize_t index,
                             uint8_t* out) noexcept {
    if (dtype.code == layout::kVectorFloat32) {
        if (!PyFloat_CheckExact(item)) {
            return Step::other;
        }
        return store_float32(PyFloat_AS_DOUBLE(item), index, out) ? Step::done : Step::failed;
    }
    if (!PyLong_CheckExact(item) ||
        !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(item))) {
        return Step::other;
    }
    const Py_ssize_t value = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(item));
    return store_integer(static_cast<long>(value), nullptr, dtype, index, out) ? Step::done
                                                                               : Step::failed;
}

// Any other item, as struct converts it: __float__ or __index__ for FLOAT32, __index__ only for
// the byte dtypes, so that floats are refused there.
[[nodiscard]] bool pack_other(PyObject* item, const Dtype& dtype, Py_ssize_t index,
                              uint8_t* out) noexcept {
    PyNumberMethods* number = Py_TYPE(item)->tp_as_number;
    if (dtype.code == layout::kVectorFloat32) {
        if (number == nullptr || (number->nb_float == nullptr && number->nb_index == nullptr)) {
            PyErr_Format(PyExc_TypeError,
                         "FLOAT32 vector items must be real numbers, not %.200s (item %zd)",
                         Py_TYPE(item)->tp_name, index);
            return false;
        }
        const double value =
            PyLong_CheckExact(item) ? PyLong_AsDouble(item) : PyFloat_AsDouble(item);
        if (value == -1.0 && PyErr_Occurred()) {
            return false;
        }
        return store_float32(value, index, out);
    }
    if (!PyIndex_Check(item)) {
        PyErr_Format(PyExc_TypeError, "%s vector items must be integers, not %.200s (item %zd)",
                     dtype.name, Py_TYPE(item)->tp_name, index);
        return false;
    }
    Ref whole = Ref::steal(PyNumber_Index(item));
    if (!whole) {
        return false;
    }
    int overflow = 0;
    const long value = PyLong_AsLongAndOverflow(whole.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) {
        return false;
    }
    // An exact int (PyNumber_Index makes one), so its repr runs no user code.
    return store_integer(overflow != 0 ? LONG_MAX : value, whole.get(), dtype, index, out);
}

// Packs `count` items of `sequence` (a list or tuple) into `out`. A conversion that runs user
// code may change a list under the loop: the item is held while it is converted, and the list's
// size is checked and its items read afresh after each such conversion.
[[nodiscard]] bool pack_sequence(PyObject* sequence, Py_ssize_t count, const Dtype& dtype,
                                 uint8_t* out) noexcept {
    PyObject* const* items = PySequence_Fast_ITEMS(sequence);
    for (Py_ssize_t i = 0; i < count; ++i, out += dtype.item_size) {
        PyObject* item = items[i];
        const Step step = pack_fast(item, dtype, i, out);
        if (step == Step::done) {
            continue;
        }
        if (step == Step::failed) {
            return false;
        }
        Ref held = Ref::borrow(item);
        const bool packed = pack_other(item, dtype, i, out);
        // The last reference may be this one (the conversion took the item out of the list),
        // and its finalizer may change the list too: let it go before the list is looked at.
        held.reset();
        if (!packed) {
            return false;
        }
        if (PySequence_Fast_GET_SIZE(sequence) != count) {
            PyErr_SetString(PyExc_RuntimeError, "the vector changed size while it was packed");
            return false;
        }
        items = PySequence_Fast_ITEMS(sequence);
    }
    return true;
}

[[nodiscard]] Ref pack_items(PyObject* vector, const Dtype& dtype, long padding,
                             PyTypeObject* cls) noexcept {
    Ref sequence;
    if (PyList_CheckExact(vector) || PyTuple_CheckExact(vector)) {
        sequence = Ref::borrow(vector);
    } else {
        Ref iterator = Ref::steal(PyObject_GetIter(vector));
        if (!iterator) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError,
                             "a vector must be a sequence of numbers, a BinaryVector or a buffer, "
                             "not %.200s",
                             Py_TYPE(vector)->tp_name);
            }
            return {};
        }
        sequence = Ref::steal(PySequence_List(iterator.get()));
        if (!sequence) {
            return {};
        }
    }
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    if (count > (PY_SSIZE_T_MAX - layout::kVectorHeaderSize) / dtype.item_size) {
        PyErr_NoMemory();
        return {};
    }
    Ref result = new_bytes_of(cls, layout::kVectorHeaderSize + count * dtype.item_size);
    if (!result) {
        return result;
    }
    auto* payload = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result.get()));
    payload[0] = dtype.code;
    payload[1] = static_cast<uint8_t>(padding);
    if (!pack_sequence(sequence.get(), count, dtype, payload + layout::kVectorHeaderSize)) {
        return {};
    }
    return result;
}

// A buffer view released when it goes out of scope.
struct HeldView {
    Py_buffer view{};
    bool held = false;
    HeldView() noexcept = default;
    HeldView(const HeldView&) = delete;
    HeldView& operator=(const HeldView&) = delete;
    ~HeldView() {
        if (held) {
            PyBuffer_Release(&view);
        }
    }
};

enum class Order { mismatch, native, little, big };

// The byte order a buffer format gives to items of `letter`, or mismatch for other items.
[[nodiscard]] Order item_order(const char* format, char letter) noexcept {
    if (format == nullptr) {
        format = "B"; // what a null format means
    }
    Order order = Order::native;
    switch (*format) {
    case '<':
        order = Order::little;
        ++format;
        break;
    case '>':
    case '!':
        order = Order::big;
        ++format;
        break;
    case '@':
    case '=':
        ++format;
        break;
    default:
        break;
    }
    return format[0] == letter && format[1] == '\0' ? order : Order::mismatch;
}

[[nodiscard]] Ref pack_buffer(PyObject* vector, const Dtype& dtype, long padding,
                              PyTypeObject* cls) noexcept {
    HeldView held;
    if (PyObject_GetBuffer(vector, &held.view, PyBUF_RECORDS_RO) != 0) {
        return {};
    }
    held.held = true;
    const Py_buffer& view = held.view;
    const Order order = item_order(view.format, dtype.format);
    if (order == Order::mismatch || view.itemsize != dtype.item_size) {
        PyErr_Format(
            PyExc_TypeError, "a %s vector needs a buffer of '%c' items (%s), not of format '%s'",
            dtype.name, dtype.format, dtype.c_type, view.format != nullptr ? view.format : "B");
        return {};
    }
    if (view.ndim != 1) {
        PyErr_Format(PyExc_ValueError,
                     "a vector buffer must be one-dimensional, not %d-dimensional", view.ndim);
        return {};
    }
    if (view.len > PY_SSIZE_T_MAX - layout::kVectorHeaderSize) {
        PyErr_NoMemory();
        return {};
    }
    Ref result = new_bytes_of(cls, layout::kVectorHeaderSize + view.len);
    if (!result) {
        return result;
    }
    auto* payload = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(result.get()));
    payload[0] = dtype.code;
    payload[1] = static_cast<uint8_t>(padding);
    uint8_t* items = payload + layout::kVectorHeaderSize;
    // A plain copy when the buffer is contiguous, element by element along the strides if not
    // (3.10's function takes the view as non-const; it only reads it).
    if (PyBuffer_ToContiguous(items, const_cast<Py_buffer*>(&view), view.len, 'C') != 0) {
        return {};
    }
    const bool big =
        order == Order::big || (order == Order::native && std::endian::native == std::endian::big);
    if (dtype.item_size == 4 && big) {
        for (Py_ssize_t at = 0; at < view.len; at += 4) {
            bytes::store_le(items + at, __builtin_bswap32(bytes::load_le<uint32_t>(items + at)));
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Unpacking

struct Payload {
    const Dtype* dtype;
    long padding;
    const uint8_t* items;
    Py_ssize_t size; // bytes after the header
};

// Checks every rule of a stored payload; false with the broken one in `why`.
[[nodiscard]] bool check_payload(const uint8_t* data, Py_ssize_t size, Payload* out,
                                 Why& why) noexcept {
    if (size < layout::kVectorHeaderSize) {
        return why.set("a vector payload needs at least 2 bytes (dtype and padding), not %zd",
                       size);
    }
    out->dtype = find_dtype(data[0]);
    if (out->dtype == nullptr) {
        return unknown_dtype(data[0], why);
    }
    out->padding = data[1];
    out->items = data + layout::kVectorHeaderSize;
    out->size = size - layout::kVectorHeaderSize;
    if (!padding_fits(*out->dtype, out->padding, why)) {
        return false;
    }
    if (out->size % out->dtype->item_size != 0) {
        return why.set("a FLOAT32 vector payload must be a whole number of 4-byte elements, not "
                       "%zd bytes",
                       out->size);
    }
    return padded_data_fits(out->padding, out->items, out->size, why);
}

// Checks every rule of a stored payload; false with a ValueError set when one is broken.
[[nodiscard]] bool read_payload(const uint8_t* data, Py_ssize_t size, Payload* out) noexcept {
    Why why;
    return check_payload(data, size, out, why) || why.raise();
}

[[nodiscard]] PyObject* new_item(const Dtype& dtype, const uint8_t* at) noexcept {
    switch (dtype.code) {
    case layout::kVectorFloat32:
        return PyFloat_FromDouble(std::bit_cast<float>(bytes::load_le<uint32_t>(at)));
    case layout::kVectorInt8:
        return PyLong_FromLong(static_cast<int8_t>(*at));
    default:
        return PyLong_FromLong(*at);
    }
}

// The payload's items as a list, or null with an exception set.
[[nodiscard]] Ref unpack_items(const Payload& payload) noexcept {
    const Dtype& dtype = *payload.dtype;
    const Py_ssize_t count = payload.size / dtype.item_size;
    Ref list = Ref::steal(PyList_New(count));
    if (!list) {
        return list;
    }
    const uint8_t* at = payload.items;
    for (Py_ssize_t i = 0; i < count; ++i, at += dtype.item_size) {
        PyObject* item = new_item(dtype, at);
        if (item == nullptr) {
            return {};
        }
        PyList_SET_ITEM(list.get(), i, item);
    }
    return list;
}

[[nodiscard]] PyObject* header_tuple(const Payload& payload, Ref items) noexcept {
    Ref dtype = Ref::steal(PyLong_FromLong(payload.dtype->code));
    Ref padding = Ref::steal(PyLong_FromLong(payload.padding));
    if (!dtype || !padding) {
        return nullptr;
    }
    if (!items) {
        return PyTuple_Pack(2, dtype.get(), padding.get());
    }
    return PyTuple_Pack(3, dtype.get(), padding.get(), items.get());
}

} // namespace

bool vector_payload_valid(const uint8_t* data, Py_ssize_t size, uint8_t* dtype, char* why,
                          size_t why_size) noexcept {
    Why reason;
    Payload payload;
    if (!check_payload(data, size, &payload, reason)) {
        std::snprintf(why, why_size, "%s", reason.text);
        return false;
    }
    *dtype = payload.dtype->code;
    return true;
}

PyObject* _quern_vector_pack(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    if (nargs != 4) {
        PyErr_Format(PyExc_TypeError,
                     "_vector_pack takes 4 arguments (vector, dtype, padding, cls), not %zd",
                     nargs);
        return nullptr;
    }
    PyObject* vector = args[0];
    if (!PyLong_Check(args[1])) {
        PyErr_Format(PyExc_TypeError, "dtype must be a BinaryVectorDtype, not %.200s",
                     Py_TYPE(args[1])->tp_name);
        return nullptr;
    }
    int overflow = 0;
    const long code = PyLong_AsLongAndOverflow(args[1], &overflow);
    if (code == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    const Dtype* dtype = overflow != 0 ? nullptr : find_dtype(code);
    if (dtype == nullptr) {
        refuse_dtype(overflow != 0 ? LONG_MAX : code);
        return nullptr;
    }
    if (!PyLong_Check(args[2]) || PyBool_Check(args[2])) {
        PyErr_Format(PyExc_TypeError, "padding must be an int, not %.200s",
                     Py_TYPE(args[2])->tp_name);
        return nullptr;
    }
    const long padding = PyLong_AsLongAndOverflow(args[2], &overflow);
    if (padding == -1 && PyErr_Occurred()) {
        return nullptr;
    }
    if (!check_padding(*dtype, overflow != 0 ? LONG_MAX : padding)) {
        return nullptr;
    }
    if (!PyType_Check(args[3]) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(args[3]), &PyBytes_Type)) {
        PyErr_SetString(PyExc_TypeError, "cls must be bytes or a subclass of it");
        return nullptr;
    }
    auto* cls = reinterpret_cast<PyTypeObject*>(args[3]);
    Ref result = PyObject_CheckBuffer(vector) ? pack_buffer(vector, *dtype, padding, cls)
                                              : pack_items(vector, *dtype, padding, cls);
    if (!result) {
        return nullptr;
    }
    const auto* payload = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(result.get()));
    if (!check_padded_data(padding, payload + layout::kVectorHeaderSize,
                           PyBytes_GET_SIZE(result.get()) - layout::kVectorHeaderSize)) {
        return nullptr;
    }
    return result.release();
}

PyObject* _quern_vector_unpack(PyObject*, PyObject* data) noexcept {
    BufferView view;
    Payload payload;
    if (!view.acquire(data) || !read_payload(view.data(), view.size(), &payload)) {
        return nullptr;
    }
    Ref items = unpack_items(payload);
    if (!items) {
        return nullptr;
    }
    return header_tuple(payload, std::move(items));
}

PyObject* _quern_vector_header(PyObject*, PyObject* data) noexcept {
    BufferView view;
    Payload payload;
    if (!view.acquire(data) || !read_payload(view.data(), view.size(), &payload)) {
        return nullptr;
    }
    return header_tuple(payload, Ref());
}

} // namespace quern
