#include "Platform/CallAudio/SampleQueue.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tovi::callaudio {

namespace {

// Raised-cosine weights of what follows a cut, rising across the crossfade.
const std::array<float, SampleQueue::fade> fadeIn = [] {
    std::array<float, SampleQueue::fade> weights{};
    for (std::size_t at = 0; at < weights.size(); ++at) {
        weights[at] = static_cast<float>(0.5 - 0.5 * std::cos(M_PI * (static_cast<double>(at) + 0.5) /
                                                              static_cast<double>(weights.size())));
    }
    return weights;
}();

// Below about -60 dBFS any cut is as good as another.
constexpr double quiet = 1e-6 * SampleQueue::fade;

} // namespace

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

SampleQueue::SampleQueue(const dispatch::Clock& clock) : mark_(clock) {}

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
    mark_.observe(count_);
}

std::size_t SampleQueue::read(std::span<float> destination) {
    std::size_t taken = 0;
    {
        Guard guard(busy_);
        mark_.observe(count_);
        if (const std::size_t lowest = mark_.lowest(); lowest >= target + slack) {
            mark_.lower(dropOldest(lowest - target));
        }
        taken = std::min(destination.size(), count_);
        const std::size_t head = std::min(taken, capacity - first_);
        std::copy_n(samples_.begin() + static_cast<std::ptrdiff_t>(first_), head, destination.begin());
        std::copy_n(samples_.begin(), taken - head, destination.begin() + static_cast<std::ptrdiff_t>(head));
        first_ = (first_ + taken) % capacity;
        count_ -= taken;
        mark_.observe(count_);
    }
    std::fill(destination.begin() + static_cast<std::ptrdiff_t>(taken), destination.end(), 0.0f);
    return taken;
}

// Drops `excess` of the oldest samples, or up to `search` fewer: the cut goes where the samples after it best
// match the ones it replaces (by normalised correlation over the crossfade), so that voiced sound joins in
// phase; the first `fade` samples after it are blended in from the ones it replaces. The caller holds the
// lock and has at least excess + fade samples. Answers how many were dropped.
std::size_t SampleQueue::dropOldest(std::size_t excess) {
    std::array<float, fade> replaced{};
    for (std::size_t index = 0; index < fade; ++index) {
        replaced[index] = at(index);
    }
    double replacedEnergy = 0;
    for (const float sample : replaced) {
        replacedEnergy += static_cast<double>(sample) * sample;
    }
    std::size_t cut = excess;
    if (replacedEnergy > quiet) {
        const std::size_t shortest = excess - std::min(search, excess / 2);
        std::array<float, search + fade> after{};
        for (std::size_t index = 0; index < excess - shortest + fade; ++index) {
            after[index] = at(shortest + index);
        }
        double best = -2;
        // Longest first: between equal matches the longer cut wins.
        for (std::size_t offset = excess - shortest + 1; offset-- > 0;) {
            double product = 0;
            double energy = 0;
            for (std::size_t index = 0; index < fade; ++index) {
                product += static_cast<double>(replaced[index]) * after[offset + index];
                energy += static_cast<double>(after[offset + index]) * after[offset + index];
            }
            const double match = product / std::sqrt(replacedEnergy * energy + 1e-12);
            if (match > best) {
                best = match;
                cut = shortest + offset;
            }
        }
    }
    for (std::size_t index = 0; index < fade; ++index) {
        float& sample = at(cut + index);
        sample = replaced[index] + (sample - replaced[index]) * fadeIn[index];
    }
    first_ = (first_ + cut) % capacity;
    count_ -= cut;
    return cut;
}

void SampleQueue::clear() {
    Guard guard(busy_);
    first_ = 0;
    count_ = 0;
    mark_.reset();
}

std::size_t SampleQueue::size() const {
    Guard guard(busy_);
    return count_;
}

} // namespace tovi::callaudio
