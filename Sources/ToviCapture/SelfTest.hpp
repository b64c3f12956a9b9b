#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "ToviCapture/ScreenCapture.hpp"

#include <atomic>
#include <mutex>
#include <span>

namespace tovi::capture {

// The self test's sink: keeps every write in memory with the time it came, and never lags.
class MemorySink final : public FrameSink {
public:
    struct Write {
        std::int64_t at; // on the clock given, nanoseconds
        Bytes data;
    };

    explicit MemorySink(const dispatch::Clock& clock) : clock_(clock) {}

    void write(Bytes bytes) override;
    int backlog() const override { return 0; }

    std::vector<Write> kept() const;
    std::size_t count() const;

private:
    const dispatch::Clock& clock_;
    mutable std::mutex lock_;
    std::vector<Write> kept_;
};

// One write read back as a video tag.
struct ReadTag {
    enum class Kind { parameters, key, delta };
    Kind kind = Kind::delta;
    std::uint32_t milliseconds = 0;
    int size = 0; // prefix and payload

    bool operator==(const ReadTag&) const = default;

    // Nothing unless the bytes are exactly one valid video tag.
    static std::optional<ReadTag> read(std::span<const std::uint8_t> bytes);
};

// The moments of a self-test run, on the sink's clock, in nanoseconds.
struct SelfTestTimes {
    std::int64_t start = 0;
    std::int64_t firstFrame = 0;
    std::int64_t ask = 0;     // the key frame was asked for
    std::int64_t bitrate = 0; // the bit rate was changed
};

// The checks on what the run wrote, in order: the OK line with the figures, or the first failure's line.
struct SelfTestVerdict {
    bool passed = false;
    std::string line;
};
SelfTestVerdict judge(const std::vector<MemorySink::Write>& kept, const SelfTestTimes& times, Codec codec,
                      const std::string& size);

// The bit rate the self test changes to: a quarter of the given one, but not below 100,000.
std::int64_t selfTestBitrate(std::int64_t bitrate);

// `ToviCapture --selftest`: runs the real capture engine for about two seconds into a MemorySink, asks for a
// key frame and a new bit rate on the way, reads the writes back as FLV tags and ends with one line. Its
// steps run on `steps` (the main queue), so they never hold up the capture queue.
class SelfTest final : public std::enable_shared_from_this<SelfTest> {
public:
    // Ends the run with its status and line; the program exits in it.
    using End = std::function<void(int status, const std::string& line)>;

    static std::shared_ptr<SelfTest> make(Arguments arguments, screen::Screen& screen,
                                          MakeEncoder makeEncoder, dispatch::Queue& captureQueue,
                                          dispatch::Queue& steps, End end);

    void run();

    static constexpr auto look = std::chrono::milliseconds(20);
    static constexpr int looksAllowed = 250; // 5 s of looks
    static constexpr auto beforeAsk = std::chrono::milliseconds(700);
    static constexpr auto afterAsk = std::chrono::milliseconds(500);
    static constexpr auto afterBitrate = std::chrono::milliseconds(800);

private:
    struct Token {};

public:
    SelfTest(Token, Arguments arguments, screen::Screen& screen, MakeEncoder makeEncoder,
             dispatch::Queue& captureQueue, dispatch::Queue& steps, End end);

private:
    void finish(int status, const std::string& line);
    void waitForFirstFrame();
    // Runs `step` after `delay` on the steps' queue, unless the test is gone by then.
    void after(dispatch::Nanoseconds delay, void (SelfTest::*step)());
    void askForKeyFrame();
    void changeBitrate();
    void judgeRun();

    const Arguments arguments_;
    dispatch::Queue& steps_;
    const End end_;
    std::atomic<bool> finished_{false};
    std::shared_ptr<MemorySink> sink_;
    std::shared_ptr<ScreenCapture> capture_;
    // On the steps queue only.
    std::string size_;
    SelfTestTimes times_;
    int looks_ = 0;
};

} // namespace tovi::capture
