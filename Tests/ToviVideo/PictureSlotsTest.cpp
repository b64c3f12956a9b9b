/*
 * Checks PictureSlots, which maps a picture file of three equal slots and writes each picture into
 * the slot its sequence number picks. Each slot is a 16-byte header followed by up to width ×
 * height four-byte pixels. The helpers make a file of a given size and fill byte, read back a
 * little-endian 32-bit header field, turn a refused map into its message, and build fill callbacks
 * that store one byte value. The tests cover the sizes and refusals of map, where each write lands
 * and what it leaves alone, and what a reader sees while a slot is being filled. They also cover
 * how failed fills and a shrinking file are reported, and that storage too small for the slots is
 * refused when mapping.
 */
#include "ToviVideo/PictureSlots.hpp"

#include "Platform/Media/PictureBands.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/DecodeSize.hpp"

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using tovi::testing::fileBytes;
using tovi::testing::TemporaryDirectory;
using tovi::video::DecodeSize;
using tovi::video::HelperSize;
using tovi::video::PictureSlots;
using tovi::video::SlotsError;

namespace {

// The separator the expected error messages put between width and height.
const std::string times = " \u00D7 ";

// Writes `bytes` copies of `fill` to frames.bgra in the directory, replacing any earlier file, and
// returns its path. The stream is a temporary, so the file is flushed and closed before the
// return.
std::string makeFile(const TemporaryDirectory& directory, std::int64_t bytes, std::uint8_t fill = 0) {
    const std::string path = directory / "frames.bgra";
    std::ofstream(path, std::ios::binary)
        << std::string(static_cast<std::size_t>(bytes), static_cast<char>(fill));
    return path;
}

// Reads the four bytes at `at` as a little-endian number: byte at+3 is shifted in first and ends
// up highest, so 01 00 00 00 gives 1 and 00 14 00 00 gives 5120.
std::uint32_t numberAt(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = value << 8 | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// Maps with starting sequence 0 and returns the SlotsError message, or "mapped" if the map went
// through; any other exception passes on to the test.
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
    // The callback gets the slot's first pixel and the row stride and sets width × 4 bytes of each
    // row; any bytes between that and rowBytes stay as they were.
    return [=](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
        for (int y = 0; y < height; ++y) {
            std::memset(pixels + y * rowBytes, value, static_cast<std::size_t>(width) * 4);
        }
        return true;
    };
}

} // namespace

// A slot is 16 header bytes plus width × height × 4 pixel bytes (640 × 480 gives 1,228,800 + 16),
// and a file is three slots. The 16384 case needs a file size of about 3.2 billion, past 32 bits.
TEST(PictureSlots, SizesOfSlotsAndFiles) {
    EXPECT_EQ(PictureSlots::slotBytes(640, 480), 1'228'816);
    EXPECT_EQ(PictureSlots::fileBytes(640, 480), 3'686'448);
    EXPECT_EQ(PictureSlots::fileBytes(16384, 16384), 3 * (16384LL * 16384 * 4 + 16));
}

// A zero width and a height of 16385 are refused as sizes no picture file fits. A missing path and
// a directory give the system's reason, and a file one byte short of 3 × 1,228,816 names both
// sizes.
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
    // 1920 × 1080 × 4 + 16 = 8,294,416 bytes per slot; mapping for the largest size lets a smaller
    // picture go in.
    const std::int64_t slot = PictureSlots::slotBytes(1920, 1080);
    // A longer file is accepted; its tail is never touched.
    const std::string path = makeFile(directory, 3 * slot + 100, 0xEE);
    {
        // Starting at sequence 0, the first write gets sequence 1 and so lands in slot 1, whose
        // header begins at byte `slot`.
        auto slots = PictureSlots::map(path, 1920, 1080, 0);
        const auto written = slots->write(1280, 720, filling(0x11, 1280, 720));
        ASSERT_TRUE(written);
        // Written holds slot, sequence, width and height, in that order.
        EXPECT_EQ(*written, (PictureSlots::Written{1, 1, 1280, 720}));
        EXPECT_EQ(slots->sequence(), 1);
    }
    const std::string bytes = fileBytes(path);
    const auto header = static_cast<std::size_t>(slot);
    // The header fields are sequence, width, height and row bytes, four little-endian bytes each.
    // The row bytes are 1280 × 4 = 5120, not the 1920 × 4 = 7680 the slot could take.
    EXPECT_EQ(numberAt(bytes, header), 1u);
    EXPECT_EQ(numberAt(bytes, header + 4), 1280u);
    EXPECT_EQ(numberAt(bytes, header + 8), 720u);
    EXPECT_EQ(numberAt(bytes, header + 12), 5120u);
    // Rows are packed at 5,120 bytes; the rest of the slot stays as it was.
    const std::size_t pixels = header + 16;
    EXPECT_EQ(bytes.substr(pixels, 5120u * 720), std::string(5120u * 720, '\x11'));
    // The byte right after 720 packed rows still holds the file's 0xEE fill.
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[pixels + 5120u * 720]), 0xEE);
    // Slot 0 is left exactly as it was.
    EXPECT_EQ(bytes.substr(0, static_cast<std::size_t>(slot)),
              std::string(static_cast<std::size_t>(slot), '\xEE'));
    // The 100 bytes past the three slots are untouched.
    EXPECT_EQ(bytes.substr(static_cast<std::size_t>(3 * slot)), std::string(100, '\xEE'));
}

TEST(PictureSlots, SlotsFollowTheSequenceAndAPictureTooLargeTouchesNothing) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(8, 4));
    auto slots = PictureSlots::map(path, 8, 4, 0);
    std::vector<int> order;
    // Five writes from sequence 0 take sequences 1 to 5, and each lands in slot sequence mod 3,
    // hence 1, 2, 0, 1, 2.
    for (int i = 0; i < 5; ++i) {
        order.push_back(slots->write(8, 4, filling(1, 8, 4))->slot);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 0, 1, 2}));
    const std::string before = fileBytes(path);
    bool filled = false;
    // A width or height past the mapped 8 × 4, or a zero width, gives an empty result without
    // calling the fill. So `filled` stays false and the sequence does not advance.
    EXPECT_FALSE(slots->write(9, 4, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(slots->write(8, 5, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(slots->write(0, 4, [&](std::uint8_t*, std::ptrdiff_t) { return filled = true; }));
    EXPECT_FALSE(filled);
    // The refused writes change no byte of the file, not even a slot header.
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
    // Slot 1 begins at one slot size, 8 × 4 × 4 + 16 = 144 bytes.
    const auto slot = PictureSlots::slotBytes(8, 4);
    std::uint32_t seen[4] = {};
    // A 6 × 2 picture in an 8 × 4 slot is stored packed at 24 bytes per row. Its header already
    // carries width, height and row bytes while the sequence field still reads 0.
    ASSERT_TRUE(slots->write(6, 2, [&](std::uint8_t*, std::ptrdiff_t rowBytes) {
        EXPECT_EQ(rowBytes, 24);
        return ::pread(fd, seen, sizeof seen, slot) == sizeof seen;
    }));
    EXPECT_EQ(seen[0], 0u);
    EXPECT_EQ(seen[1], 6u);
    EXPECT_EQ(seen[2], 2u);
    EXPECT_EQ(seen[3], 24u);
    std::uint32_t after = 0;
    // Once the write returns, the sequence field shows 4.
    ASSERT_EQ(::pread(fd, &after, sizeof after, slot), static_cast<ssize_t>(sizeof after));
    EXPECT_EQ(after, 4u);
    ::close(fd);
}

TEST(PictureSlots, AFailedFillLeavesTheSlotInvalidAndTheNextWriteTakesIt) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(8, 4));
    auto slots = PictureSlots::map(path, 8, 4, 0);
    ASSERT_TRUE(slots->write(8, 4, filling(1, 8, 4)));
    // This write would take slot 2 with sequence 2; its fill fails, so the write returns empty and
    // the sequence stays at 1.
    EXPECT_FALSE(slots->write(8, 4, [](std::uint8_t*, std::ptrdiff_t) { return false; }));
    EXPECT_EQ(slots->sequence(), 1);
    // Slot 2's sequence field, at 2 × 144, is left at 0, which marks the slot as holding no
    // picture.
    EXPECT_EQ(numberAt(fileBytes(path), static_cast<std::size_t>(2 * PictureSlots::slotBytes(8, 4))), 0u);
    // Sequence 2 is handed out again and lands in the same slot 2.
    const auto written = slots->write(8, 4, filling(2, 8, 4));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, (PictureSlots::Written{2, 2, 8, 4}));
}

TEST(PictureSlots, SequencesGoOnAfterTheGivenOne) {
    TemporaryDirectory directory;
    const std::string path = makeFile(directory, PictureSlots::fileBytes(2, 2));
    // Sequences continue after 7: the first write gets 8 and so goes to slot 8 mod 3 = 2.
    auto slots = PictureSlots::map(path, 2, 2, 7);
    EXPECT_EQ(*slots->write(2, 2, filling(1, 2, 2)), (PictureSlots::Written{2, 8, 2, 2}));
}

TEST(PictureSlots, ReleaseRunsOnceWhenTheSlotsGo) {
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(PictureSlots::fileBytes(2, 2)));
    int released = 0;
    {
        // This constructor takes memory the caller owns, the size, the starting sequence and a
        // release action; destruction runs the action once.
        PictureSlots slots(memory.data(), 2, 2, 0, [&] { ++released; });
        EXPECT_TRUE(slots.write(2, 2, filling(1, 2, 2)));
    }
    EXPECT_EQ(released, 1);
}

// A file that shrinks under the mapping costs no signal: the write that meets the missing pages, and every
// later one, fails with the picture file's message, on whichever thread the store faulted, and publishes
// nothing.
TEST(PictureSlots, AFileThatShrinksUnderTheMappingFailsTheWriteInsteadOfTheProcess) {
    // Stores 48 rows from a thread of its own and joins it, so any fault on the store happens off
    // the calling thread.
    const auto fromAnotherThread = [](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
        std::thread([=] { std::memset(pixels, 7, static_cast<std::size_t>(rowBytes) * 48); }).join();
        return true;
    };
    // The band workers that scale pictures into the slots. The caller's band waits until a worker has
    // stored a band of its own, so that a worker's store is sure to meet the missing pages.
    tovi::media::PictureBands bands({4, 4, 1});
    // Each band callback receives a half-open row range and fills it with byte 9. `workerStored`
    // is atomic because the caller's band reads it while a worker sets it.
    const auto inBands = [&bands](std::uint8_t* pixels, std::ptrdiff_t rowBytes) {
        const auto caller = std::this_thread::get_id();
        std::atomic<bool> workerStored = false;
        return bands.rows(480, 640 * 480, 1, [&, pixels, rowBytes](int first, int end) {
            if (std::this_thread::get_id() == caller) {
                while (!workerStored.load()) {
                    std::this_thread::yield();
                }
                return true;
            }
            std::memset(pixels + first * rowBytes, 9, static_cast<std::size_t>(rowBytes) * (end - first));
            workerStored = true;
            return true;
        });
    };
    const struct {
        const char* what;
        PictureSlots::Fill fill;
    } cases[] = {
        {"the caller", filling(2, 640, 480)},
        {"another thread", fromAnotherThread},
        {"band workers", inBands},
    };
    const std::string message = "the picture file can't be written: it shrank or its storage is full";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own file, so the truncation in one case does not carry into the next.
        TemporaryDirectory directory;
        const std::string path = makeFile(directory, PictureSlots::fileBytes(640, 480));
        const auto slots = PictureSlots::map(path, 640, 480, 0);
        // A small first write succeeds in slot 1 before the file is cut to 4096 bytes, well short
        // of slot 1's start at 1,228,816.
        ASSERT_TRUE(slots->write(64, 48, filling(1, 64, 48)));
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                slots->write(640, 480, c.fill);
                ADD_FAILURE() << "the write went through";
            } catch (const SlotsError& error) {
                EXPECT_EQ(error.what(), message);
            }
        }
        // No failed write published a picture, so the sequence is still the 1 from before the
        // truncation.
        EXPECT_EQ(slots->sequence(), 1);
    }
}

// Storage that cannot hold the slots fails at the start: a sparse file on a full tmpfs, in a mount namespace
// of a child process of its own.
TEST(PictureSlots, StorageThatCannotHoldTheSlotsFailsAtTheStart) {
    TemporaryDirectory directory;
    // The namespaces and the mount exist only in the child, so the parent's temporary directory
    // and its cleanup are unaffected. The child leaves by _exit, which skips destructors and the
    // test framework's exit handling.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The ids are read before unshare, because inside the new user namespace they read as
        // unmapped.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        const auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            ::_exit(3); // no namespace here
        }
        // Files in the new tmpfs need an owner the namespace can name.
        put("/proc/self/setgroups", "deny");
        // Maps root in the namespace to the caller's own ids; an unprivileged process must deny
        // setgroups before it may write the gid map.
        put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        // A 1 MiB tmpfs over the temporary directory, seen only in this namespace.
        if (::mount("none", directory.path().c_str(), "tmpfs", 0, "size=1m") != 0) {
            ::_exit(3); // no namespace here
        }
        const std::string path = directory / "frames.bgra";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
        // ftruncate makes a sparse file of 3 × 1,228,816 bytes, more than the tmpfs holds, without
        // allocating any of it; a failure here exits with 4.
        if (fd < 0 || ::ftruncate(fd, PictureSlots::fileBytes(640, 480)) != 0) {
            ::_exit(4);
        }
        // Exit 0 when map reports no space, and 1 for any other outcome, a successful map
        // included.
        const std::string failure = mapFailure(path, 640, 480);
        ::_exit(failure == "can't map the picture file (No space left on device)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Status 3 means the system gave no namespaces or no mount, so the test is skipped rather than
    // failed.
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "no user and mount namespaces for a tmpfs of our own";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
