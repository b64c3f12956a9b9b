#include "ToviVideo/PictureSlots.hpp"

#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/DecodeSize.hpp"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using tovi::testing::fileBytes;
using tovi::testing::TemporaryDirectory;
using tovi::video::DecodeSize;
using tovi::video::HelperSize;
using tovi::video::PictureSlots;
using tovi::video::SlotsError;

namespace {

const std::string times = " \u00D7 ";

std::string makeFile(const TemporaryDirectory& directory, std::int64_t bytes, std::uint8_t fill = 0) {
    const std::string path = directory / "frames.bgra";
    std::ofstream(path, std::ios::binary)
        << std::string(static_cast<std::size_t>(bytes), static_cast<char>(fill));
    return path;
}

std::uint32_t numberAt(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

std::string mapFailure(const std::string& path, int width, int height) {
    try {
        PictureSlots::map(path, width, height, 0);
    } catch (const SlotsError& error) {
        return error.what();
    }
    return "mapped";
}

// Fills the picture with one byte value.
PictureSlots::Fill filling(std::uint8_t value, int width, int height) {
    return [=](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
        for (int y = 0; y < height; ++y) {
            std::memset(pixels + y * rowBytes, value, static_cast<std::size_t>(width) * 4);
        }
        return true;
    };
}

} // namespace

TEST(PictureSlots, SizesOfSlotsAndFiles) {
    EXPECT_EQ(PictureSlots::slotBytes(640, 480), 1'228'816);
    EXPECT_EQ(PictureSlots::fileBytes(640, 480), 3'686'448);
    EXPECT_EQ(PictureSlots::fileBytes(16384, 16384), 3 * (16384LL * 16384 * 4 + 16));
}

TEST(PictureSlots, MapRefusesWhatCannotHoldTheSlots) {
    TemporaryDirectory directory;
    const std::string shortFile = makeFile(directory, 3'686'447);
    const std::string missing = directory / "missing.bgra";
    const std::pair<std::string, std::string> cases[] = {
        {mapFailure(shortFile, 0, 480), "pictures of 0" + times + "480 fit no picture file"},
        {mapFailure(shortFile, 640, 16385), "pictures of 640" + times + "16385 fit no picture file"},
        {mapFailure(missing, 640, 480),
         "can't open the picture file " + missing + " (No such file or directory)"},
        {mapFailure(shortFile, 640, 480),
         "the picture file holds 3686447 bytes, pictures of 640" + times + "480 need 3686448"},
        {mapFailure(directory.path(), 640, 480),
         "can't open the picture file " + directory.path().string() + " (Is a directory)"},
    };
    for (const auto& [message, expected] : cases) {
        EXPECT_EQ(message, expected);
    }
}

TEST(PictureSlots, WritesHeaderAndPackedPixelsIntoTheNextSlot) {
    TemporaryDirectory directory;
    const std::int64_t slot = PictureSlots::slotBytes(1920, 1080);
    // A longer file is accepted; its tail is never touched.
    const std::string path = makeFile(directory, 3 * slot + 100, 0xEE);
    {
        auto slots = PictureSlots::map(path, 1920, 1080, 0);
        const auto written = slots->write(1280, 720, filling(0x11, 1280, 720));
        ASSERT_TRUE(written);
        EXPECT_EQ(*written, (PictureSlots::Written{1, 1, 1280, 720}));
        EXPECT_EQ(slots->sequence(), 1);
    }
    const std::string bytes = fileBytes(path);
    const auto header = static_cast<std::size_t>(slot);
    EXPECT_EQ(numberAt(bytes, header), 1u);
    EXPECT_EQ(numberAt(bytes, header + 4), 1280u);
    EXPECT_EQ(numberAt(bytes, header + 8), 720u);
    EXPECT_EQ(numberAt(bytes, header + 12), 5120u);
    // Rows are packed at 5,120 bytes; the rest of the slot stays as it was.
    const std::size_t pixels = header + 16;
    EXPECT_EQ(bytes.substr(pixels, 5120u * 720), std::string(5120u * 720, '\x11'));
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[pixels + 5120u * 720]), 0xEE);
    EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(slot)),
              std::string(static_cast<std::size_t>(slot), '\xEE'));
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(3 * slot)), std::string(100, '\xEE'));
}

TEST(PictureSlots, SlotsFollowTheSequenceAndAPictureTooLargeTouchesNothing) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(8, 4));
    auto slots = PictureSlots::map(path, 8, 4, 0);
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        order.push_back(slots->write(8, 4, filling(1, 8, 4))->slot);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 1, 2}));
    const std::string before = fileBytes(path);
    bool filled = false;
    EXPECT_FALSE(slots->write(9, 4, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(slots->write(8, 5, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(slots->write(0, 4, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(filled);
    EXPECT_EQ(fileBytes(path), before);
    EXPECT_EQ(slots->sequence(), 5);
}

TEST(PictureSlots, ASlotBeingWrittenShowsSequenceZeroAndItsNewHeader) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(8, 4));
    auto slots = PictureSlots::map(path, 8, 4, 0);
    ASSERT_TRUE(slots->write(8, 4, filling(1, 8, 4)));
    ASSERT_TRUE(slots->write(8, 4, filling(2, 8, 4)));
    ASSERT_TRUE(slots->write(8, 4, filling(3, 8, 4)));
    // The fourth picture goes into slot 1, which held picture 1: while it is filled, a reader sees 0 there.
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto slot = PictureSlots::slotBytes(8, 4);
    std::uint32_t seen[4] = {};
    ASSERT_TRUE(slots->write(6, 2, [&](std::uint8_t*, std::ptrdiff_t rowBytes) {
        EXPECT_EQ(rowBytes, 24);
        return ::pread(fd, seen, sizeof seen, slot) == sizeof seen;
    }));
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 6u);
    EXPECT_EQ(seen[2], 2u);
    EXPECT_EQ(seen[3], 24u);
    std::uint32_t after = 0;
    ASSERT_EQ(::pread(fd, &after, sizeof after, slot), static_cast<ssize_t>(sizeof after));
    EXPECT_EQ(after, 4u);
    ::close(fd);
}

TEST(PictureSlots, AFailedFillLeavesTheSlotInvalidAndTheNextWriteTakesIt) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(8, 4));
    auto slots = PictureSlots::map(path, 8, 4, 0);
    ASSERT_TRUE(slots->write(8, 4, filling(1, 8, 4)));
    EXPECT_FALSE(slots->write(8, 4, [](std::uint8_t*, std::ptrdiff_t) { return false; }));
    EXPECT_EQ(slots->sequence(), 1);
    EXPECT_EQ(numberAt(fileBytes(path), static_cast<std::size_t>(2 * PictureSlots::slotBytes(8, 4))), 0u);
    const auto written = slots->write(8, 4, filling(2, 8, 4));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (PictureSlots::Written{2, 2, 8, 4}));
}

TEST(PictureSlots, SequencesGoOnAfterTheGivenOne) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(2, 2));
    auto slots = PictureSlots::map(path, 2, 2, 7);
    EXPECT_EQ(*slots->write(2, 2, filling(1, 2, 2)), (PictureSlots::Written{2, 8, 2, 2}));
}

TEST(PictureSlots, ReleaseRunsOnceWhenTheSlotsGo) {
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(PictureSlots::fileBytes(2, 2)));
    int released = 0;
    {
        PictureSlots slots(memory.data(), 2, 2, 0, [&] { ++released; });
        EXPECT_TRUE(slots.write(2, 2, filling(1, 2, 2)));
    }
    EXPECT_EQ(released, 1);
}
