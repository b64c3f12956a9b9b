/*
 * Creates and checks the memfd frame pool shared by feeder and extension. Both sides check the
 * same shape bounds through checkedBytes; the feeder sizes, seals and maps its memfd writable,
 * while the extension accepts a descriptor only as a regular file of exactly the shape's size
 * already sealed against shrinking and growing, and maps it read-only. Every slot starts at index
 * × slotBytes.
 */
#include "ToviCameraCore/FramePool.hpp"

#include "Platform/Process/Utf8Text.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>

namespace tovi::camera::broker {

namespace {

// Writes stay allowed, so the feeder can keep filling slots after sealing.
constexpr int requiredSeals = F_SEAL_SHRINK | F_SEAL_GROW;

std::uint64_t checkedBytes(SetPool shape) {
    if (shape.slotCount < 1 || shape.slotCount > maxPoolSlots) {
        throw PoolError("a pool of " + std::to_string(shape.slotCount) + " slots");
    }
    // Multiplied in 64 bits, so 8 slots of 0xFFFFFFFF bytes cannot wrap; 3 slots of 8,294,400
    // bytes give 24,883,200.
    const std::uint64_t bytes = std::uint64_t{shape.slotCount} * shape.slotBytes;
    if (shape.slotBytes < 4 || bytes > maxPoolBytes) {
        throw PoolError("a pool of " + std::to_string(shape.slotCount) + " slots of " +
                        std::to_string(shape.slotBytes) + " bytes");
    }
    return bytes;
}

[[noreturn]] void failed(const char* what) {
    throw PoolError(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

FeederPool::FeederPool(std::uint32_t slotCount, std::uint32_t slotBytes) : shape_{slotCount, slotBytes} {
    const std::uint64_t bytes = checkedBytes(shape_);
    memory_.reset(::memfd_create("tovi-camera-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory_) {
        failed("memfd_create");
    }
    if (::ftruncate(memory_.get(), static_cast<off_t>(bytes)) != 0) {
        failed("ftruncate of the frame pool");
    }
    // F_SEAL_SEAL keeps the feeder from lifting the size seals later.
    if (::fcntl(memory_.get(), F_ADD_SEALS, requiredSeals | F_SEAL_SEAL) != 0) {
        failed("sealing the frame pool");
    }
    void* base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory_.get(), 0);
    if (base == MAP_FAILED) {
        failed("mapping the frame pool");
    }
    // Mapped with the full checked size; the destructor unmaps the same product of the shape.
    base_ = static_cast<std::byte*>(base);
}

FeederPool::~FeederPool() {
    ::munmap(base_, std::size_t{shape_.slotCount} * shape_.slotBytes);
}

std::span<std::byte> FeederPool::slot(std::uint32_t index) {
    // An index at or past slotCount throws; the span is always exactly slotBytes long.
    if (index >= shape_.slotCount) {
        throw PoolError("no slot " + std::to_string(index) + " in a pool of " +
                        std::to_string(shape_.slotCount));
    }
    return {base_ + std::size_t{index} * shape_.slotBytes, shape_.slotBytes};
}

MappedPool::MappedPool(process::UniqueFd memory, SetPool shape) : shape_(shape) {
    const std::uint64_t bytes = checkedBytes(shape);
    if (!memory) {
        throw PoolError("a pool without its memory");
    }
    struct stat status {};
    if (::fstat(memory.get(), &status) != 0) {
        failed("fstat of the frame pool");
    }
    // The size must match exactly, so no slot reaches past the end of the file and reading a
    // mapped slot cannot hit missing pages.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != bytes) {
        throw PoolError("a pool whose memory holds " + std::to_string(status.st_size) + " bytes, not " +
                        std::to_string(bytes));
    }
    // F_GET_SEALS fails for descriptors that do not support sealing, such as a plain file.
    const int seals = ::fcntl(memory.get(), F_GET_SEALS);
    if (seals < 0) {
        throw PoolError("a pool whose memory is not a sealable memfd");
    }
    if ((seals & requiredSeals) != requiredSeals) {
        throw PoolError("a pool whose memory may still shrink or grow");
    }
    // Read-only, so the extension can never write into the feeder's frames.
    void* base = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, memory.get(), 0);
    if (base == MAP_FAILED) {
        failed("mapping the frame pool");
    }
    base_ = static_cast<const std::byte*>(base);
    // The mapping keeps the memory; the descriptor closes with `memory`.
}

MappedPool::~MappedPool() {
    ::munmap(const_cast<std::byte*>(base_), std::size_t{shape_.slotCount} * shape_.slotBytes);
}

std::span<const std::byte> MappedPool::frame(const PutFrame& frame) const {
    if (frame.slot >= shape_.slotCount) {
        throw PoolError("a frame in slot " + std::to_string(frame.slot) + " of a pool of " +
                        std::to_string(shape_.slotCount));
    }
    if (frame.width < 1 || frame.height < 1 || frame.width > maxFrameSide || frame.height > maxFrameSide) {
        throw PoolError("a frame of " + process::sizeText(frame.width, frame.height));
    }
    if (frame.pixelFormat != pixelFormatBGRA) {
        throw PoolError("a frame of pixel format " + std::to_string(frame.pixelFormat));
    }
    // bytesPerRow × height in 64 bits: 1280 × 720 at 5,120 bytes a row needs 3,686,400 bytes of
    // the slot.
    const std::uint64_t rows = std::uint64_t{frame.bytesPerRow} * frame.height;
    if (frame.bytesPerRow < std::uint64_t{frame.width} * 4 || rows > shape_.slotBytes) {
        throw PoolError("a frame of " + std::to_string(frame.height) + " rows of " +
                        std::to_string(frame.bytesPerRow) + " bytes for " + std::to_string(frame.width) +
                        " pixels in a slot of " + std::to_string(shape_.slotBytes) + " bytes");
    }
    // The span covers whole rows, padding of the last row included, from the slot's start.
    return {base_ + std::size_t{frame.slot} * shape_.slotBytes, static_cast<std::size_t>(rows)};
}

} // namespace tovi::camera::broker
