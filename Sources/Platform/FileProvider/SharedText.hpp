#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace tovi::fileprovider {

// An immutable text that its copies share: one allocation holds the number of holders, the text's hash and
// the bytes, followed by a zero byte so that the text also serves as a C string (it may hold zero bytes of
// its own too). A copy costs one atomic increment, so an identifier or a name can be held by the index, the
// items and the mount's tables at once for the price of one, and looked up in any of them without being
// hashed again. The empty text holds no allocation. Copies may live on any threads; one SharedText object is
// not changed from two threads at once (as with any value).
class SharedText final {
public:
    SharedText() noexcept = default;
    SharedText(std::string_view text);
    SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
    SharedText(const char* text) : SharedText(std::string_view(text)) {}

    SharedText(const SharedText& other) noexcept : block_(other.block_) { hold(); }
    SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
    SharedText& operator=(const SharedText& other) noexcept;
    SharedText& operator=(SharedText&& other) noexcept;
    ~SharedText() { release(); }

    std::string_view view() const noexcept {
        return block_ ? std::string_view(bytes(), block_->size) : std::string_view();
    }
    operator std::string_view() const noexcept { return view(); }
    // Zero-terminated; "" for the empty text.
    const char* c_str() const noexcept { return block_ ? bytes() : ""; }
    std::size_t size() const noexcept { return block_ ? block_->size : 0; }
    bool empty() const noexcept { return size() == 0; }
    std::string str() const { return std::string(view()); }

    // The hash of the bytes, as hashOf() gives it; worked out once, when the text is made.
    std::uint32_t hash() const noexcept { return block_ ? block_->hash : hashOf(std::string_view()); }
    static std::uint32_t hashOf(std::string_view text) noexcept {
        return static_cast<std::uint32_t>(std::hash<std::string_view>()(text));
    }

    // Whether both hold the very same allocation (so, without looking at the bytes, the same text).
    bool sharesWith(const SharedText& other) const noexcept { return block_ == other.block_; }

    friend bool operator==(const SharedText& a, const SharedText& b) noexcept {
        return a.block_ == b.block_ || (a.hash() == b.hash() && a.view() == b.view());
    }
    friend bool operator==(const SharedText& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const char* b) noexcept { return a.view() == b; }
    friend bool operator==(const SharedText& a, const std::string& b) noexcept { return a.view() == b; }
    // In byte order, as std::string orders.
    friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const SharedText& a, std::string_view b) noexcept {
        return a.view() <=> b;
    }

    friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

private:
    struct Block {
        std::atomic<std::uint32_t> holders;
        std::uint32_t size;
        std::uint32_t hash;
    };

    const char* bytes() const noexcept { return reinterpret_cast<const char*>(block_ + 1); }
    void hold() const noexcept {
        if (block_) {
            block_->holders.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept;

    Block* block_ = nullptr;
};

} // namespace tovi::fileprovider

template <>
struct std::hash<tovi::fileprovider::SharedText> {
    std::size_t operator()(const tovi::fileprovider::SharedText& text) const noexcept { return text.hash(); }
};
