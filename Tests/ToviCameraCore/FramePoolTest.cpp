/*
 * Tests the shared frame pool: FeederPool makes memory split into equal slots, and MappedPool maps
 * a received descriptor of it and hands out the frames that PutFrame descriptions point at.
 * MappedPool must refuse memory not sealed against shrinking and growing, a size other than slots
 * times slot bytes, or a shape that overflows; frame must refuse descriptions leaving their slot.
 */
#include "ToviCameraCore/FramePool.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace broker = tovi::camera::broker;
using tovi::process::UniqueFd;

namespace {

// MappedPool takes ownership of its descriptor, so it gets a close-on-exec duplicate and the
// feeder keeps its own.
UniqueFd duplicate(int descriptor) {
    return UniqueFd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 0));
}

// Makes sealable anonymous memory of the given size, adding seals only when some are asked for.
UniqueFd memfd(std::size_t bytes, int seals) {
    UniqueFd memory(::memfd_create("test-pool", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    EXPECT_EQ(::ftruncate(memory.get(), static_cast<off_t>(bytes)), 0);
    if (seals) {
        EXPECT_EQ(::fcntl(memory.get(), F_ADD_SEALS, seals), 0);
    }
    return memory;
}

} // namespace

TEST(FramePool, TheExtensionReadsWhatTheFeederWrites) {
    broker::FeederPool feeder(2, 4 * 4 * 3);
    auto slot = feeder.slot(1);
    for (std::size_t i = 0; i < slot.size(); ++i) {
        slot[i] = static_cast<std::byte>(i);
    }
    broker::MappedPool mapped(duplicate(feeder.descriptor()), feeder.shape());
    // Slot 1 with 3 rows of 16 bytes spans 48 bytes, and each byte still holds its index.
    const auto frame = mapped.frame({9, 1, 3, 3, 16, broker::pixelFormatBGRA});
    ASSERT_EQ(frame.size(), 48u);
    EXPECT_EQ(frame[47], std::byte{47});
    // A later write by the feeder shows through the shared mapping.
    slot[0] = std::byte{0xEE};
    EXPECT_EQ(frame[0], std::byte{0xEE});
    // Slots count from 0, so 2 is past a two-slot pool.
    EXPECT_THROW(feeder.slot(2), broker::PoolError);
}

TEST(FramePool, PoolsThatCouldFaultOrOverflowAreRefused) {
    struct Case {
        const char* what;
        std::size_t bytes;
        int seals;
        broker::SetPool shape;
    };
    // Nine 16-byte slots are refused though the size matches. Eight slots of 2^31 bytes make 2^34,
    // which a 32-bit product wraps to 0, the size of that empty memory.
    const Case cases[] = {
        {"unsealed", 1024, 0, {1, 1024}},
        {"may still shrink", 1024, F_SEAL_GROW, {1, 1024}},
        {"may still grow", 1024, F_SEAL_SHRINK, {1, 1024}},
        {"smaller than its shape", 1024, F_SEAL_SHRINK | F_SEAL_GROW, {2, 1024}},
        {"larger than its shape", 4096, F_SEAL_SHRINK | F_SEAL_GROW, {2, 1024}},
        {"no slots", 1024, F_SEAL_SHRINK | F_SEAL_GROW, {0, 1024}},
        {"too many slots", 9 * 16, F_SEAL_SHRINK | F_SEAL_GROW, {9, 16}},
        {"slots whose product wraps 32 bits", 0, F_SEAL_SHRINK | F_SEAL_GROW, {8, 0x80000000u}},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(broker::MappedPool(memfd(c.bytes, c.seals), c.shape), broker::PoolError) << c.what;
    }
    EXPECT_NO_THROW(broker::MappedPool(memfd(2048, F_SEAL_SHRINK | F_SEAL_GROW), {2, 1024}));

    // A regular file and a pipe are not sealable memory.
    char name[] = "/tmp/tovi-pool-XXXXXX";
    UniqueFd file(::mkstemp(name));
    ::unlink(name);
    ASSERT_EQ(::ftruncate(file.get(), 1024), 0);
    EXPECT_THROW(broker::MappedPool(std::move(file), {1, 1024}), broker::PoolError);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The write end stays open so the read end is a live pipe, refused for its kind alone.
    UniqueFd writeEnd(ends[1]);
    EXPECT_THROW(broker::MappedPool(UniqueFd(ends[0]), {1, 1024}), broker::PoolError);
    EXPECT_THROW(broker::MappedPool(UniqueFd(), {1, 1024}), broker::PoolError);
}

TEST(FramePool, FrameDescriptionsMustFitTheirSlot) {
    broker::FeederPool feeder(2, 64 * 4 * 64);
    broker::MappedPool mapped(duplicate(feeder.descriptor()), feeder.shape());
    const std::uint32_t bgra = broker::pixelFormatBGRA;
    struct Case {
        const char* what;
        broker::PutFrame frame;
        bool fits;
    };
    // Rows times row bytes must fit the 16384-byte slot, with at least four row bytes per pixel:
    // 65 × 256 = 16640 overruns, 252 < 64 × 4. 0x40000 × 16384 = 2^32 wraps a 32-bit product to 0.
    const Case cases[] = {
        {"whole slot", {1, 1, 64, 64, 256, bgra}, true},
        {"padded rows", {1, 0, 32, 32, 256, bgra}, true},
        {"slot past the pool", {1, 2, 64, 64, 256, bgra}, false},
        {"rows past the slot", {1, 0, 64, 65, 256, bgra}, false},
        {"rows shorter than the width", {1, 0, 64, 16, 252, bgra}, false},
        {"zero width", {1, 0, 0, 16, 256, bgra}, false},
        {"zero height", {1, 0, 16, 0, 256, bgra}, false},
        {"wider than 16384", {1, 0, 16385, 1, 65540, bgra}, false},
        {"rows times height wrap 32 bits", {1, 0, 1, 16384, 0x40000u, bgra}, false},
        {"another pixel format", {1, 0, 16, 16, 64, 0x34323076}, false},
    };
    for (const Case& c : cases) {
        if (c.fits) {
            EXPECT_NO_THROW(mapped.frame(c.frame)) << c.what;
        } else {
            EXPECT_THROW(mapped.frame(c.frame), broker::PoolError) << c.what;
        }
    }
}
