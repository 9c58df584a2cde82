// The small growable stack of the iterative walks over nested BSON (the reader's document check
// and the Extended JSON fidelity walk): a few items inline, more on the heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace quern::arrow {

// A stack of trivially copyable items; push is false when the heap has no room.
template <typename T, size_t Inline> class Stack {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    Stack() = default;
    Stack(const Stack&) = delete;
    Stack& operator=(const Stack&) = delete;
    ~Stack() {
        if (items_ != inline_) {
            std::free(items_);
        }
    }

    [[nodiscard]] bool push(const T& item) noexcept {
        if (size_ == capacity_) {
            auto* grown = static_cast<T*>(std::malloc(2 * capacity_ * sizeof(T)));
            if (grown == nullptr) {
                return false;
            }
            std::memcpy(grown, items_, size_ * sizeof(T));
            if (items_ != inline_) {
                std::free(items_);
            }
            items_ = grown;
            capacity_ *= 2;
        }
        items_[size_++] = item;
        return true;
    }
    T pop() noexcept { return items_[--size_]; }
    void truncate(size_t size) noexcept { size_ = size; }
    [[nodiscard]] size_t size() const noexcept { return size_; }
    [[nodiscard]] T* at(size_t index) noexcept { return items_ + index; }

  private:
    T inline_[Inline];
    T* items_ = inline_;
    size_t size_ = 0;
    size_t capacity_ = Inline;
};

} // namespace quern::arrow
