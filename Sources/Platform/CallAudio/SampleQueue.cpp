#include "Platform/CallAudio/SampleQueue.hpp"

#include <algorithm>
#include <thread>

namespace tovi::callaudio {

class SampleQueue::Guard final {
public:
    explicit Guard(std::atomic_flag& flag) : flag_(flag) {
        while (flag_.test_and_set(std::memory_order_acquire)) {
            std::this_thread::yield();
        }
    }
    ~Guard() { flag_.clear(std::memory_order_release); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    std::atomic_flag& flag_;
};

void SampleQueue::write(std::span<const float> samples) {
    // Only the newest `capacity` can stay: older ones are never copied in.
    if (samples.size() > capacity) {
        samples = samples.last(capacity);
    }
    Guard guard(busy_);
    const std::size_t overflow = count_ + samples.size() > capacity ? count_ + samples.size() - capacity : 0;
    first_ = (first_ + overflow) % capacity;
    count_ -= overflow;
    std::size_t end = (first_ + count_) % capacity;
    const std::size_t head = std::min(samples.size(), capacity - end);
    std::copy_n(samples.begin(), head, samples_.begin() + static_cast<std::ptrdiff_t>(end));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(head), samples.end(), samples_.begin());
    count_ += samples.size();
}

std::size_t SampleQueue::read(std::span<float> destination) {
    std::size_t taken = 0;
    {
        Guard guard(busy_);
        taken = std::min(destination.size(), count_);
        const std::size_t head = std::min(taken, capacity - first_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first_), head, destination.begin());
        std::copy_n(samples_.begin(), taken - head, destination.begin() + static_cast<std::ptrdiff_t>(head));
        first_ = (first_ + taken) % capacity;
        count_ -= taken;
    }
    std::fill(destination.begin() + static_cast<std::ptrdiff_t>(taken), destination.end(), 0.0f);
    return taken;
}

void SampleQueue::clear() {
    Guard guard(busy_);
    first_ = 0;
    count_ = 0;
}

std::size_t SampleQueue::size() const {
    Guard guard(busy_);
    return count_;
}

} // namespace tovi::callaudio
