#include "ToviCore/Shared/Ports/IdentifierSource.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <sys/random.h>
#include <system_error>

namespace tovi::core {

namespace {

// Version 4 UUIDs from the kernel's random bytes, fetched a page at a time: a listing of thousands of new
// items makes thousands of identifiers, and one system call (or several, as libuuid makes) for each would
// cost more than the listing itself. The program never forks, so no two processes share a page.
class RandomIdentifiers final : public IdentifierSource {
public:
    std::string next() override {
        std::array<std::uint8_t, 16> bytes{};
        {
            std::lock_guard lock(mutex_);
            if (used_ + bytes.size() > pool_.size()) {
                refill();
            }
            std::memcpy(bytes.data(), pool_.data() + used_, bytes.size());
            used_ += bytes.size();
        }
        bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
        bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // the variant of RFC 4122
        static constexpr char digits[] = "0123456789ABCDEF";
        std::array<char, 36> text{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (i == 4 || i == 6 || i == 8 || i == 10) {
                text[at++] = '-';
            }
            text[at++] = digits[bytes[i] >> 4];
            text[at++] = digits[bytes[i] & 0x0F];
        }
        return std::string(text.data(), text.size());
    }

private:
    void refill() {
        std::size_t got = 0;
        while (got < pool_.size()) {
            const ssize_t read = ::getrandom(pool_.data() + got, pool_.size() - got, 0);
            if (read < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(), "getrandom");
            }
            got += static_cast<std::size_t>(read);
        }
        used_ = 0;
    }

    std::mutex mutex_;
    std::array<std::uint8_t, 4096> pool_{};
    std::size_t used_ = pool_.size();
};

} // namespace

IdentifierSource& IdentifierSource::random() {
    static RandomIdentifiers source;
    return source;
}

} // namespace tovi::core
