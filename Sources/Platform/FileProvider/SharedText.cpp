/*
 * Builds, shares and frees the one block behind a SharedText: a header with the holder count, size
 * and hash, then the bytes and a zero byte.
 */
#include "Platform/FileProvider/SharedText.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>

namespace tovi::fileprovider {

SharedText::SharedText(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // The size is kept in 32 bits, so a text of 4 GiB or more is refused.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("A shared text holds less than 4 GiB.");
    }
    // The bytes start right after the header (block_ + 1), with room for the zero byte.
    void* memory = ::operator new(sizeof(Block) + text.size() + 1);
    block_ = new (memory) Block{{1}, static_cast<std::uint32_t>(text.size()), hashOf(text)};
    char* into = reinterpret_cast<char*>(block_ + 1);
    std::memcpy(into, text.data(), text.size());
    into[text.size()] = '\0';
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
    // Holding first keeps self-assignment correct: the count rises before release() can drop it to
    // zero.
    other.hold();
    release();
    block_ = other.block_;
    return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
    if (this != &other) {
        release();
        block_ = other.block_;
        other.block_ = nullptr;
    }
    return *this;
}

void SharedText::release() noexcept {
    // Only the holder that takes the count from 1 to 0 destroys and frees the block.
    if (block_ && block_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        block_->~Block();
        ::operator delete(block_);
    }
    block_ = nullptr;
}

std::ostream& operator<<(std::ostream& out, const SharedText& text) {
    return out << text.view();
}

} // namespace tovi::fileprovider
