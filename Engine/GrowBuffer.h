#pragma once

// GrowBuffer is a byte buffer for the data path: it grows without zeroing
// what it adds (the caller writes it at once), and clear keeps its memory,
// so a buffer reused from batch to batch costs neither an allocation nor a
// pass over its bytes beyond the caller's own.

#include "Engine/Bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace tavro {

class GrowBuffer {
public:
    const std::uint8_t* data() const { return data_.get(); }
    std::uint8_t* data() { return data_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    operator ByteView() const { return {data_.get(), size_}; }

    void clear() { size_ = 0; }

    // room is where `n` more bytes go, for the caller to write before it
    // commits them; it moves when the buffer grows.
    std::uint8_t* room(std::size_t n) {
        if (capacity_ - size_ < n)
            grow(size_ + n);
        return data_.get() + size_;
    }
    // commit makes the first `n` bytes of the room part of the buffer.
    void commit(std::size_t n) { size_ += n; }

    // extend adds `n` bytes at the end, left as they are for the caller
    // to write, and returns where they begin.
    std::uint8_t* extend(std::size_t n) {
        std::uint8_t* at = room(n);
        size_ += n;
        return at;
    }

    // shrink drops everything after the first `n` bytes.
    void shrink(std::size_t n) { size_ = std::min(size_, n); }

    void append(ByteView bytes) {
        if (!bytes.empty())
            std::memcpy(extend(bytes.size()), bytes.data(), bytes.size());
    }

    // erasePrefix drops the first `n` bytes.
    void erasePrefix(std::size_t n) {
        n = std::min(n, size_);
        if (n < size_)
            std::memmove(data_.get(), data_.get() + n, size_ - n);
        size_ -= n;
    }

    void swap(GrowBuffer& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
    }

private:
    void grow(std::size_t needed) {
        const std::size_t capacity = std::max(needed, 2 * capacity_);
        auto data = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
        if (size_ > 0)
            std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

} // namespace tavro
