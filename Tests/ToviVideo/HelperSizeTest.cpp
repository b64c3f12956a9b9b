/*
 * Checks the binary payloads for picture sizes and preview files. A size is two 32-bit big-endian
 * sides, and a preview file is a UTF-8 path, a zero byte, then that size. parse answers nullopt
 * for any payload that breaks these rules, and payload followed by parse gives back the same
 * value.
 */
#include "ToviVideo/HelperSize.hpp"

#include "ToviVideo/PreviewFile.hpp"

#include <gtest/gtest.h>

using tovi::video::Bytes;
using tovi::video::HelperSize;
using tovi::video::PreviewFile;

TEST(HelperSize, ParsesEightBigEndianBytesWithSidesFrom1To16384) {
    struct Case {
        Bytes payload;
        std::optional<HelperSize> size;
    };
    // {0,0,5,0} reads 0x0500 = 1280 and {0,0,2,0xD0} reads 0x02D0 = 720. 0x4000 is 16384, the
    // largest side allowed, and 0x4001 is one past it. 0xFFFFFFFF, which a signed read would take
    // as -1, is refused too.
    const Case cases[] = {
        {{0, 0, 5, 0, 0, 0, 2, 0xD0}, HelperSize{1280, 720}},
        {{0, 0, 0, 1, 0, 0, 0, 1}, HelperSize{1, 1}},
        {{0, 0, 0x40, 0, 0, 0, 0x40, 0}, HelperSize{16384, 16384}},
        {{0, 0, 0, 0, 0, 0, 2, 0xD0}, std::nullopt},          // width 0
        {{0, 0, 0x40, 1, 0, 0, 2, 0xD0}, std::nullopt},       // width 16,385
        {{0, 0, 5, 0, 0, 0, 0x40, 1}, std::nullopt},          // height 16,385
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0}, std::nullopt}, // no sign trick
        {{0, 0, 5, 0, 0, 0, 2, 0xD0, 0}, std::nullopt},       // 9 bytes
        {{0, 0, 5, 0, 0, 0, 2}, std::nullopt},                // 7 bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperSize::parse(c.payload), c.size);
    }
}

TEST(HelperSize, PayloadRoundTrips) {
    const HelperSize size{1920, 1080};
    // 1920 = 0x0780 and 1080 = 0x0438, hence the bytes 7, 0x80 and 4, 0x38.
    EXPECT_EQ(size.payload(), (Bytes{0, 0, 7, 0x80, 0, 0, 4, 0x38}));
    EXPECT_EQ(HelperSize::parse(size.payload()), size);
}

TEST(PreviewFile, ParsesPathZeroAndSize) {
    const PreviewFile preview{"/tmp/préview.bgra", {640, 480}};
    const Bytes payload = preview.payload();
    // The path is counted in bytes: é takes two in UTF-8, and one zero byte plus eight size bytes
    // follow it.
    EXPECT_EQ(payload.size(), std::string("/tmp/préview.bgra").size() + 1 + 8);
    EXPECT_EQ(PreviewFile::parse(payload), preview);
    EXPECT_EQ(PreviewFile::parse(PreviewFile{"p", {1, 1}}.payload()), (PreviewFile{"p", {1, 1}}));
}

TEST(PreviewFile, RefusesMalformedPayloads) {
    const Bytes size = HelperSize{640, 480}.payload();
    // with appends the zero byte and a valid 640×480 size to a path, so each case built with it
    // can fail only through its path.
    const auto with = [&](Bytes path) {
        path.push_back(0);
        path.insert(path.end(), size.begin(), size.end());
        return path;
    };
    Bytes noZero{'a', 'b'};
    noZero.insert(noZero.end(), size.begin(), size.end());
    const Bytes cases[] = {
        with({}),                                 // an empty path: exactly 9 bytes
        with({'a', 0, 'b'}),                      // a zero byte inside the path
        with({'a', 0xC3}),                        // cut UTF-8
        with({'a', 0xC0, 0x80}),                  // an overlong form
        with({0xED, 0xA0, 0x80}),                 // a surrogate
        with({0xF4, 0x90, 0x80, 0x80}),           // above U+10FFFF
        noZero,                                   // no zero byte before the size
        {'a', 'b', 0, 0, 0, 0x40, 1, 0, 0, 1, 0}, // width 16,385
    };
    for (const auto& payload : cases) {
        // Streaming the size shows which case failed.
        EXPECT_EQ(PreviewFile::parse(payload), std::nullopt) << payload.size();
    }
}
