// A received chunk copied into a heap block of exactly its own size, so that
// AddressSanitizer reports any byte read or written past the bytes received.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace unit_support {

class HeapChunk {
public:
    explicit HeapChunk(std::string_view bytes)
        : size_(bytes.size()), data_(new char[bytes.size()])
    {
        if (size_ > 0) {
            std::memcpy(data_.get(), bytes.data(), size_);
        }
    }

    [[nodiscard]] char *data() { return data_.get(); }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] std::string bytes() const { return {data_.get(), size_}; }

    // True when `view` lies wholly inside the block.
    [[nodiscard]] bool holds(std::string_view view) const
    {
        const char *begin = data_.get();
        return view.data() >= begin && view.data() + view.size() <= begin + size_;
    }

private:
    std::size_t size_;
    std::unique_ptr<char[]> data_;
};

inline std::string repeated(std::size_t count, char c) { return std::string(count, c); }

} // namespace unit_support
