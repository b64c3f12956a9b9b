/*
 * Checks RecordInput::read, which reads a descriptor to its end, hands each complete record to a
 * callback and reports how the input ended. The input may have ended at a record boundary, been
 * cut inside a header or payload, or gone out of step, in which case the refused length is given.
 * Input goes through a pipe fed by a writer thread in chunks of at most 7000 bytes, so reads see
 * records split at arbitrary places.
 */
#include "ToviVideo/RecordInput.hpp"

#include "TestStreams.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

using tovi::testing::record;
using tovi::video::Bytes;
using tovi::video::HelperRecord;
using tovi::video::RecordInput;
using End = tovi::video::RecordInput::End;
using tovi::testing::joined;

namespace {

// Writes `bytes` into a pipe from another thread and reads them back as records.
std::pair<End, std::vector<HelperRecord>> readThroughPipe(const Bytes& bytes, int pipeFlags = 0) {
    int fds[2];
    if (::pipe2(fds, pipeFlags) != 0) {
        throw std::runtime_error("pipe");
    }
    std::thread writer([&] {
        ::fcntl(fds[1], F_SETFL, 0);
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::write(fds[1], bytes.data() + done, std::min<std::size_t>(bytes.size() - done, 7000));
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    std::vector<HelperRecord> records;
    // Runs on this thread while the writer fills the pipe; the writer is joined only after read
    // returns.
    const End end = RecordInput::read(fds[0], [&](HelperRecord&& r) { records.push_back(std::move(r)); });
    writer.join();
    ::close(fds[0]);
    return {end, records};
}

} // namespace

TEST(RecordInput, HandsOverEveryRecordAndTellsHowTheInputEnded) {
    const Bytes big(200'000, 0x42);
    const Bytes whole = joined({record(1, big), record(2, {0, 0, 5, 0, 0, 0, 2, 0xD0}), record(7, {})});
    const struct {
        Bytes input;
        End end;
        std::size_t records;
    } cases[] = {
        {whole, {End::Kind::ended, 0}, 3},
        {{}, {End::Kind::ended, 0}, 0},
        {joined({whole, {1, 0, 0}}), {End::Kind::cut, 0}, 3}, // inside a header
        {[&] {
             // The last record loses two of its four payload bytes, so the input stops inside a
             // payload.
             Bytes cut = joined({whole, record(1, {1, 2, 3, 4})});
             cut.resize(cut.size() - 2);
             return cut;
         }(),
         {End::Kind::cut, 0},
         3}, // inside a payload
        {joined({record(1, {9}), {1, 0x01, 0, 0, 1}}), {End::Kind::outOfStep, 16'777'217}, 0},
    };
    for (const auto& c : cases) {
        const auto [end, records] = readThroughPipe(c.input);
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(records.size(), c.records);
    }
    const auto [end, records] = readThroughPipe(whole);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].payload, big);
    EXPECT_EQ(records[2].kind, 7);
}

TEST(RecordInput, ANonBlockingDescriptorIsWaitedOnNotTakenForTheEnd) {
    const Bytes input = joined({record(1, Bytes(100'000, 1)), record(1, {2})});
    // The reading end stays non-blocking, and read must wait for data instead of taking an empty
    // pipe for the end.
    const auto [end, records] = readThroughPipe(input, O_NONBLOCK);
    EXPECT_EQ(end, (End{End::Kind::ended, 0}));
    EXPECT_EQ(records.size(), 2u);
}

TEST(RecordInput, AReadFailureCountsAsTheEndOfInput) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    // Reading from a write end fails with EBADF.
    const End end = RecordInput::read(fds[1], [](HelperRecord&&) {});
    ::close(fds[1]);
    // The failed read ends the input as if it had closed cleanly, with no length.
    EXPECT_EQ(end, (End{End::Kind::ended, 0}));
}
