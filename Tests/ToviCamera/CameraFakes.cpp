/*
 * Test doubles for the camera code. FakeOutput records the size and three sampled pixels of each
 * picture it draws, and can be set to answer busy or dropped. FakeSink stores consume requests and
 * acknowledgements, and answers a stored request later through the dispatch queue. SolidFrame
 * hands out frames that point into its own pixel words, with a shared hold whose use count tells
 * whether a receiver still keeps one. PollingWatch keeps one callback per descriptor in a map,
 * which pump() polls once without waiting; each Entry from watch() removes its descriptor when
 * destroyed.
 */
#include "CameraFakes.hpp"

#include <cstring>
#include <poll.h>

namespace tovi::camera::testing {

CameraOutput::Delivery FakeOutput::send(std::int32_t width, std::int32_t height,
                                        const std::function<bool(const media::PixelTarget&)>& draw) {
    // Busy is checked first, so busyAnswers counts even when noFreeBuffer is also set.
    if (busy) {
        ++busyAnswers;
        return Delivery::busy;
    }
    if (noFreeBuffer) {
        return Delivery::dropped;
    }
    // One 32-bit word per pixel with a stride of width * 4 bytes; 4 × 2 gives 8 words and a
    // 16-byte stride.
    std::vector<std::uint32_t> words(std::size_t(width) * height);
    const media::PixelTarget target{reinterpret_cast<std::uint8_t*>(words.data()), width, height, width * 4};
    if (!draw(target)) {
        return Delivery::dropped;
    }
    // The middle index is size / 2 + width / 2; for 4 × 2 that is 4 + 2 = 6, which is row 1,
    // column 2.
    pictures.push_back({width, height, words.front(), words[words.size() / 2 + width / 2], words.back()});
    return Delivery::sent;
}

void FakeSink::answer(std::size_t index, SinkAnswer answer) {
    // The completion is copied out of requests, so later growth of the vector doesn't touch it;
    // at() throws on an index never requested.
    queue_.async([completion = requests.at(index).completion, answer = std::move(answer)]() mutable {
        completion(std::move(answer));
    });
}

SolidFrame::SolidFrame(int width, int height, std::uint32_t word)
    : width_(width), height_(height), words_(std::size_t(width) * height, word) {}

SinkAnswer SolidFrame::answer(std::uint64_t sequence) {
    SinkFrame frame;
    frame.sequence = sequence;
    // The frame points into words_ without a copy, so this SolidFrame must outlive every use of
    // the frame.
    frame.picture = {reinterpret_cast<const std::uint8_t*>(words_.data()), width_, height_, width_ * 4,
                     false};
    frame.pixelFormat = 0x42475241;
    // Each frame shares hold_, so held() stays true while any answer's copy is alive.
    frame.hold = hold_;
    return SinkAnswer{std::move(frame), std::nullopt};
}

class PollingWatch::Entry final : public Watching {
public:
    Entry(PollingWatch& owner, int descriptor) : owner_(owner), descriptor_(descriptor) {}
    // Erases from the owner's map, so an Entry must not outlive its PollingWatch.
    ~Entry() override { owner_.watched_.erase(descriptor_); }

private:
    PollingWatch& owner_;
    int descriptor_;
};

std::unique_ptr<ReadableWatcher::Watching> PollingWatch::watch(int descriptor,
                                                               std::function<void()> readable) {
    watched_[descriptor] = std::move(readable);
    return std::make_unique<Entry>(*this, descriptor);
}

int PollingWatch::pump() {
    std::vector<pollfd> fds;
    for (const auto& [descriptor, callback] : watched_) {
        fds.push_back({descriptor, POLLIN, 0});
    }
    // A zero timeout keeps pump from blocking; a poll error counts as nothing ready.
    if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) {
        return 0;
    }
    int ready = 0;
    for (const pollfd& fd : fds) {
        if (fd.revents == 0) {
            continue;
        }
        // A callback may stop watching any descriptor, this one included.
        const auto found = watched_.find(fd.fd);
        if (found != watched_.end()) {
            ++ready;
            // The callback is copied before the call, because a callback that stops watching
            // erases the map entry it runs from.
            auto callback = found->second;
            callback();
        }
    }
    return ready;
}

} // namespace tovi::camera::testing
