#pragma once

#include "Platform/Camera/CameraOutput.hpp"
#include "Platform/Camera/ReadableWatcher.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "ToviCamera/CameraSink.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tovi::camera::testing {

// The apps' side: keeps each picture's size and a few of its pixels, and every use text published.
class FakeOutput final : public CameraOutput {
public:
    struct Picture {
        std::int32_t width, height;
        std::uint32_t first, middle, last; // 32-bit words in memory order, little-endian
    };

    void open(Events events) override { events_ = std::move(events); }
    Delivery send(std::int32_t width, std::int32_t height,
                  const std::function<bool(const media::PixelTarget&)>& draw) override;
    void publishUse(const std::string& text) override { uses.push_back(text); }

    Events events_;
    std::vector<Picture> pictures;
    std::vector<std::string> uses;
    bool noFreeBuffer = false;
    bool busy = false;       // the apps have not taken the last picture yet
    int busyAnswers = 0;
};

// The sink: keeps each request for the test to answer, and every acknowledgement.
class FakeSink final : public CameraSink {
public:
    struct Request {
        ClientId client;
        std::function<void(SinkAnswer)> completion;
    };
    struct Acknowledgement {
        ClientId client;
        std::uint64_t sequence;
        std::uint64_t time;
        bool operator==(const Acknowledgement&) const = default;
    };

    explicit FakeSink(dispatch::Queue& queue) : queue_(queue) {}
    void consume(ClientId client, std::function<void(SinkAnswer)> completion) override {
        requests.push_back({client, std::move(completion)});
    }
    void acknowledge(ClientId client, std::uint64_t sequence, std::uint64_t time) override {
        acks.push_back({client, sequence, time});
    }
    // Answers request `index` the way the broker does: later, on the queue.
    void answer(std::size_t index, SinkAnswer answer);

    std::vector<Request> requests;
    std::vector<Acknowledgement> acks;

private:
    dispatch::Queue& queue_;
};

// A solid picture of one colour that a test hands to the device as a frame, and knows when it is let go.
class SolidFrame {
public:
    SolidFrame(int width, int height, std::uint32_t word);
    SinkAnswer answer(std::uint64_t sequence);
    bool held() const { return hold_.use_count() > 1; }

private:
    int width_, height_;
    std::vector<std::uint32_t> words_;
    std::shared_ptr<int> hold_ = std::make_shared<int>(0);
};

// Watches descriptors with poll(2) without waiting: pump() calls back for every readable one.
class PollingWatch final : public ReadableWatcher {
public:
    std::unique_ptr<Watching> watch(int descriptor, std::function<void()> readable) override;
    // Calls back the readable descriptors once; answers how many were.
    int pump();

private:
    class Entry;
    std::map<int, std::function<void()>> watched_;
};

} // namespace tovi::camera::testing
