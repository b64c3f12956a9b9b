#include "ToviVideo/AnnexB.hpp"

#include "ToviVideo/NalKind.hpp"

#include <optional>

namespace tovi::video {

std::vector<std::span<const std::uint8_t>> AnnexB::unitsIn(std::span<const std::uint8_t> bytes,
                                                           std::size_t limit) {
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = bytes.size();
    std::optional<std::size_t> start;
    // The extra zero of a 4-byte start code and trailing zeros belong to no unit; a unit of zeros only is
    // none.
    const auto close = [&](std::size_t end) {
        if (!start) {
            return;
        }
        while (end > *start && bytes[end - 1] == 0) {
            --end;
        }
        if (end > *start) {
            units.push_back(bytes.subspan(*start, end - *start));
        }
    };
    // Looks at every third byte where it can: a start code's 01 can only sit where bytes[i + 2] is 1.
    std::size_t i = 0;
    while (i + 2 < n && units.size() <= limit) {
        const std::uint8_t third = bytes[i + 2];
        if (third > 1) {
            i += 3;
        } else if (third == 0) {
            i += 1;
        } else {
            if (bytes[i] == 0 && bytes[i + 1] == 0) {
                close(i);
                start = i + 3;
            }
            i += 3;
        }
    }
    if (units.size() <= limit) {
        close(n);
    }
    return units;
}

std::vector<Bytes> AnnexB::unitsOf(std::span<const std::uint8_t> bytes) {
    std::vector<Bytes> units;
    for (const auto unit : unitsIn(bytes)) {
        units.emplace_back(unit.begin(), unit.end());
    }
    return units;
}

bool AnnexB::startsWithStartCode(std::span<const std::uint8_t> bytes) {
    if (bytes.size() >= 3 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1) {
        return true;
    }
    return bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 1;
}

bool AnnexB::startsFrame(std::span<const std::uint8_t> bytes) {
    if (!startsWithStartCode(bytes)) {
        return false;
    }
    const std::size_t headerAt = bytes[2] == 1 ? 3 : 4;
    if (bytes.size() <= headerAt) {
        return false;
    }
    const std::uint8_t type = NalKind::of(bytes[headerAt]);
    if (NalKind::isSlice(type)) {
        // first_mb_in_slice, the slice header's first Exp-Golomb code, is 0 exactly when its first bit is 1.
        return bytes.size() > headerAt + 1 && (bytes[headerAt + 1] & 0x80) != 0;
    }
    return type >= 6 && type <= 9;
}

} // namespace tovi::video
