#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace tovi::testing {

// A decoder backend whose answers the test scripts: sessions are made (or refused) and samples decoded (or
// refused) as told, and every call is recorded. A decoded sample gives one picture of `pictureWidth` ×
// `pictureHeight` filled with `pictureFill` (blue, green, red, alpha).
class FakeDecompression final : public media::H264Decompression {
public:
    struct Decode {
        int session;                                     // which session, counted from 1
        std::shared_ptr<const media::H264Format> format; // the format the sample came with
        std::vector<std::uint8_t> sample;
        std::int64_t time;
    };

    std::string name() const override { return "fakecodec"; }
    std::unique_ptr<media::H264DecompressionSession>
    makeSession(const std::shared_ptr<const media::H264Format>& format, std::int32_t& status) override;

    std::deque<std::int32_t> sessionStatuses; // answers of makeSession in turn; 0 when none is left
    std::deque<std::int32_t> decodeStatuses;  // answers of decode in turn; 0 when none is left
    bool decodeGivesPicture = true;
    int pictureWidth = 4;
    int pictureHeight = 2;
    std::uint32_t pictureFill = 0xFF3C3CC8; // B 0xC8, G 0x3C, R 0x3C, A 0xFF in memory
    bool pictureOpaque = true;

    int sessionsMade = 0;
    std::vector<std::shared_ptr<const media::H264Format>> sessionFormats;
    std::vector<Decode> decodes;

private:
    std::vector<std::uint32_t> pixels_;
};

} // namespace tovi::testing
