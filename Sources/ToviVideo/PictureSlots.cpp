#include "ToviVideo/PictureSlots.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::video {

namespace {

const std::string times = " \u00D7 ";

// A full, sequentially consistent fence: the slot protocol relies on the order of stores alone.
void fullFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        std::abort();
    }
    return product;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        std::abort();
    }
    return sum;
}

void storeLittleEndian(std::uint8_t* at, std::uint32_t value) {
    const std::uint32_t stored = htole32(value);
    std::memcpy(at, &stored, sizeof stored);
}

void storeSequence(std::uint8_t* header, std::uint32_t value) {
    // Slots start at multiples of a multiple of 4 in a page-aligned mapping, so the field is aligned.
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(header))
        .store(htole32(value), std::memory_order_relaxed);
}

std::string systemText(int error) {
    return std::strerror(error);
}

} // namespace

std::int64_t PictureSlots::slotBytes(int width, int height) {
    return checkedSum(checkedProduct(checkedProduct(width, height), pixelBytes), headerBytes);
}

std::int64_t PictureSlots::fileBytes(int width, int height) {
    return checkedProduct(slotBytes(width, height), slots);
}

std::unique_ptr<PictureSlots> PictureSlots::map(const std::string& path, int slotWidth, int slotHeight,
                                                std::int64_t after, Opening opening) {
    if (slotWidth < 1 || slotWidth > maxSide || slotHeight < 1 || slotHeight > maxSide) {
        throw SlotsError("pictures of " + std::to_string(slotWidth) + times + std::to_string(slotHeight) +
                         " fit no picture file");
    }
    const bool ownRegularFile = opening == Opening::ownRegularFile;
    // Without O_NONBLOCK a FIFO named here would hold the open up until someone opened its other end.
    const process::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_CLOEXEC | (ownRegularFile ? O_NOFOLLOW | O_NONBLOCK : 0)));
    if (!file) {
        throw SlotsError("can't open the picture file " + path + " (" + systemText(errno) + ")");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw SlotsError("can't read the picture file's size (" + systemText(errno) + ")");
    }
    if (ownRegularFile && (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())) {
        throw SlotsError("the picture file " + path + " is no regular file of this user's");
    }
    const std::int64_t need = fileBytes(slotWidth, slotHeight);
    if (status.st_size < need) {
        throw SlotsError("the picture file holds " + std::to_string(status.st_size) + " bytes, pictures of " +
                         std::to_string(slotWidth) + times + std::to_string(slotHeight) + " need " +
                         std::to_string(need));
    }
    void* mapped =
        ::mmap(nullptr, static_cast<std::size_t>(need), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED || mapped == nullptr) {
        throw SlotsError("can't map the picture file (" + systemText(errno) + ")");
    }
    return std::make_unique<PictureSlots>(
        static_cast<std::uint8_t*>(mapped), slotWidth, slotHeight, after,
        [mapped, need] { ::munmap(mapped, static_cast<std::size_t>(need)); });
}

PictureSlots::PictureSlots(std::uint8_t* memory, int slotWidth, int slotHeight, std::int64_t after,
                           std::function<void()> release)
    : slotWidth_(slotWidth), slotHeight_(slotHeight), memory_(memory), release_(std::move(release)),
      slotBytes_(slotBytes(slotWidth, slotHeight)), sequence_(after) {}

PictureSlots::~PictureSlots() {
    if (release_) {
        release_();
    }
}

std::optional<PictureSlots::Written> PictureSlots::write(int width, int height, const Fill& fill) {
    if (width < 1 || height < 1 || width > slotWidth_ || height > slotHeight_) {
        return std::nullopt;
    }
    const std::int64_t next = checkedSum(sequence_, 1);
    const int slot = static_cast<int>(next % slots);
    std::uint8_t* header = memory_ + slot * slotBytes_;
    storeSequence(header, 0);
    fullFence();
    const auto rowBytes = static_cast<std::uint32_t>(width * pixelBytes);
    storeLittleEndian(header + 4, static_cast<std::uint32_t>(width));
    storeLittleEndian(header + 8, static_cast<std::uint32_t>(height));
    storeLittleEndian(header + 12, rowBytes);
    if (!fill(header + headerBytes, rowBytes)) {
        return std::nullopt;
    }
    fullFence();
    storeSequence(header, static_cast<std::uint32_t>(next));
    sequence_ = next;
    return Written{slot, next, width, height};
}

} // namespace tovi::video
