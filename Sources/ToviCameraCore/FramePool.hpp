#pragma once

#include "Platform/Process/UniqueFd.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"

#include <cstddef>
#include <span>
#include <stdexcept>

// The frame pool shared between the feeder and the extension: one memfd of `slotCount` slots of `slotBytes`
// each, sealed against shrinking and growing so that the extension's read-only mapping can never fault.
namespace tovi::camera::broker {

class PoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The feeder's side: creates, sizes and seals the memfd and maps it for writing.
class FeederPool final {
public:
    // Throws PoolError when the memfd cannot be made, sized, sealed or mapped, or the shape is out of bounds.
    FeederPool(std::uint32_t slotCount, std::uint32_t slotBytes);
    ~FeederPool();
    FeederPool(const FeederPool&) = delete;
    FeederPool& operator=(const FeederPool&) = delete;

    SetPool shape() const { return shape_; }
    // The descriptor to send with the SetPool message.
    int descriptor() const { return memory_.get(); }
    std::span<std::byte> slot(std::uint32_t index);

private:
    SetPool shape_;
    process::UniqueFd memory_;
    std::byte* base_ = nullptr;
};

// The extension's side: checks a pool a client handed over and maps it read-only.
class MappedPool final {
public:
    // Throws PoolError when the shape is out of bounds, the descriptor is not a memfd of exactly the
    // shape's size sealed against shrinking and growing, or it cannot be mapped.
    MappedPool(process::UniqueFd memory, SetPool shape);
    ~MappedPool();
    MappedPool(const MappedPool&) = delete;
    MappedPool& operator=(const MappedPool&) = delete;

    SetPool shape() const { return shape_; }
    // The bytes of a frame, after its description is checked against the pool: slot in the pool, 1 to 16,384
    // pixels each way, BGRA, rows of at least width × 4 bytes, all rows inside the slot. Throws PoolError.
    std::span<const std::byte> frame(const PutFrame& frame) const;

private:
    SetPool shape_;
    const std::byte* base_ = nullptr;
};

} // namespace tovi::camera::broker
