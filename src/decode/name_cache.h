// The cache of the field names the decoder makes, kept by the module from one call to the next.
#pragma once

#include <Python.h>

#include "base/bytes.h"
#include "cpython/objects.h"

#include <cstddef>
#include <cstdint>

namespace quern::decode {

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
            return cpython::ascii_to_str(p, n);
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
        PyObject* name = cpython::ascii_to_str(p, n);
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

} // namespace quern::decode
