#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tovi::video {

// A failure of the picture file, as a finished sentence.
struct SlotsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The three-slot picture file that the main application creates and sizes. Each slot is a 16-byte
// little-endian header (sequence, width, height, row bytes) and a packed 32BGRA picture. A picture is written
// into the oldest slot: the slot's sequence field is zeroed, a full fence, header and pixels, another full
// fence, and only then the new sequence. A reader that finds the announced sequence before and after copying
// has a whole picture.
class PictureSlots final {
public:
    static constexpr int slots = 3;
    static constexpr int headerBytes = 16;
    static constexpr int pixelBytes = 4;
    static constexpr int maxSide = 16'384;

    struct Written {
        int slot = 0;
        std::int64_t sequence = 0;
        int width = 0;
        int height = 0;

        bool operator==(const Written&) const = default;
    };

    // Writes a whole picture at `pixels`, `rowBytes` apart; false when it cannot.
    using Fill = std::function<bool(std::uint8_t* pixels, std::ptrdiff_t rowBytes)>;

    // width × height × 4 + 16, and three times that. They end the process on overflow.
    static std::int64_t slotBytes(int width, int height);
    static std::int64_t fileBytes(int width, int height);

    // Which files map() takes: any that opens, or only a regular file of this process's user reached without
    // following a symbolic link in its last name (a file named by a peer that must not pick what we write
    // to).
    enum class Opening { any, ownRegularFile };

    // Maps the existing picture file at `path` for slots of slotWidth × slotHeight; the first picture written
    // takes the sequence after `after`. Never creates, grows or truncates the file; reserves the storage of
    // the slots' part of it (a file system that is full fails here). Throws SlotsError.
    static std::unique_ptr<PictureSlots> map(const std::string& path, int slotWidth, int slotHeight,
                                             std::int64_t after, Opening opening = Opening::any);

    // Wraps memory of three slots that the caller mapped; `release` runs once when this goes.
    PictureSlots(std::uint8_t* memory, int slotWidth, int slotHeight, std::int64_t after,
                 std::function<void()> release);
    ~PictureSlots();
    PictureSlots(const PictureSlots&) = delete;
    PictureSlots& operator=(const PictureSlots&) = delete;

    // Writes the next picture, of width × height, with `fill`. Absent when the picture does not fit a slot
    // (nothing touched) or `fill` failed (the slot then holds no valid picture, and the next write takes the
    // same slot). A mapped file that loses its backing under a store (it shrank, or its storage is full)
    // costs no signal: this write and every later one throw SlotsError, and no picture is published. The
    // caller ends (ToviDecode) or stops writing pictures (a preview) on it; the slots may then be destroyed.
    std::optional<Written> write(int width, int height, const Fill& fill);

    int slotWidth() const { return slotWidth_; }
    int slotHeight() const { return slotHeight_; }
    std::int64_t sequence() const { return sequence_; }

private:
    void throwIfFaulted() const;

    int slotWidth_;
    int slotHeight_;
    std::uint8_t* memory_;
    std::function<void()> release_;
    std::int64_t slotBytes_;
    std::int64_t sequence_;
    const std::atomic<bool>* faulted_ = nullptr; // set by map(), which guards the mapping
};

} // namespace tovi::video
