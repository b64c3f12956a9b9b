#include "Platform/CallAudio/SampleQueue.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <gtest/gtest.h>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace tovi::callaudio {
namespace {

using dispatch::ManualClock;
using namespace std::chrono_literals;

constexpr double samplesPerMs = 16;

std::vector<float> counting(float first, std::size_t count) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), first);
    return samples;
}

// While the clock stands still, the queue is the plain ring: nothing is ever held long enough to be dropped.
TEST(SampleQueueTest, KeepsTheNewestEightThousandAndReadsOldestFirst) {
    ManualClock clock;
    SampleQueue queue(clock);
    queue.write(counting(0, 10000));
    EXPECT_EQ(queue.size(), 8000u);
    std::vector<float> read(100);
    EXPECT_EQ(queue.read(read), 100u);
    EXPECT_EQ(read, counting(2000, 100));

    // Across the ring's end, in pieces, with the oldest dropped as new ones come.
    queue.write(counting(10000, 5000));
    std::vector<float> rest(8000);
    EXPECT_EQ(queue.read(rest), 8000u);
    EXPECT_EQ(rest, counting(7000, 8000));
    EXPECT_EQ(queue.size(), 0u);
}

TEST(SampleQueueTest, ShortReadsEndInZerosAndEmptyTheQueue) {
    ManualClock clock;
    SampleQueue queue(clock);
    queue.write(counting(1, 100));
    std::vector<float> read(512, -1.0f);
    EXPECT_EQ(queue.read(read), 100u);
    EXPECT_EQ(std::vector(read.begin(), read.begin() + 100), counting(1, 100));
    EXPECT_EQ(std::vector(read.begin() + 100, read.end()), std::vector<float>(412, 0.0f));
    EXPECT_EQ(queue.read(read), 0u);
    EXPECT_EQ(read, std::vector<float>(512, 0.0f));

    queue.write(counting(1, 300));
    queue.clear();
    EXPECT_EQ(queue.read(read), 0u);
}

// A writer and a reader on threads of their own, the reader moving the clock so that backlogs are cut now and
// then: whatever the reader gets is in order, with losses only where the writer ran ahead, and never a sample
// the writer did not write.
TEST(SampleQueueTest, AWriterAndAReaderOnTheirOwnThreadsKeepTheOrder) {
    ManualClock clock;
    SampleQueue queue(clock);
    constexpr int total = 2'000'000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (int next = 1; next <= total; next += 137) {
            const auto piece = counting(static_cast<float>(next), 137);
            queue.write(piece);
        }
        written = true;
    });
    float last = 0;
    bool ordered = true;
    std::vector<float> read(160);
    for (bool done = false; !done;) {
        done = written.load();
        clock.advance(1ms);
        const auto taken = queue.read(read);
        for (std::size_t at = 0; at < taken; ++at) {
            ordered = ordered && read[at] > last;
            last = read[at];
        }
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_GT(last, 0.0f);
}

// One end of a queue: moves `chunk` samples every `periodMs` of the manual clock from `startMs` on, its own
// clock `ppm` off. Stopped in [stopFromMs, stopToMs); with `catchUp` it then moves what it missed at once,
// else that is lost. At `burstAtMs` it moves `burstMs` worth more at once.
struct End {
    std::size_t chunk;
    int periodMs;
    double ppm = 0;
    int startMs = 0;
    int stopFromMs = 0;
    int stopToMs = 0;
    bool catchUp = false;
    int burstAtMs = -1;
    int burstMs = 0;
};

// How much one end moves at `ms`, if anything.
class Pace final {
public:
    explicit Pace(const End& end) : end_(end) {}
    std::size_t due(int ms) {
        const std::size_t burst =
            ms == end_.burstAtMs ? end_.chunk * static_cast<std::size_t>(end_.burstMs / end_.periodMs) : 0;
        if (ms < end_.startMs || ms % end_.periodMs != 0) {
            return burst;
        }
        owed_ += static_cast<double>(end_.chunk) * (1 + end_.ppm * 1e-6);
        if (ms >= end_.stopFromMs && ms < end_.stopToMs) {
            if (!end_.catchUp) {
                owed_ -= std::floor(owed_);
            }
            return 0;
        }
        const auto moved = static_cast<std::size_t>(owed_);
        owed_ -= static_cast<double>(moved);
        return moved + burst;
    }

private:
    End end_;
    double owed_ = 0;
};

// What a run of a queue between two ends showed.
struct Passage {
    std::size_t most = 0;           // the most it ever held
    bool ordered = true;            // every sample read came after the one before
    std::size_t leastAfterACut = 0; // the least left right after a cut, or SIZE_MAX without one
    std::optional<int> firstCutMs;  // when samples were first dropped other than at the capacity
    std::size_t mostHeldFrom = 0;   // the most held before a read, from `settledMs` on
    std::vector<float> heard;       // everything read, when kept
};

// The writer sends 1, 2, 3, … (or `signal`), one millisecond of the manual clock at a time: writer first,
// then reader.
Passage pass(const End& writer, const End& reader, int lengthMs, int settledMs,
             const std::function<float(std::size_t)>& signal = {}) {
    ManualClock clock;
    SampleQueue queue(clock);
    Pace writes(writer);
    Pace reads(reader);
    Passage result;
    result.leastAfterACut = SIZE_MAX;
    std::size_t sent = 0;
    float last = 0;
    std::vector<float> piece;
    for (int ms = 0; ms < lengthMs; ++ms, clock.advance(1ms)) {
        if (const auto count = writes.due(ms); count > 0) {
            piece.resize(count);
            for (auto& sample : piece) {
                sample = signal ? signal(sent) : static_cast<float>(sent + 1);
                ++sent;
            }
            queue.write(piece);
            result.most = std::max(result.most, queue.size());
        }
        if (const auto count = reads.due(ms); count > 0) {
            const std::size_t before = queue.size();
            if (ms >= settledMs) {
                result.mostHeldFrom = std::max(result.mostHeldFrom, before);
            }
            piece.resize(count);
            const std::size_t taken = queue.read(piece);
            const std::size_t cut = before - taken - queue.size();
            if (cut > 0) {
                result.leastAfterACut = std::min(result.leastAfterACut, before - cut);
                result.firstCutMs = result.firstCutMs.value_or(ms);
            }
            if (signal) {
                result.heard.insert(result.heard.end(), piece.begin(), piece.end());
                continue;
            }
            for (std::size_t at = 0; at < taken; ++at) {
                result.ordered = result.ordered && piece[at] > last;
                last = piece[at];
            }
        }
    }
    return result;
}

// The microphone's side: 10 ms frames from the sound server, 3 ms packets' worth to the phone. The speaker's
// side: 3 ms packets from the phone, 20 ms requests of the sound server.
const End microphone{160, 10};
const End toPhone{48, 3};
const End fromPhone{48, 3};
const End speaker{320, 20};

End stopped(End end, int fromMs, int toMs, bool catchUp = false) {
    end.stopFromMs = fromMs;
    end.stopToMs = toMs;
    end.catchUp = catchUp;
    return end;
}

End drifting(End end, double ppm) {
    end.ppm = ppm;
    return end;
}

End late(End end, int startMs) {
    end.startMs = startMs;
    return end;
}

End bursting(End end, int atMs, int lengthMs) {
    end.burstAtMs = atMs;
    end.burstMs = lengthMs;
    return end;
}

struct DelayCase {
    const char* name;
    End writer;
    End reader;
    int lengthMs;
    // From here on the queue holds no more than its target, slack and one chunk of each end. The event (if
    // any) ends a second before.
    int settledMs;
    // Nothing may be dropped before this, and nothing at all without it.
    std::optional<int> cutsFromMs;
};

void PrintTo(const DelayCase& c, std::ostream* out) {
    *out << c.name;
}

class SampleQueueDelayTest : public ::testing::TestWithParam<DelayCase> {};

TEST_P(SampleQueueDelayTest, HoldsTheDelayNearItsTarget) {
    const auto& c = GetParam();
    const Passage result = pass(c.writer, c.reader, c.lengthMs, c.settledMs);
    const std::size_t bound = SampleQueue::target + SampleQueue::slack + c.writer.chunk + c.reader.chunk;
    EXPECT_LE(result.most, SampleQueue::capacity);
    EXPECT_TRUE(result.ordered) << "samples were read out of order";
    EXPECT_LE(result.mostHeldFrom, bound)
        << "held " << result.mostHeldFrom / samplesPerMs << " ms from " << c.settledMs << " ms on";
    if (c.cutsFromMs) {
        ASSERT_TRUE(result.firstCutMs.has_value());
        EXPECT_GE(*result.firstCutMs, *c.cutsFromMs) << "cut before the backlog stayed";
        EXPECT_GE(result.leastAfterACut, SampleQueue::target) << "a cut drained the queue below its target";
    } else {
        EXPECT_FALSE(result.firstCutMs.has_value()) << "cut at " << *result.firstCutMs << " ms";
    }
}

// The window in which the queue must have stayed high before it cuts: at least four slices of its mark.
constexpr int window = 4 * 50;

INSTANTIATE_TEST_SUITE_P(
    Events, SampleQueueDelayTest,
    ::testing::Values(
        DelayCase{"SteadyMicrophone", microphone, toPhone, 10'000, 0, std::nullopt},
        DelayCase{"SteadySpeaker", fromPhone, speaker, 10'000, 0, std::nullopt},
        // A gap in the phone's audio: the microphone's side fills to the capacity, then is cut at once.
        DelayCase{"PhoneGap", microphone, stopped(toPhone, 2000, 3000), 6000, 4000, 3000},
        // A stalled sound server: the speaker's side fills likewise.
        DelayCase{"ServerStall", fromPhone, stopped(speaker, 2000, 3000), 6000, 4000, 3000},
        // The writer stopping only empties the queue; the reader hears silence meanwhile.
        DelayCase{"WriterGap", stopped(microphone, 2000, 3000), toPhone, 6000, 0, std::nullopt},
        // The phone sends before the bridge reads: half a second comes at once, after a quarter second it
        // goes.
        DelayCase{"PhoneFirst", stopped(fromPhone, 0, 500, true), speaker, 3000, 1500, 500 + window},
        // The computer's side runs before the phone sends.
        DelayCase{"ComputerFirst", microphone, stopped(toPhone, 0, 500), 3000, 1500, 500},
        // One burst: a reader that is late but catches up leaves nothing to cut.
        DelayCase{"LateReaderCatchesUp", microphone, stopped(toPhone, 2000, 2150, true), 6000, 3000,
                  std::nullopt},
        // Four minutes of clocks 200 ppm apart: the fast writer's surplus is cut as it comes; a slow one
        // leaves nothing to cut.
        DelayCase{"FastWriter", drifting(microphone, 200), toPhone, 240'000, 0, 0},
        DelayCase{"SlowWriter", drifting(microphone, -200), toPhone, 240'000, 0, std::nullopt}),
    [](const auto& test) { return std::string(test.param.name); });

struct Tone {
    double hz;
    double amplitude;
};

struct SpliceCase {
    const char* name;
    End writer;
    End reader;
    std::vector<Tone> tones;
};

void PrintTo(const SpliceCase& c, std::ostream* out) {
    *out << c.name;
}

class SampleQueueSpliceTest : public ::testing::TestWithParam<SpliceCase> {};

// Steady tones through the queue while backlogs are cut. No step between two samples is much steeper than the
// tones' own (a hard cut of a sound that doesn't repeat exactly would be); and a single tone keeps its
// loudness at every sample (a crossfade between two copies out of phase would dip for a few milliseconds).
TEST_P(SampleQueueSpliceTest, CutsWithoutAClickOrADip) {
    const auto& c = GetParam();
    const auto angle = [](double hz) { return 2 * M_PI * hz / 16000; };
    const auto signal = [&](std::size_t at) {
        double sum = 0;
        for (const auto& tone : c.tones) {
            sum += tone.amplitude * std::sin(angle(tone.hz) * static_cast<double>(at));
        }
        return static_cast<float>(sum);
    };
    // The reader begins a little after the writer, so that it never runs dry.
    const Passage result = pass(c.writer, late(c.reader, 30), 12'000, 0, signal);
    ASSERT_TRUE(result.firstCutMs.has_value()) << "nothing was cut";

    const auto begin = std::find_if(result.heard.begin(), result.heard.end(), [](float s) { return s != 0; });
    const std::vector<double> heard(begin, result.heard.end());
    ASSERT_GT(heard.size(), 16000u * 10);
    double steepest = 0;
    for (const auto& tone : c.tones) {
        steepest += angle(tone.hz) * tone.amplitude;
    }
    double steepestHeard = 0;
    for (std::size_t at = 1; at < heard.size(); ++at) {
        steepestHeard = std::max(steepestHeard, std::fabs(heard[at] - heard[at - 1]));
    }
    EXPECT_LE(steepestHeard, 1.5 * steepest);
    if (c.tones.size() == 1) {
        // A sine's amplitude at every sample, from the sample and its neighbours.
        const double amplitude = c.tones[0].amplitude;
        const double across = 2 * std::sin(angle(c.tones[0].hz));
        double faintest = amplitude;
        double loudest = amplitude;
        for (std::size_t at = 1; at + 1 < heard.size(); ++at) {
            const double slope = (heard[at + 1] - heard[at - 1]) / across;
            const double now = std::sqrt(heard[at] * heard[at] + slope * slope);
            faintest = std::min(faintest, now);
            loudest = std::max(loudest, now);
        }
        EXPECT_GE(faintest, 0.95 * amplitude);
        EXPECT_LE(loudest, 1.05 * amplitude);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tones, SampleQueueSpliceTest,
    ::testing::Values(
        // A reader that stops for 0.4 s (within the capacity, so only the control cuts).
        SpliceCase{"ReaderGapLowVoice", microphone, stopped(toPhone, 3000, 3400), {{90, 0.5}}},
        SpliceCase{"ReaderGap", microphone, stopped(toPhone, 3000, 3400), {{220, 0.5}}},
        SpliceCase{"ReaderGapWhistle", microphone, stopped(toPhone, 3000, 3400), {{1000, 0.5}}},
        SpliceCase{"ReaderGapChord", microphone, stopped(toPhone, 3000, 3400), {{220, 0.25}, {331, 0.25}}},
        // A writer that sends 0.3 s more at once.
        SpliceCase{"WriterBurst", bursting(fromPhone, 3000, 300), speaker, {{150, 0.5}}},
        SpliceCase{"WriterBurstChord", bursting(fromPhone, 3000, 300), speaker, {{150, 0.25}, {233, 0.25}}},
        // A writer whose clock runs 0.5 % fast: small cuts every second or so.
        SpliceCase{"Drift", drifting(microphone, 5000), toPhone, {{440, 0.5}}},
        SpliceCase{"DriftChord", drifting(microphone, 5000), toPhone, {{440, 0.25}, {587, 0.25}}}),
    [](const auto& test) { return std::string(test.param.name); });

} // namespace
} // namespace tovi::callaudio
