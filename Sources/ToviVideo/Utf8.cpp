/*
 * Checks UTF-8 one sequence at a time. The lead byte sets how many continuation bytes follow and
 * which range the second byte may take. The second byte's range is what refuses overlong forms,
 * surrogates and values past U+10FFFF.
 */
#include "ToviVideo/Utf8.hpp"

namespace tovi::video {

bool isValidUtf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = bytes[i];
        int more = 0;
        std::uint8_t low = 0x80; // the allowed range of the second byte, per RFC 3629's table
        std::uint8_t high = 0xBF;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            // E0 needs a second byte of A0 or more, or the form is overlong. ED stops at 9F, which
            // keeps out the surrogates D800 to DFFF.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            // F0 needs 90 or more, or the form is overlong; F4 stops at 8F, since F4 8F BF BF is
            // U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The whole sequence must fit: a lead with 2 more bytes needs at least 3 bytes left from
        // i.
        if (bytes.size() - i <= static_cast<std::size_t>(more)) {
            return false;
        }
        if (bytes[i + 1] < low || bytes[i + 1] > high) {
            return false;
        }
        // Bytes after the second need only have the form 10xxxxxx.
        for (int k = 2; k <= more; ++k) {
            if ((bytes[i + static_cast<std::size_t>(k)] & 0xC0) != 0x80) {
                return false;
            }
        }
        i += static_cast<std::size_t>(more) + 1;
    }
    return true;
}

} // namespace tovi::video
