// Where the decoder keeps the items of the arrays and the pairs of the dicts it is making, so
// that each list and dict is made once, at its size.
#pragma once

#include <Python.h>

#include "cpython/dict_storage.h"
#include "cpython/objects.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace quern::decode {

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
        PyObject* list = cpython::list_owning(room, count, count);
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
        PyObject* list = cpython::list_owning(items_, size_, capacity_);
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

} // namespace quern::decode
