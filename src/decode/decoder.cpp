// BSON to Python objects: entry points, the document walk and the element value decoder.
//
// Every length read from the input is checked against the bytes that remain before the
// enclosing terminator before anything it covers is read, and the sums are formed in 64 bits so
// that no length field, however large, can wrap a check into passing. Offsets are unsigned
// 32-bit, relative to the start of the document (or of the caller's bytes for the single-element
// entry point).
#include "decode/decoder.h"

#include "base/input_view.h"

#include "base/bson_layout.h"
#include "base/bytes.h"
#include "options/codec_options.h"
#include "datetime/datetime_conv.h"
#include "cpython/dict_storage.h"
#include "cpython/objects.h"
#include "module/calls.h"
#include "module/module_state.h"
#include "base/pyref.h"
#include "base/recursion.h"
#include "decode/utf8.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace quern {
namespace {

using namespace layout;

constexpr uint32_t kLengthSize = 4;                     // an int32 length field
constexpr uint32_t kBinaryHeaderSize = kLengthSize + 1; // length and subtype
constexpr uint32_t kDBPointerFixedSize = kLengthSize + kObjectIdSize;
constexpr uint32_t kTimestampSize = 8;
constexpr uint32_t kNumberSize = 8; // double, int64, datetime

inline const char* chars(const uint8_t* p) noexcept {
    return reinterpret_cast<const char*>(p);
}

using cpython::ascii_to_str;
using cpython::int_from_int32;
using cpython::list_owning;

// The cache of decoded field names: a list of kNameCacheSlots str objects that the module
// state keeps from one call to the next. Records repeat their names, within a stream and across
// calls, and a cached str also brings its hash into the dict insert. Only ASCII names are kept,
// and a hit compares the bytes with the cached str's own characters, so the cache can never
// hand back a name other than the one in the input. No user code runs while a slot is read or
// replaced (a str's release runs none), so re-entrant calls cannot see a slot half-changed.
// The slots are enough for the thousands of distinct names of a wide document to stay; longer
// names are made afresh, so that what the cache keeps alive stays small.
constexpr unsigned kNameCacheBits = 12;
constexpr Py_ssize_t kNameCacheSlots = Py_ssize_t{1} << kNameCacheBits;
constexpr size_t kMaxCachedName = 64;
// The slots form sets of four, the name used last first. A wide document walks its names in
// the same order at every call, and with two ways a set that three of them share would miss on
// all three each time; four ways keep all but a few of a thousand names.
constexpr size_t kNameCacheWays = 4;

class NameCache {
  public:
    // The state's list; anything but the list made at start-up disables the cache.
    explicit NameCache(PyObject* list) noexcept
        : list_(list != nullptr && PyList_CheckExact(list) ? reinterpret_cast<PyListObject*>(list)
                                                           : nullptr) {}

    // New reference to the str of the n ASCII bytes at p, or null with an exception set.
    [[gnu::always_inline]] PyObject* get(const uint8_t* p, size_t n) const noexcept {
        // The list is only ever the state's own, but its size is checked on each use so that
        // nothing reached through the collector's referents can make a slot point astray.
        if (n > kMaxCachedName || list_ == nullptr || Py_SIZE(list_) != kNameCacheSlots) {
            return ascii_to_str(p, n);
        }
        const Ends ends = ends_of(p, n);
        PyObject** set = list_->ob_item + (slot_of(ends, n) & ~(kNameCacheWays - 1));
        if (holds(set[0], ends, p, n)) {
            return Py_NewRef(set[0]);
        }
        return get_behind(set, ends, p, n);
    }

  private:
    // The first and last (up to) eight bytes of a name, read without going outside it. For a
    // name of up to 16 bytes they cover every byte, so comparing them compares the names.
    struct Ends {
        uint64_t head;
        uint64_t tail;
    };

    static Ends ends_of(const uint8_t* p, size_t n) noexcept {
        Ends ends{0, 0};
        if (n >= 8) {
            ends.head = bytes::load<uint64_t>(p);
            ends.tail = bytes::load<uint64_t>(p + n - 8);
        } else if (n >= 4) {
            ends.head = bytes::load<uint32_t>(p);
            ends.tail = bytes::load<uint32_t>(p + n - 4);
        } else if (n > 0) {
            ends.head = p[0] | (uint64_t{p[n / 2]} << 8) | (uint64_t{p[n - 1]} << 16);
        }
        return ends;
    }

    static bool holds(PyObject* cached, const Ends& ends, const uint8_t* p, size_t n) noexcept {
        if (!PyUnicode_CheckExact(cached) || !PyUnicode_IS_COMPACT_ASCII(cached) ||
            static_cast<size_t>(PyUnicode_GET_LENGTH(cached)) != n) {
            return false;
        }
        const uint8_t* text = PyUnicode_1BYTE_DATA(cached);
        const Ends cached_ends = ends_of(text, n);
        return cached_ends.head == ends.head && cached_ends.tail == ends.tail &&
               (n <= 16 || std::memcmp(text + 8, p + 8, n - 16) == 0);
    }

    // Mixes the length with both ends: names in one record tend to differ at one end or the
    // other, often only in their last bytes, which are the high half of the tail. The rotation
    // brings that half low, where the multiplication carries it into every bit of the slot.
    static size_t slot_of(const Ends& ends, size_t n) noexcept {
        const uint64_t mixed =
            ((ends.head * 0x9E3779B97F4A7C15ULL) ^ std::rotl(ends.tail + n, 32)) *
            0xC2B2AE3D27D4EB4FULL;
        return static_cast<size_t>(mixed >> (64 - kNameCacheBits));
    }

    // The rest of a lookup whose set does not hold the name in front: the older ways, or a new
    // str.
    [[gnu::noinline]] static PyObject* get_behind(PyObject** set, const Ends& ends,
                                                  const uint8_t* p, size_t n) noexcept {
        for (size_t way = 1; way < kNameCacheWays; ++way) {
            if (holds(set[way], ends, p, n)) {
                PyObject* found = set[way];
                // The name moves to the front; the newer ones shift back by one.
                for (size_t i = way; i > 0; --i) {
                    set[i] = set[i - 1];
                }
                set[0] = found;
                return Py_NewRef(found);
            }
        }
        PyObject* name = ascii_to_str(p, n);
        if (name != nullptr) {
            // The oldest name is released last: its release may run code (the list is
            // reachable through the collector) that empties the list under us.
            PyObject* displaced = set[kNameCacheWays - 1];
            for (size_t i = kNameCacheWays - 1; i > 0; --i) {
                set[i] = set[i - 1];
            }
            set[0] = Py_NewRef(name);
            Py_DECREF(displaced);
        }
        return name;
    }

    PyListObject* list_;
};

// The items of the arrays and the (name, value) pairs of the dicts being decoded, kept in one
// growing vector per call: an array or a dict pushes its items above those of the ones it lies
// in, and is made at their exact count when it ends, so that no list or dict grows item by item.
// The vector owns the references it holds.
class ItemStack {
  public:
    ItemStack() noexcept = default;
    ItemStack(const ItemStack&) = delete;
    ItemStack& operator=(const ItemStack&) = delete;
    ~ItemStack() {
        release_from(0);
        if (items_ != inline_) {
            PyMem_Free(items_);
        }
    }

    [[nodiscard]] size_t size() const noexcept { return size_; }

    // Takes over `item`; false with MemoryError set (the item released) when there is no room.
    [[nodiscard]] bool push(PyObject* item) noexcept {
        if (size_ == capacity_) [[unlikely]] {
            if (!grow()) {
                Py_DECREF(item);
                return false;
            }
        }
        items_[size_++] = item;
        return true;
    }

    // Takes over both; false with MemoryError set (both released) when there is no room.
    [[nodiscard]] bool push_pair(PyObject* name, PyObject* value) noexcept {
        if (capacity_ - size_ < 2) [[unlikely]] {
            if (!grow()) {
                Py_DECREF(name);
                Py_DECREF(value);
                return false;
            }
        }
        items_[size_] = name;
        items_[size_ + 1] = value;
        size_ += 2;
        return true;
    }

    // A list of the items from `base` up, which leave the stack; null with an exception set
    // (the items released).
    PyObject* make_list(size_t base) noexcept {
        const size_t count = size_ - base;
        if (count == 0) {
            return PyList_New(0);
        }
        // The room an empty list grows into, as the list's own resizing allocates it, but not
        // zeroed first: every slot is filled at once.
        auto** room = static_cast<PyObject**>(PyMem_Malloc(count * sizeof(PyObject*)));
        if (room == nullptr) {
            release_from(base);
            return PyErr_NoMemory();
        }
        std::memcpy(room, items_ + base, count * sizeof(PyObject*));
        PyObject* list = list_owning(room, count, count);
        if (list == nullptr) {
            PyMem_Free(room);
            release_from(base);
            return nullptr;
        }
        size_ = base;
        return list;
    }

    // The exact dict of the (name, value) pairs from `base` up, which leave the stack; null with
    // an exception set (the pairs released).
    PyObject* make_dict(size_t base) noexcept {
        assert(base <= size_ && (size_ - base) % 2 == 0);
        const size_t count = (size_ - base) / 2;
        size_ = base;
        return dict_storage::dict_from_pairs(items_ + base, count);
    }

    // Releases the items from `base` up. They leave the stack first: a release can run code.
    void release_from(size_t base) noexcept {
        while (size_ > base) {
            PyObject* item = items_[--size_];
            Py_DECREF(item);
        }
    }

    // Room for `more` items beyond those held, made at once for an array whose size says it
    // will need it; false with MemoryError set.
    [[nodiscard]] bool reserve(size_t more) noexcept {
        return capacity_ - size_ >= more || grow(more);
    }

  private:
    static constexpr size_t kInlineItems = 256;

    // At least doubles the room, and makes it enough for `more` beyond the items held.
    [[gnu::noinline]] bool grow(size_t more = 2) noexcept {
        size_t capacity = capacity_ * 2;
        while (capacity - size_ < more) {
            capacity *= 2;
        }
        const bool on_heap = items_ != inline_;
        auto** items =
            static_cast<PyObject**>(on_heap ? PyMem_Realloc(items_, capacity * sizeof(PyObject*))
                                            : PyMem_Malloc(capacity * sizeof(PyObject*)));
        if (items == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        if (!on_heap) {
            std::memcpy(items, items_, size_ * sizeof(PyObject*));
        }
        items_ = items;
        capacity_ = capacity;
        return true;
    }

    PyObject* inline_[kInlineItems];
    PyObject** items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = kInlineItems;
};

// Releases the items (or pairs) an array (or dict) left on the stack when it fails, on every
// path out.
class ItemsFrom {
  public:
    ItemsFrom(ItemStack& items, size_t base) noexcept : items_(items), base_(base) {}
    ItemsFrom(const ItemsFrom&) = delete;
    ItemsFrom& operator=(const ItemsFrom&) = delete;
    ~ItemsFrom() { items_.release_from(base_); }

  private:
    ItemStack& items_;
    size_t base_;
};

// The items of one large array, kept in the room its list will own: the list takes the room
// over when the array ends, so that its items are neither moved nor copied on the way. Owns the
// references it holds until then.
class ListRoom {
  public:
    ListRoom() noexcept = default;
    ListRoom(const ListRoom&) = delete;
    ListRoom& operator=(const ListRoom&) = delete;
    ~ListRoom() {
        // The items leave the room first: a release can run code.
        while (size_ > 0) {
            PyObject* item = items_[--size_];
            Py_DECREF(item);
        }
        PyMem_Free(items_);
    }

    // Room for `count` items; false with MemoryError set.
    [[nodiscard]] bool reserve(size_t count) noexcept {
        return count <= capacity_ || resize(count);
    }

    // Takes over `item`; false with MemoryError set (the item released) when there is no room.
    [[nodiscard]] bool push(PyObject* item) noexcept {
        if (size_ == capacity_) [[unlikely]] {
            if (!resize(capacity_ != 0 ? capacity_ * 2 : 8)) {
                Py_DECREF(item);
                return false;
            }
        }
        items_[size_++] = item;
        return true;
    }

    // The list of the items, which takes the room over; null with an exception set (the items
    // released).
    PyObject* make_list() noexcept {
        if (size_ == 0) {
            return PyList_New(0);
        }
        // Room well beyond the items (the count was a guess from the first item) is given back;
        // when it cannot be, the larger room serves as well.
        if (capacity_ - size_ > size_ / 8 && !resize(size_)) {
            PyErr_Clear();
        }
        PyObject* list = list_owning(items_, size_, capacity_);
        if (list == nullptr) {
            return nullptr;
        }
        items_ = nullptr;
        size_ = 0;
        capacity_ = 0;
        return list;
    }

  private:
    [[nodiscard]] bool resize(size_t capacity) noexcept {
        if (capacity > static_cast<size_t>(PY_SSIZE_T_MAX) / sizeof(PyObject*)) {
            PyErr_NoMemory();
            return false;
        }
        auto** items = static_cast<PyObject**>(PyMem_Realloc(items_, capacity * sizeof(PyObject*)));
        if (items == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        items_ = items;
        capacity_ = capacity;
        return true;
    }

    PyObject** items_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// What every level of one decoding call shares, passed by reference so that each nesting level
// costs only a few words of stack.
struct Decoder {
    PyObject* self;
    module_state* state;
    const codec_options_t* options;
    NameCache names;
    ItemStack* items;     // the items of the arrays being decoded
    RecursionGuard guard; // the calling thread's nesting guard
    bool plain_dict;      // documents are exact dicts, built without Python-level calls
    bool no_decoders;     // no custom type decoders: read once, they cannot change in a call
};

inline PyObject* elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                                  bool* any_dollar = nullptr) noexcept;

// Text with bytes above 0x7F: made directly when it is valid UTF-8, so that only invalid text
// meets the interpreter's decoder and the call's error handler.
[[gnu::noinline]] PyObject* decode_non_ascii(const Decoder& d, const uint8_t* p,
                                             size_t n) noexcept {
    PyObject* text = utf8::to_str(p, n);
    if (text != nullptr || PyErr_Occurred()) {
        return text;
    }
    return PyUnicode_DecodeUTF8(chars(p), static_cast<Py_ssize_t>(n),
                                d.options->unicode_decode_error_handler);
}

// UTF-8 text under the call's error handler; ASCII takes the direct path.
PyObject* decode_utf8(const Decoder& d, const uint8_t* p, size_t n) noexcept {
    if (bytes::is_ascii(p, n)) {
        return ascii_to_str(p, n);
    }
    return decode_non_ascii(d, p, n);
}

// Turns the pending exception, if it is an Exception, into an InvalidBSON with the same message
// (keeping its traceback). With `keep_invalid_bson`, an InvalidBSON (or subclass) stays as it
// is. Anything else (KeyboardInterrupt, SystemExit), or a failure to build the replacement's
// text, leaves the original exception in place.
void reraise_as_invalid_bson(bool keep_invalid_bson) noexcept {
    PyObject* raised = PyErr_GetRaisedException();
    if (raised == nullptr) {
        return;
    }
    Ref original = Ref::steal(raised);
    if (!PyErr_GivenExceptionMatches(raised, PyExc_Exception)) {
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (!invalid_bson ||
        (keep_invalid_bson && PyErr_GivenExceptionMatches(raised, invalid_bson.get()))) {
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref text = Ref::steal(PyObject_Str(raised));
    if (!text) {
        PyErr_Clear();
        PyErr_SetRaisedException(original.release());
        return;
    }
    Ref replacement = Ref::steal(PyObject_CallOneArg(invalid_bson.get(), text.get()));
    if (!replacement) {
        return; // the failure to build it stands
    }
    Ref traceback = Ref::steal(PyException_GetTraceback(raised));
    if (traceback) {
        PyException_SetTraceback(replacement.get(), traceback.get());
    }
    PyErr_SetRaisedException(replacement.release());
}

// The failure path of a value: "invalid length or type code" when no exception is set,
// otherwise the pending exception as InvalidBSON.
[[gnu::cold]] PyObject* fail_value() noexcept {
    if (!PyErr_Occurred()) {
        raise_error("InvalidBSON", "invalid length or type code");
        return nullptr;
    }
    reraise_as_invalid_bson(true);
    return nullptr;
}

// Checks the frame of an embedded document or array at p, with max bytes remaining; its size S,
// or 0 when the frame is invalid.
inline uint32_t document_frame(const uint8_t* p, uint32_t max) noexcept {
    if (max < kLengthSize) {
        return 0;
    }
    const uint32_t size = bytes::load_le<uint32_t>(p);
    if (size < kMinDocumentSize || size > max || p[size - 1] != 0) {
        return 0;
    }
    return size;
}

// The string rules: the length L of the string at p (counting its 0x00), or 0 when invalid.
inline uint32_t string_frame(const uint8_t* p, uint32_t max) noexcept {
    if (max < kLengthSize) {
        return 0;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (length < 1 || uint64_t{length} + kLengthSize > max || p[kLengthSize + length - 1] != 0) {
        return 0;
    }
    return length;
}

PyObject* call_with_bytes(PyObject* callable, const uint8_t* p, size_t n) noexcept {
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(chars(p), static_cast<Py_ssize_t>(n)));
    if (!bytes) {
        return nullptr;
    }
    return PyObject_CallOneArg(callable, bytes.get());
}

PyObject* call2(PyObject* callable, PyObject* first, PyObject* second) noexcept {
    PyObject* args[] = {first, second};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

[[gnu::cold]] PyObject* invalid_boolean(uint8_t byte) noexcept {
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (invalid_bson) {
        PyErr_Format(invalid_bson.get(), "invalid boolean value: %x", static_cast<unsigned>(byte));
    }
    return nullptr;
}

// Hands the value to the decoder registered for its exact type, if any; takes over `value`.
// A decoder's failure is returned as it is.
PyObject* apply_type_decoder(const Decoder& d, PyObject* value) noexcept {
    PyObject* decoder = nullptr;
    const int found = PyDict_GetItemRef(d.options->type_registry.decoder_map,
                                        reinterpret_cast<PyObject*>(Py_TYPE(value)), &decoder);
    if (found <= 0) {
        // A key whose comparison raises is simply not a match; an interrupt still stops.
        if (found < 0 && !clear_if_exception()) {
            Py_DECREF(value);
            return nullptr;
        }
        return value;
    }
    Ref held_decoder = Ref::steal(decoder);
    Ref held_value = Ref::steal(value);
    return PyObject_CallOneArg(decoder, value);
}

[[gnu::noinline]] PyObject* get_other_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint8_t type,
                                            uint32_t max) noexcept;
[[gnu::noinline]] PyObject* get_document_value(const Decoder& d, const uint8_t* buffer,
                                               uint32_t* position, uint32_t max) noexcept;
[[gnu::noinline]] PyObject* get_array_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint32_t max,
                                            bool raw_array) noexcept;

// A value that failed to build (null) takes the failure path; every other value goes to the
// custom decoder of its type, if there is one.
inline PyObject* finish_value(const Decoder& d, PyObject* value) noexcept {
    if (value == nullptr) {
        return fail_value();
    }
    if (d.no_decoders) {
        return value;
    }
    return apply_type_decoder(d, value);
}

// The value of one element, with max bytes remaining before the enclosing terminator. The
// commonest scalar types are built here, inline in the document walk and the array loop; every
// other type goes out of line.
[[gnu::always_inline]] inline PyObject* get_value(const Decoder& d, PyObject* name,
                                                  const uint8_t* buffer, uint32_t* position,
                                                  uint8_t type, uint32_t max,
                                                  bool raw_array) noexcept {
    const uint8_t* p = buffer + *position;
    PyObject* value = nullptr;
    switch (type) {
    case kInt32:
        if (max < kLengthSize) {
            return fail_value();
        }
        value = int_from_int32(static_cast<int32_t>(bytes::load_le<uint32_t>(p)));
        *position += kLengthSize;
        break;
    case kDouble:
        if (max < kNumberSize) {
            return fail_value();
        }
        value = PyFloat_FromDouble(std::bit_cast<double>(bytes::load_le<uint64_t>(p)));
        *position += kNumberSize;
        break;
    case kString:
    case kSymbol: {
        const uint32_t length = string_frame(p, max);
        if (length == 0) {
            return fail_value();
        }
        value = decode_utf8(d, p + kLengthSize, length - 1);
        *position += kLengthSize + length;
        break;
    }
    case kBoolean:
        if (max < 1) {
            return fail_value();
        }
        if (p[0] > 1) {
            invalid_boolean(p[0]);
            return fail_value();
        }
        value = Py_NewRef(p[0] != 0 ? Py_True : Py_False);
        *position += 1;
        break;
    case kNull:
    case kUndefined:
        value = Py_NewRef(Py_None);
        break;
    case kDocument:
        return get_document_value(d, buffer, position, max);
    case kArray:
        return get_array_value(d, name, buffer, position, max, raw_array);
    default:
        return get_other_value(d, name, buffer, position, type, max);
    }
    return finish_value(d, value);
}

// Membership that counts an error as absence; an interrupt is left pending (the caller tests).
bool has_key(PyObject* document, PyObject* key) noexcept {
    const int found = PyDict_CheckExact(document) ? PyDict_Contains(document, key)
                                                  : PySequence_Contains(document, key);
    if (found < 0) {
        (void)clear_if_exception();
        return false;
    }
    return found == 1;
}

// A document holding a str "$ref" and an "$id" (and a str or no "$db") becomes a DBRef of the
// rest; any other document comes back as it is. Takes over the reference to `document`.
PyObject* _dbref_hook(const Decoder& d, PyObject* document) noexcept {
    Ref doc = Ref::steal(document);
    module_state* state = d.state;
    if (PyDict_CheckExact(document) && PyDict_GET_SIZE(document) < 2) {
        return doc.release(); // cannot hold both keys
    }
    if (!has_key(document, state->_dollar_ref_str) || !has_key(document, state->_dollar_id_str)) {
        return PyErr_Occurred() ? nullptr : doc.release();
    }
    Ref ref = Ref::steal(PyObject_GetItem(document, state->_dollar_ref_str));
    if (!ref) {
        return nullptr;
    }
    Ref id = Ref::steal(PyObject_GetItem(document, state->_dollar_id_str));
    if (!id) {
        return nullptr;
    }
    const bool has_db = has_key(document, state->_dollar_db_str);
    if (!has_db && PyErr_Occurred()) {
        return nullptr;
    }
    Ref database = has_db ? Ref::steal(PyObject_GetItem(document, state->_dollar_db_str))
                          : Ref::borrow(Py_None);
    if (!database) {
        return nullptr;
    }
    if (!PyUnicode_Check(ref.get()) ||
        (database.get() != Py_None && !PyUnicode_Check(database.get()))) {
        return doc.release();
    }
    if (PyObject_DelItem(document, state->_dollar_ref_str) < 0 ||
        PyObject_DelItem(document, state->_dollar_id_str) < 0 ||
        (has_db && PyObject_DelItem(document, state->_dollar_db_str) < 0)) {
        return nullptr;
    }
    PyObject* args[] = {ref.get(), id.get(), database.get(), document};
    return PyObject_Vectorcall(state->DBRef, args, 4, nullptr);
}

inline PyObject* decode_document(const Decoder& d, const uint8_t* buffer, uint32_t* position,
                                 uint32_t max) noexcept {
    const uint32_t size = document_frame(buffer + *position, max);
    if (size == 0) {
        return nullptr;
    }
    bool any_dollar = true;
    PyObject* document = elements_to_dict(d, buffer + *position, size, &any_dollar);
    if (document == nullptr) {
        return nullptr;
    }
    *position += size;
    // A dict the walk built holds "$ref" only if some name begins with "$".
    if (d.options->is_raw_bson || (d.plain_dict && !any_dollar)) {
        return document;
    }
    return _dbref_hook(d, document);
}

// How many items an array of numbers holds at most, from the `avail` bytes of its items at p:
// as many as items of its first one's size fit, counted as at least 8 bytes each so that the
// room made for them never outgrows the bytes it stands for; 0 when the first is no number.
// Made at once, the room spares the item stack its moves each time it doubles.
inline size_t numbers_expected(const uint8_t* p, uint32_t avail) noexcept {
    constexpr size_t kSmallestGuess = 8;
    size_t payload = 0;
    if (avail < 2) {
        return 0;
    }
    switch (p[0]) {
    case kInt32:
        payload = kLengthSize;
        break;
    case kDouble:
    case kInt64:
    case kDatetime:
        payload = kNumberSize;
        break;
    default:
        return 0;
    }
    const size_t key_length = bytes::nul_offset(p + 1, avail - 1);
    if (key_length == SIZE_MAX) {
        return 0;
    }
    const size_t first = 2 + key_length + payload;
    return avail / (first > kSmallestGuess ? first : kSmallestGuess);
}

// The items of an array, from `at` up to its terminator at `end`, each given to `items`; false
// (with or without an exception set) when one fails or the items do not end at the terminator.
template <typename Items>
[[gnu::always_inline]] inline bool array_items(const Decoder& d, PyObject* name,
                                               const uint8_t* buffer, uint32_t at, uint32_t end,
                                               Items& items) noexcept {
    // Items that run no code but the interpreter's allocator (ints, floats, valid text, plain
    // bytes, with no custom decoders) are built right here. Entering and leaving the recursion
    // guard around them, as for every item, has no effect that anything could see while the
    // guard has room, so it is skipped then; every other item takes the guard and the general
    // path. The room cannot change from one item to the next: each item leaves the guard as it
    // found it.
    const bool in_place = d.no_decoders && d.guard.has_budget();
    while (at < end) {
        const uint8_t type = buffer[at++];
        // The index key is skipped unread; its 0x00 must lie before the terminator.
        const size_t key_length = bytes::nul_offset(buffer + at, end - at);
        if (key_length == SIZE_MAX) {
            return false;
        }
        at += static_cast<uint32_t>(key_length) + 1;
        const uint8_t* p = buffer + at;
        const uint32_t remaining = end - at;
        PyObject* item = nullptr;
        uint32_t size = 0; // of the value built in place, 0 when none was
        if (in_place) {
            if (type == kInt32) {
                if (remaining >= kLengthSize) {
                    item = int_from_int32(static_cast<int32_t>(bytes::load_le<uint32_t>(p)));
                    size = kLengthSize;
                }
            } else if (type == kDouble) {
                if (remaining >= kNumberSize) {
                    item = PyFloat_FromDouble(std::bit_cast<double>(bytes::load_le<uint64_t>(p)));
                    size = kNumberSize;
                }
            } else if (type == kString) {
                // Text that is not valid UTF-8 may meet an error handler: the general path.
                const uint32_t length = string_frame(p, remaining);
                if (length != 0) {
                    const uint8_t* text = p + kLengthSize;
                    item = bytes::is_ascii(text, length - 1) ? ascii_to_str(text, length - 1)
                                                             : utf8::to_str(text, length - 1);
                    if (item != nullptr || PyErr_Occurred()) {
                        size = kLengthSize + length;
                    }
                }
            } else if (type == kBinary && remaining >= kBinaryHeaderSize &&
                       p[kLengthSize] == kSubtypeGeneric) {
                const uint32_t length = bytes::load_le<uint32_t>(p);
                if (uint64_t{length} + kBinaryHeaderSize <= remaining) {
                    item = PyBytes_FromStringAndSize(chars(p + kBinaryHeaderSize), length);
                    size = kBinaryHeaderSize + length;
                }
            }
        }
        if (size != 0) {
            if (item == nullptr) {
                (void)fail_value();
                return false;
            }
            at += size;
        } else {
            if (!d.guard.enter(" while decoding a list value")) {
                return false;
            }
            item = get_value(d, name, buffer, &at, type, remaining, false);
            d.guard.leave();
            if (item == nullptr) {
                return false;
            }
        }
        if (!items.push(item)) {
            return false;
        }
    }
    return at == end;
}

// Arrays of more items than this, by the guess from their first one, keep their items in a room
// of their own that their list takes over; the others on the shared item stack.
constexpr size_t kOwnRoomItems = 256;

inline PyObject* decode_array(const Decoder& d, PyObject* name, const uint8_t* buffer,
                              uint32_t* position, uint32_t max, bool raw_array) noexcept {
    const uint32_t start = *position;
    const uint32_t size = document_frame(buffer + start, max);
    if (size == 0) {
        return nullptr;
    }
    if (raw_array) {
        *position = start + size;
        return PyBytes_FromStringAndSize(chars(buffer + start), size);
    }
    const uint32_t end = start + size - 1; // the array's terminator
    const uint32_t first = start + kLengthSize;
    const size_t expected = numbers_expected(buffer + first, end - first);
    if (expected > kOwnRoomItems) {
        ListRoom room;
        if (!room.reserve(expected) || !array_items(d, name, buffer, first, end, room)) {
            return nullptr;
        }
        *position = end + 1;
        return room.make_list();
    }
    ItemStack& items = *d.items;
    const size_t base = items.size();
    const ItemsFrom unwind(items, base);
    if (!items.reserve(expected) || !array_items(d, name, buffer, first, end, items)) {
        return nullptr;
    }
    *position = end + 1;
    return items.make_list(base);
}

[[gnu::noinline]] PyObject* decode_binary(const Decoder& d, const uint8_t* p, uint32_t* position,
                                          uint32_t max) noexcept {
    if (max < kBinaryHeaderSize) {
        return nullptr;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (uint64_t{length} + kBinaryHeaderSize > max) {
        return nullptr;
    }
    const uint8_t subtype = p[kLengthSize];
    const uint8_t* data = p + kBinaryHeaderSize;
    uint32_t data_length = length;
    if (subtype == kSubtypeOldBinary) {
        if (length < kLengthSize || bytes::load_le<uint32_t>(data) != length - kLengthSize) {
            return nullptr;
        }
        data += kLengthSize;
        data_length -= kLengthSize;
    }
    if (subtype == kSubtypeGeneric) {
        *position += kBinaryHeaderSize + length;
        return PyBytes_FromStringAndSize(chars(data), data_length);
    }
    const bool is_uuid = subtype == kSubtypeOldUuid || subtype == kSubtypeUuid;
    if (is_uuid && length != kUuidSize) {
        return nullptr;
    }
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(chars(data), data_length));
    if (!bytes) {
        return nullptr;
    }
    Ref subtype_obj = Ref::steal(PyLong_FromLong(subtype));
    if (!subtype_obj) {
        return nullptr;
    }
    Ref binary = Ref::steal(call2(d.state->Binary, bytes.get(), subtype_obj.get()));
    if (!binary) {
        return nullptr;
    }
    *position += kBinaryHeaderSize + length;
    const uint8_t uuid_rep = d.options->uuid_rep;
    if (!is_uuid || uuid_rep == kUuidUnspecified ||
        (subtype == kSubtypeUuid && uuid_rep != kUuidStandard) ||
        (subtype == kSubtypeOldUuid && uuid_rep == kUuidStandard)) {
        return binary.release();
    }
    Ref rep = Ref::steal(PyLong_FromLong(uuid_rep));
    if (!rep) {
        return nullptr;
    }
    return PyObject_CallMethodOneArg(binary.get(), d.state->_as_uuid_str, rep.get());
}

[[gnu::noinline]] PyObject* decode_regex(const Decoder& d, const uint8_t* p, uint32_t* position,
                                         uint32_t max) noexcept {
    const auto* pattern_end = static_cast<const uint8_t*>(std::memchr(p, 0, max));
    if (pattern_end == nullptr) {
        return nullptr;
    }
    const auto pattern_length = static_cast<uint32_t>(pattern_end - p);
    Ref pattern = Ref::steal(decode_utf8(d, p, pattern_length));
    if (!pattern) {
        return nullptr;
    }
    const uint8_t* letters = pattern_end + 1;
    const auto* letters_end =
        static_cast<const uint8_t*>(std::memchr(letters, 0, max - pattern_length - 1));
    if (letters_end == nullptr) {
        return nullptr;
    }
    long flags = 0;
    for (const uint8_t* c = letters; c < letters_end; ++c) {
        for (const RegexOption& option : kRegexOptions) {
            if (*c == static_cast<uint8_t>(option.letter)) {
                flags |= option.flag;
            }
        }
    }
    *position += static_cast<uint32_t>(letters_end - p) + 1;
    Ref flags_obj = Ref::steal(PyLong_FromLong(flags));
    if (!flags_obj) {
        return nullptr;
    }
    return call2(d.state->Regex, pattern.get(), flags_obj.get());
}

[[gnu::noinline]] PyObject* decode_dbpointer(const Decoder& d, const uint8_t* p, uint32_t* position,
                                             uint32_t max) noexcept {
    if (max < kLengthSize) {
        return nullptr;
    }
    const uint32_t length = bytes::load_le<uint32_t>(p);
    if (length < 1 || uint64_t{length} + kDBPointerFixedSize > max ||
        p[kLengthSize + length - 1] != 0) {
        return nullptr;
    }
    Ref collection = Ref::steal(decode_utf8(d, p + kLengthSize, length - 1));
    if (!collection) {
        return nullptr;
    }
    Ref id =
        Ref::steal(call_with_bytes(d.state->ObjectId, p + kLengthSize + length, kObjectIdSize));
    if (!id) {
        return nullptr;
    }
    *position += length + kDBPointerFixedSize;
    return call2(d.state->DBRef, collection.get(), id.get());
}

[[gnu::noinline]] PyObject* decode_code_with_scope(const Decoder& d, const uint8_t* p,
                                                   uint32_t* position, uint32_t max) noexcept {
    if (max < 2 * kLengthSize) {
        return nullptr;
    }
    const uint32_t total = bytes::load_le<uint32_t>(p);
    if (total > max) {
        return nullptr;
    }
    const uint32_t code_length = bytes::load_le<uint32_t>(p + kLengthSize);
    if (code_length < 1 || uint64_t{code_length} + 3 * kLengthSize > max ||
        p[2 * kLengthSize + code_length - 1] != 0) {
        return nullptr;
    }
    Ref code = Ref::steal(decode_utf8(d, p + 2 * kLengthSize, code_length - 1));
    if (!code) {
        return nullptr;
    }
    const uint8_t* scope_start = p + 2 * kLengthSize + code_length;
    const uint32_t scope_length = bytes::load_le<uint32_t>(scope_start);
    if (uint64_t{2 * kLengthSize} + code_length + scope_length != total ||
        scope_length < kMinDocumentSize || scope_start[scope_length - 1] != 0) {
        return nullptr;
    }
    Ref scope = Ref::steal(elements_to_dict(d, scope_start, scope_length));
    if (!scope) {
        return nullptr;
    }
    *position += total;
    return call2(d.state->Code, code.get(), scope.get());
}

[[gnu::cold]] PyObject* unknown_type(PyObject* name, uint8_t type) noexcept {
    Ref invalid_bson = Ref::steal(_error("InvalidBSON"));
    if (!invalid_bson) {
        return nullptr;
    }
    const char byte = static_cast<char>(type);
    Ref byte_obj = Ref::steal(PyBytes_FromStringAndSize(&byte, 1));
    if (!byte_obj) {
        return nullptr;
    }
    Ref byte_repr = Ref::steal(PyObject_Repr(byte_obj.get()));
    if (!byte_repr) {
        return nullptr;
    }
    Ref text = Ref::steal(PyUnicode_FromFormat("Detected unknown BSON type %U", byte_repr.get()));
    if (!text) {
        return nullptr;
    }
    Ref message = Ref::steal(PyUnicode_FromFormat(
        "%U for fieldname '%U'. Are you using the latest driver version?", text.get(), name));
    if (message) {
        PyErr_SetObject(invalid_bson.get(), message.get());
    }
    return nullptr;
}

// `cls(value)` for the Int64 class. While the class keeps the construction it inherits (the
// plain metatype's call, int's __new__, object's __init__), that call makes an instance of the
// value's digits through the class's allocator; this makes the same instance without the
// intermediate int and the call's argument tuple and parsing. A class given its own __new__
// or __init__, or another metatype, is simply called with an int.
PyObject* make_int64(PyObject* cls, long long value) noexcept {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (!PyType_Check(cls) || Py_TYPE(cls) != &PyType_Type || type->tp_new != PyLong_Type.tp_new ||
        type->tp_init != PyBaseObject_Type.tp_init || !PyType_IsSubtype(type, &PyLong_Type)) {
        Ref number = Ref::steal(PyLong_FromLongLong(value));
        if (!number) {
            return nullptr;
        }
        return PyObject_CallOneArg(cls, number.get());
    }
    return dict_storage::int_of_type(type, value);
}

// Builds the value of an element of any type that get_value does not build inline; null (with
// or without an exception) on failure.
PyObject* build_value(const Decoder& d, PyObject* name, const uint8_t* buffer, uint32_t* position,
                      uint8_t type, uint32_t max) noexcept {
    const uint8_t* p = buffer + *position;
    module_state* state = d.state;
    switch (type) {
    case kCode: {
        const uint32_t length = string_frame(p, max);
        if (length == 0) {
            return nullptr;
        }
        *position += kLengthSize + length;
        Ref text = Ref::steal(decode_utf8(d, p + kLengthSize, length - 1));
        if (!text) {
            return nullptr;
        }
        return PyObject_CallOneArg(state->Code, text.get());
    }
    case kBinary:
        return decode_binary(d, p, position, max);
    case kObjectId:
        if (max < kObjectIdSize) {
            return nullptr;
        }
        *position += kObjectIdSize;
        return call_with_bytes(state->ObjectId, p, kObjectIdSize);
    case kDatetime:
        if (max < kNumberSize) {
            return nullptr;
        }
        *position += kNumberSize;
        return decode_datetime(d.self, static_cast<long long>(bytes::load_le<uint64_t>(p)),
                               d.options);
    case kRegex:
        return decode_regex(d, p, position, max);
    case kDBPointer:
        return decode_dbpointer(d, p, position, max);
    case kCodeWithScope:
        return decode_code_with_scope(d, p, position, max);
    case kTimestamp: {
        if (max < kTimestampSize) {
            return nullptr;
        }
        *position += kTimestampSize;
        Ref time = Ref::steal(PyLong_FromUnsignedLong(bytes::load_le<uint32_t>(p + kLengthSize)));
        Ref increment = Ref::steal(PyLong_FromUnsignedLong(bytes::load_le<uint32_t>(p)));
        if (!time || !increment) {
            return nullptr;
        }
        return call2(state->Timestamp, time.get(), increment.get());
    }
    case kInt64: {
        if (max < kNumberSize) {
            return nullptr;
        }
        *position += kNumberSize;
        return make_int64(state->BSONInt64, static_cast<long long>(bytes::load_le<uint64_t>(p)));
    }
    case kDecimal128: {
        if (max < kDecimal128Size) {
            return nullptr;
        }
        *position += kDecimal128Size;
        Ref bid = Ref::steal(PyBytes_FromStringAndSize(chars(p), kDecimal128Size));
        if (!bid) {
            return nullptr;
        }
        return PyObject_CallMethodOneArg(state->Decimal128, state->_from_bid_str, bid.get());
    }
    case kMaxKey:
        return PyObject_CallNoArgs(state->MaxKey);
    case kMinKey:
        return PyObject_CallNoArgs(state->MinKey);
    default:
        return unknown_type(name, type);
    }
}

// The value of an element of the less common types, with the failure path and the custom
// decoders; out of line, so that the walk's inline path stays small.
[[gnu::noinline]] PyObject* get_other_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint8_t type,
                                            uint32_t max) noexcept {
    return finish_value(d, build_value(d, name, buffer, position, type, max));
}

// Embedded documents and arrays, each in a frame of its own: the walk recurses through them.
[[gnu::noinline]] PyObject* get_document_value(const Decoder& d, const uint8_t* buffer,
                                               uint32_t* position, uint32_t max) noexcept {
    return finish_value(d, decode_document(d, buffer, position, max));
}

[[gnu::noinline]] PyObject* get_array_value(const Decoder& d, PyObject* name, const uint8_t* buffer,
                                            uint32_t* position, uint32_t max,
                                            bool raw_array) noexcept {
    return finish_value(d, decode_array(d, name, buffer, position, max, raw_array));
}

// The name of an element: the bytes at p up to their 0x00, which must lie within `avail` bytes.
// Sets *length to the byte count and *dollar when the name begins with "$"; a new reference, or
// null with an exception set.
[[gnu::always_inline]] inline PyObject* decode_name(const Decoder& d, const uint8_t* p,
                                                    uint32_t avail, size_t* length,
                                                    bool* dollar) noexcept {
    uint64_t high = 0;
    const size_t n = bytes::nul_offset(p, avail, &high);
    if (n > static_cast<size_t>(kMaxBsonSize)) { // SIZE_MAX: no 0x00 before the end
        raise_error("InvalidBSON", "field name too large");
        return nullptr;
    }
    *length = n;
    if ((high & bytes::kHighBits) == 0) {
        *dollar = n != 0 && p[0] == '$';
        return d.names.get(p, n);
    }
    PyObject* name = decode_utf8(d, p, n);
    if (name == nullptr) {
        reraise_as_invalid_bson(false);
        return nullptr;
    }
    // A tolerant handler decides what invalid bytes become, so the str itself is asked.
    *dollar = PyUnicode_GET_LENGTH(name) != 0 && PyUnicode_READ_CHAR(name, 0) == '$';
    return name;
}

// The one-element step of the module function: the element whose type byte is at
// string[position], with `max` the offset the element must end by. The position just past it,
// with new references in *name and *value, or -1 with an exception set and nothing stored.
int64_t _element_to_dict(const Decoder& d, const uint8_t* string, uint32_t position, uint32_t max,
                         bool raw_array, PyObject** name_out, PyObject** value_out) noexcept {
    const uint8_t type = string[position++];
    size_t length = 0;
    bool dollar = false;
    PyObject* name = decode_name(d, string + position, max - position, &length, &dollar);
    if (name == nullptr) {
        return -1;
    }
    position += static_cast<uint32_t>(length) + 1;
    PyObject* value = get_value(d, name, string, &position, type, max - position, raw_array);
    if (value == nullptr) {
        Py_DECREF(name);
        return -1;
    }
    *name_out = name;
    *value_out = value;
    return position;
}

// The walk over the elements of a document: `string` is the first element, `max` the length
// of the element area. Each name and value goes to `store`, which takes both over and returns
// false with an exception set when it fails. *any_dollar tells whether some name began with
// "$". The element step is written out here rather than called, since it runs once per element
// of every document.
template <typename Store>
[[gnu::always_inline]] inline bool walk_elements(const Decoder& d, const uint8_t* string,
                                                 uint32_t max, bool* any_dollar,
                                                 Store&& store) noexcept {
    bool dollar = false;
    uint32_t position = 0;
    while (position < max) {
        const uint8_t type = string[position++];
        size_t length = 0;
        bool starts_with_dollar = false;
        PyObject* name =
            decode_name(d, string + position, max - position, &length, &starts_with_dollar);
        if (name == nullptr) {
            return false;
        }
        dollar |= starts_with_dollar;
        position += static_cast<uint32_t>(length) + 1;
        PyObject* value = get_value(d, name, string, &position, type, max - position, false);
        if (value == nullptr) {
            Py_DECREF(name);
            return false;
        }
        if (!store(name, value)) {
            return false;
        }
    }
    *any_dollar = dollar;
    return true;
}

// The walk proper. Exact dicts, whose making and item assignment run no code, keep their pairs
// on the item stack and are made from them at once, in a table of the size they need; any
// other document class is called and then assigned to item by item.
PyObject* _elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                            bool* any_dollar) noexcept {
    if (d.plain_dict) {
        ItemStack& items = *d.items;
        const size_t base = items.size();
        const ItemsFrom unwind(items, base);
        const auto keep = [&items](PyObject* name, PyObject* value) noexcept {
            return items.push_pair(name, value);
        };
        return walk_elements(d, string, max, any_dollar, keep) ? items.make_dict(base) : nullptr;
    }
    Ref document = Ref::steal(PyObject_CallNoArgs(d.options->document_class));
    if (!document) {
        return nullptr;
    }
    const auto assign = [&document](PyObject* name, PyObject* value) noexcept {
        const int stored = PyObject_SetItem(document.get(), name, value);
        Py_DECREF(name);
        Py_DECREF(value);
        return stored == 0;
    };
    return walk_elements(d, string, max, any_dollar, assign) ? document.release() : nullptr;
}

// One document from the `max` bytes at `string`, which begin with its length field.
inline PyObject* elements_to_dict(const Decoder& d, const uint8_t* string, uint32_t max,
                                  bool* any_dollar) noexcept {
    const codec_options_t* options = d.options;
    if (options->is_raw_bson) {
        // The raw class reads its own bytes; it gets a copy of the whole document.
        Ref raw = Ref::steal(PyBytes_FromStringAndSize(chars(string), max));
        if (!raw) {
            return nullptr;
        }
        return call2(options->document_class, raw.get(), options->options_obj);
    }
    if (!d.guard.enter(" while decoding a BSON document")) {
        return nullptr;
    }
    bool dollar = false;
    PyObject* document =
        _elements_to_dict(d, string + kLengthSize, max - kMinDocumentSize, &dollar);
    d.guard.leave();
    if (any_dollar != nullptr) {
        *any_dollar = dollar;
    }
    return document;
}

Decoder make_decoder(PyObject* self, const codec_options_t* options, ItemStack* items) noexcept {
    module_state* state = get_state(self);
    return Decoder{self,
                   state,
                   options,
                   NameCache(state->name_cache),
                   items,
                   RecursionGuard::current(),
                   options->document_class == reinterpret_cast<PyObject*>(&PyDict_Type) &&
                       !options->is_raw_bson,
                   options->type_registry.is_decoder_empty != 0};
}

// Checks that the arguments are (data, codec_options). They come as the interpreter's vector,
// with no tuple built for them; every other shape is refused with the very errors a
// tuple-taking function gives: keywords first, in the interpreter's words, then the tuple
// parser's own count error.
bool check_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     const char* function) noexcept {
    if (!no_keywords(kwnames, function)) [[unlikely]] {
        return false;
    }
    if (nargs != 2) [[unlikely]] {
        const Ref tuple = args_tuple(args, nargs);
        PyObject* data = nullptr;
        PyObject* options_obj = nullptr;
        if (!tuple || !PyArg_ParseTuple(tuple.get(), "OO", &data, &options_obj)) {
            return false;
        }
        // A count other than two never parses; this is not reached.
        PyErr_SetString(PyExc_SystemError, "bad argument count");
        return false;
    }
    return true;
}

// The checks on one document at the start of `data` (`total` bytes from there on); its length,
// or 0 with InvalidBSON set.
int32_t check_document_size(const uint8_t* data, Py_ssize_t total, bool whole_input) noexcept {
    if (total < kMinDocumentSize) {
        raise_error("InvalidBSON", "not enough data for a BSON document");
        return 0;
    }
    const auto length = static_cast<int32_t>(bytes::load_le<uint32_t>(data));
    if (length < kMinDocumentSize) {
        raise_error("InvalidBSON", "invalid message size");
        return 0;
    }
    if (length > total || (whole_input && total > kMaxBsonSize)) {
        raise_error("InvalidBSON", "objsize too large");
        return 0;
    }
    if ((whole_input && total != length) || data[length - 1] != 0) {
        raise_error("InvalidBSON", "bad eoo");
        return 0;
    }
    return length;
}

} // namespace

PyObject* new_name_cache() noexcept {
    Ref list = Ref::steal(PyList_New(kNameCacheSlots));
    if (!list) {
        return nullptr;
    }
    PyObject* empty = PyUnicode_New(0, 0);
    if (empty == nullptr) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < kNameCacheSlots; ++i) {
        PyList_SET_ITEM(list.get(), i, Py_NewRef(empty));
    }
    Py_DECREF(empty);
    return list.release();
}

namespace {

// _bson_to_dict and _decode_all once their arguments are read.
PyObject* bson_to_dict(PyObject* self, PyObject* data, PyObject* options_obj) noexcept {
    CodecOptions options;
    BufferView view;
    if (!options.convert(self, options_obj) || !view.acquire(data)) {
        return nullptr;
    }
    const int32_t length = check_document_size(view.data(), view.size(), true);
    if (length == 0) {
        return nullptr;
    }
    ItemStack items;
    const Decoder d = make_decoder(self, options.get(), &items);
    return elements_to_dict(d, view.data(), static_cast<uint32_t>(length));
}

PyObject* decode_all(PyObject* self, PyObject* data, PyObject* options_obj) noexcept {
    CodecOptions options;
    BufferView view;
    if (!options.convert(self, options_obj) || !view.acquire(data)) {
        return nullptr;
    }
    Ref documents = Ref::steal(PyList_New(0));
    if (!documents) {
        return nullptr;
    }
    ItemStack items;
    const Decoder d = make_decoder(self, options.get(), &items);
    const uint8_t* start = view.data();
    Py_ssize_t total = view.size();
    while (total > 0) {
        const int32_t length = check_document_size(start, total, false);
        if (length == 0) {
            return nullptr;
        }
        Ref document = Ref::steal(elements_to_dict(d, start, static_cast<uint32_t>(length)));
        if (!document || PyList_Append(documents.get(), document.get()) < 0) {
            return nullptr;
        }
        start += length;
        total -= length;
    }
    return documents.release();
}

using DecodeBody = PyObject* (*)(PyObject*, PyObject*, PyObject*) noexcept;

// bson.decode and bson.decode_all: the usual call (usual_call_options) is decoded here; every
// other call goes to the Python function.
PyObject* public_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject* module_state::* fallback_field, DecodeBody body) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    // What the state holds is replaced when bson is set up again, which user code can do
    // mid-call; the arguments are the caller's to keep alive.
    const Ref fallback = Ref::borrow(state->*fallback_field);
    if (!fallback) {
        PyErr_SetString(PyExc_RuntimeError, "the decode functions are not set up");
        return nullptr;
    }
    if (PyObject* options_obj = usual_call_options(state, args, nargs, kwnames, 2)) {
        const Ref keep = Ref::borrow(nargs == 2 ? nullptr : options_obj);
        return body(self, args[0], options_obj);
    }
    return PyObject_Vectorcall(fallback.get(), args, static_cast<size_t>(nargs), kwnames);
}

PyObject* _quern_decode(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) noexcept {
    return public_decode(self, args, nargs, kwnames, &module_state::decode_fallback, bson_to_dict);
}

PyObject* _quern_public_decode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return public_decode(self, args, nargs, kwnames, &module_state::decode_all_fallback,
                         decode_all);
}

// The docstrings are those of the Python functions they stand for.
PyMethodDef decode_def = {
    "decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_decode)),
    METH_FASTCALL | METH_KEYWORDS,
    "Decode one BSON document into an instance of the options' document class."};

PyMethodDef decode_all_def = {
    "decode_all",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(_quern_public_decode_all)),
    METH_FASTCALL | METH_KEYWORDS, "Decode a run of BSON documents laid end to end into a list."};

} // namespace

PyObject* _quern_bson_to_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
    if (!check_arguments(args, nargs, kwnames, "_bson_to_dict")) {
        return nullptr;
    }
    return bson_to_dict(self, args[0], args[1]);
}

PyObject* _quern_decode_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) noexcept {
    if (!check_arguments(args, nargs, kwnames, "_decode_all")) {
        return nullptr;
    }
    return decode_all(self, args[0], args[1]);
}

PyObject* _quern_native_decode(PyObject* self, PyObject* args) noexcept {
    module_state* state = get_state(self);
    if (state == nullptr) {
        return nullptr;
    }
    PyObject* decode = nullptr;
    PyObject* decode_all_function = nullptr;
    PyObject* options_class = nullptr;
    PyObject* default_options = nullptr;
    if (!PyArg_ParseTuple(args, "OOO!O:_native_decode", &decode, &decode_all_function, &PyType_Type,
                          &options_class, &default_options)) {
        return nullptr;
    }
    Ref module_name = Ref::steal(PyObject_GetAttrString(decode, "__module__"));
    if (!module_name) {
        return nullptr;
    }
    Py_XSETREF(state->decode_fallback, Py_NewRef(decode));
    Py_XSETREF(state->decode_all_fallback, Py_NewRef(decode_all_function));
    Py_XSETREF(state->codec_options_class, Py_NewRef(options_class));
    Py_XSETREF(state->default_codec_options, Py_NewRef(default_options));
    Ref native_decode = Ref::steal(PyCFunction_NewEx(&decode_def, self, module_name.get()));
    if (!native_decode) {
        return nullptr;
    }
    Ref native_decode_all = Ref::steal(PyCFunction_NewEx(&decode_all_def, self, module_name.get()));
    if (!native_decode_all) {
        return nullptr;
    }
    return PyTuple_Pack(2, native_decode.get(), native_decode_all.get());
}

PyObject* _quern_element_to_dict(PyObject* self, PyObject* args) noexcept {
    PyObject* data = nullptr;
    unsigned int position = 0;
    unsigned int max = 0;
    PyObject* options_obj = nullptr;
    int raw_array = 0;
    if (!PyArg_ParseTuple(args, "OIIOp", &data, &position, &max, &options_obj, &raw_array)) {
        return nullptr;
    }
    CodecOptions options;
    if (!options.convert(self, options_obj)) {
        return nullptr;
    }
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "argument to _element_to_dict must be a bytes object");
        return nullptr;
    }
    // Refused rather than trusted: either would make the step read outside the bytes.
    if (position >= max) {
        raise_error("InvalidBSON", "element position must be less than max");
        return nullptr;
    }
    if (static_cast<Py_ssize_t>(max) > PyBytes_GET_SIZE(data)) {
        raise_error("InvalidBSON", "max must not be greater than the length of the data");
        return nullptr;
    }
    ItemStack items;
    const Decoder d = make_decoder(self, options.get(), &items);
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    const int64_t next =
        _element_to_dict(d, reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data)), position,
                         max, raw_array != 0, &name, &value);
    if (next < 0) {
        return nullptr;
    }
    Ref held_name = Ref::steal(name);
    Ref held_value = Ref::steal(value);
    Ref new_position = Ref::steal(PyLong_FromLongLong(next));
    if (!new_position) {
        return nullptr;
    }
    PyObject* result = PyTuple_New(3);
    if (result == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, held_name.release());
    PyTuple_SET_ITEM(result, 1, held_value.release());
    PyTuple_SET_ITEM(result, 2, new_position.release());
    return result;
}

} // namespace quern
