/*
 * Tests a finder device that sends one JSON request line per operation over a Unix socket inside a
 * container directory and turns the replies into files, byte streams or FinderDeviceError values.
 * Each test places a BridgeListener at the socket path the device derives and scripts what it
 * sends back: a reply line, followed for downloads and thumbnails by chunks from
 * BridgeListener::chunk and an end marked by BridgeListener::length(0). The test then calls one
 * device operation and checks the request recorded, the value returned, the file written or the
 * error thrown. Most tests are tables of cases, with the listener reset and rebuilt for each case.
 */
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"

#include "BridgeListener.hpp"
#include "TemporaryDirectory.hpp"

#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tovi::files;
using tovi::fileprovider::Progress;
using tovi::testing::BridgeListener;
using Json = nlohmann::json;

namespace {

// The generic failure text that every unrecognised, malformed or oversized reply in these tests is
// expected to produce.
const std::string tryAgain = "The device couldn't do that. Try again.";
// One MiB, the per-chunk size limit checked for downloads and thumbnails below.
constexpr std::uint32_t mebibyte = 1'048'576;

// Reads the file whole and in binary mode, so a file that was never created reads as an empty
// string rather than failing the test.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream flushes and closes at the end of the statement, so the file is complete
// before the next line runs.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Deterministic bytes that do not simply repeat every 256 bytes. The odd factor 131 alone would
// cycle with period 256, and the i / 977 term shifts later cycles. For example, i = 1 gives 131,
// while i = 977 gives (127987 + 1) & 0xFF = 244, so a chunk written at the wrong offset shows up
// as wrong content.
std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    }
    return bytes;
}

// Runs the operation and returns the FinderDeviceError it throws. Exceptions of other types
// propagate to the test unchanged.
template <typename Operation>
FinderDeviceError failureOf(Operation operation) {
    try {
        operation();
    } catch (const FinderDeviceError& error) {
        return error;
    }
    // If nothing was thrown, it records a non-fatal failure and returns a placeholder error, so
    // the caller's comparison fails as well.
    ADD_FAILURE() << "no FinderDeviceError";
    return FinderDeviceError::failed("none");
}

class AppBridgeFinderDeviceTest : public testing::Test {
protected:
    // The path the device is expected to derive from its container: "Bridge/files.sock" under the
    // temporary directory.
    std::filesystem::path socketPath() const { return directory / "Bridge" / "files.sock"; }

    // Answers every connection with `reply` after reading its request line, which it keeps.
    void answerWith(std::string reply) {
        // The reply is captured by value, so it outlives the call. The handler and the test body
        // both touch the recorded requests, which is why each side takes `mutex`.
        listener.emplace(socketPath(), [this, reply](BridgeListener::Exchange& exchange) {
            const auto request = exchange.readLine();
            std::lock_guard lock(mutex);
            // A connection that sends no line is recorded as null JSON and an empty raw string, so
            // the two lists stay one entry per connection.
            requests.push_back(request ? Json::parse(*request) : Json());
            rawRequests.push_back(request.value_or(""));
            exchange.send(reply);
        });
    }

    Json lastRequest() {
        std::lock_guard lock(mutex);
        return requests.empty() ? Json() : requests.back();
    }

    tovi::testing::TemporaryDirectory directory;
    // Fingerprint "FP", the temporary directory as the container, and a 30-second timeout that
    // only the timeout tests shorten.
    AppBridgeFinderDevice device{"FP", directory.path(), std::chrono::seconds(30)};
    std::mutex mutex;
    std::vector<Json> requests;
    std::vector<std::string> rawRequests;
    // Optional so that a test can reset it and build a new listener with another reply on the same
    // socket path.
    std::optional<BridgeListener> listener;
};

} // namespace

TEST_F(AppBridgeFinderDeviceTest, SocketPathLiesInTheGroupContainer) {
    EXPECT_EQ(device.socketPath(), socketPath().string());
    EXPECT_EQ(device.fingerprint(), "FP");
    EXPECT_EQ(AppBridgeFinderDevice::appGroup, "QX7R3W9KZB.now.zentorvik");
    // Without a container there is no socket path at all.
    EXPECT_EQ(AppBridgeFinderDevice("FP", std::nullopt).socketPath(), std::nullopt);
}

TEST_F(AppBridgeFinderDeviceTest, EachOperationSendsOneCompactRequestLine) {
    // The reply carries both "entries" and "entry" so that the single listener lets every
    // operation in the table succeed.
    answerWith(R"({"ok":true,"entries":[],"entry":{"name":"b","kind":"file"}})"
               "\n");
    const std::filesystem::path local = directory / "local";
    writeFile(local, "");
    struct Case {
        std::function<void()> operation;
        Json request;
    };
    // A path containing quotes must arrive unchanged after JSON escaping. The empty local file is
    // announced with size 0.
    const Case cases[] = {
        {[&] { device.stat("/sdcard/a/b"); }, {{"op", "stat"}, {"path", "/sdcard/a/b"}, {"device", "FP"}}},
        {[&] { device.list("/sdcard/a"); }, {{"op", "list"}, {"path", "/sdcard/a"}, {"device", "FP"}}},
        {[&] { device.makeFolder("/sdcard/n"); }, {{"op", "mkdir"}, {"path", "/sdcard/n"}, {"device", "FP"}}},
        {[&] { device.move("/sdcard/a", "/sdcard/\"b\""); },
         {{"op", "move"}, {"path", "/sdcard/a"}, {"to", "/sdcard/\"b\""}, {"device", "FP"}}},
        {[&] { device.delete_("/sdcard/a"); }, {{"op", "delete"}, {"path", "/sdcard/a"}, {"device", "FP"}}},
        {[&] { device.changes(std::nullopt); }, {{"op", "changes"}, {"device", "FP"}}},
        {[&] { device.changes("t1"); }, {{"op", "changes"}, {"since", "t1"}, {"device", "FP"}}},
        {[&] { device.upload(local, "/sdcard/u", tovi::files::Date{}); },
         {{"op", "write"}, {"path", "/sdcard/u"}, {"size", 0}, {"device", "FP"}}},
    };
    for (const Case& c : cases) {
        c.operation();
        // Each operation opens its own connection, so the last recorded request is the one just
        // made. JSON comparison ignores the order of keys.
        EXPECT_EQ(lastRequest(), c.request);
    }
    std::lock_guard lock(mutex);
    // The newline is the line terminator, so a raw request holding no spaces and no newline proves
    // it was sent as a single compact line.
    for (const std::string& raw : rawRequests) {
        EXPECT_EQ(raw.find_first_of(" \n"), std::string::npos) << raw;
    }
}

TEST_F(AppBridgeFinderDeviceTest, ReplyWordsBecomeDeviceErrors) {
    struct Case {
        std::string reply;
        std::optional<FinderDeviceError> error; // absent: success
    };
    // Only the exact words map to specific errors, even without "ok". A different case, a
    // non-string error, "ok" given as a string, a non-object reply or text that is not JSON all
    // fall back to tryAgain. "ok":true wins over an error word.
    const Case cases[] = {
        {R"({"ok":false,"error":"missing"})", FinderDeviceError::notFound()},
        {R"({"ok":false,"error":"exists"})", FinderDeviceError::exists()},
        {R"({"ok":false,"error":"offline"})", FinderDeviceError::unreachable()},
        {R"({"error":"denied"})", FinderDeviceError::failed("Tovi can't reach that folder on the device.")},
        {R"({"error":"access"})",
         FinderDeviceError::failed("Allow Tovi to reach files on the device, then try again.")},
        {R"({"ok":false,"error":"Missing"})", FinderDeviceError::failed(tryAgain)},
        {R"({"ok":false,"error":7})", FinderDeviceError::failed(tryAgain)},
        {R"({"ok":false})", FinderDeviceError::failed(tryAgain)},
        {R"({"ok":"true"})", FinderDeviceError::failed(tryAgain)},
        {R"([true])", FinderDeviceError::failed(tryAgain)},
        {R"(ok)", FinderDeviceError::failed(tryAgain)},
        {"{\"ok\":true,\"error\":\"missing\"}", std::nullopt},
    };
    for (const Case& c : cases) {
        // Reset before emplacing, so each case is served by a listener holding that case's reply.
        listener.reset();
        answerWith(c.reply + "\n");
        if (c.error) {
            EXPECT_EQ(failureOf([&] { device.makeFolder("/sdcard/x"); }), *c.error) << c.reply;
        } else {
            EXPECT_NO_THROW(device.makeFolder("/sdcard/x")) << c.reply;
        }
    }
}

TEST_F(AppBridgeFinderDeviceTest, ListingKeepsUsableEntriesInReplyOrder) {
    // One byte past the 255-byte name that the table below still accepts.
    const std::string longName(256, 'n');
    // Only the first five entries and the 255-byte name survive. Entries with an unknown kind, a
    // missing or non-string name, "." or "..", an empty name, a slash, an embedded NUL or a name
    // over 255 bytes are dropped, while the order of the rest is kept.
    Json entries = Json::array({
        {{"name", "b.txt"}, {"kind", "file"}, {"size", 12.9}, {"modified", 1.5}, {"extra", 1}},
        {{"name", "a"}, {"kind", "folder"}},
        {{"name", "l"}, {"kind", "link"}, {"size", -4}},
        {{"name", "huge"}, {"kind", "file"}, {"size", 1e30}, {"modified", 1e300}},
        {{"name", "max"}, {"kind", "file"}, {"size", 18446744073709551615ull}},
        {{"name", "x"}, {"kind", "pipe"}},
        {{"kind", "file"}},
        {{"name", 5}, {"kind", "file"}},
        {{"name", ".."}, {"kind", "folder"}},
        {{"name", "."}, {"kind", "folder"}},
        {{"name", ""}, {"kind", "file"}},
        {{"name", "../../etc"}, {"kind", "folder"}},
        {{"name", std::string("a\0b", 3)}, {"kind", "file"}},
        {{"name", longName}, {"kind", "file"}},
        {{"name", std::string(255, 'k')}, {"kind", "file"}},
    });
    const std::string reply = Json{{"ok", true}, {"entries", entries}}.dump();
    answerWith(reply + "\n");

    const auto files = device.list("/sdcard/");
    using Kind = DeviceFile::Kind;
    // Sizes are truncated toward zero (12.9 to 12), negative ones become 0, and any size beyond
    // int64 (1e30 or 2^64 − 1) becomes this maximum. A modification time of 1e300 is clamped to
    // 2^62 seconds.
    const auto max = std::numeric_limits<std::int64_t>::max();
    EXPECT_THAT(files, testing::ElementsAre(
                           DeviceFile{"b.txt", "/sdcard/b.txt", Kind::file, 12, Date::fromUnix(1.5)},
                           DeviceFile{"a", "/sdcard/a", Kind::folder, 0, std::nullopt},
                           DeviceFile{"l", "/sdcard/l", Kind::link, 0, std::nullopt},
                           DeviceFile{"huge", "/sdcard/huge", Kind::file, max, Date::fromUnix(0x1p62)},
                           DeviceFile{"max", "/sdcard/max", Kind::file, max, std::nullopt},
                           DeviceFile{std::string(255, 'k'), "/sdcard/" + std::string(255, 'k'), Kind::file,
                                      0, std::nullopt}));
    // The fractional second must survive exactly: 1.5 seconds, not 1.
    EXPECT_EQ(files[0].modified->sinceUnixEpoch(), 1.5);
    // Listing "/sdcard" without a trailing slash joins to the same child paths, with no doubled
    // separator.
    EXPECT_EQ(device.list("/sdcard").at(0).path, "/sdcard/b.txt");
}

TEST_F(AppBridgeFinderDeviceTest, ListingAndStatRefuseMalformedReplies) {
    // Each reply is refused as a whole with tryAgain, not partly used. This covers a missing or
    // non-array "entries", a non-object element, a missing or non-object "entry", an unknown kind,
    // a name with path parts, or a name that is not valid UTF-8.
    const std::pair<std::string, std::function<void()>> cases[] = {
        {R"({"ok":true})", [&] { device.list("/x"); }},
        {R"({"ok":true,"entries":{}})", [&] { device.list("/x"); }},
        {R"({"ok":true,"entries":[{"name":"a","kind":"file"},3]})", [&] { device.list("/x"); }},
        {R"({"ok":true})", [&] { device.stat("/x/a"); }},
        {R"({"ok":true,"entry":[]})", [&] { device.stat("/x/a"); }},
        {R"({"ok":true,"entry":{"name":"a","kind":"socket"}})", [&] { device.stat("/x/a"); }},
        {R"({"ok":true,"entry":{"name":"a/../../b","kind":"file"}})", [&] { device.stat("/x/a"); }},
        {"{\"ok\":true,\"entry\":{\"name\":\"bad\xFF\",\"kind\":\"file\"}}", [&] { device.stat("/x/a"); }},
        // Nesting deeper than 64 is refused before anything is built, wherever it is.
        {R"({"ok":true,"entries":[],"x":)" + std::string(64, '[') + std::string(64, ']') + "}",
         [&] { device.list("/x"); }},
        {std::string(100'000, '['), [&] { device.list("/x"); }},
    };
    // Every case here is expected to end in the same tryAgain failure.
    for (const auto& [reply, operation] : cases) {
        listener.reset();
        answerWith(reply + "\n");
        EXPECT_EQ(failureOf(operation), FinderDeviceError::failed(tryAgain)) << reply;
    }
}

// One entry the phone cannot name in a way that can be shown costs that entry alone, with one note.
TEST_F(AppBridgeFinderDeviceTest, OneBadEntryIsLeftOutAndTheRestListed) {
    std::vector<std::string> notes;
    // The note callback is how left-out entries are reported, instead of an exception.
    device.setNote([&notes](std::string note) { notes.push_back(std::move(note)); });
    // The two names that are not valid UTF-8 are dropped, while valid multi-byte UTF-8 passes.
    // Numbers beyond the double range (1e400, 1e999) are clamped like the others rather than
    // making the whole reply fail.
    answerWith("{\"ok\":true,\"entries\":["
               "{\"name\":\"bad\xFF\",\"kind\":\"file\"},"
               "{\"name\":\"caf\xC3\xA9\",\"kind\":\"file\",\"size\":1e400,\"modified\":-1e400},"
               "{\"name\":\"also\xC0\xAF"
               "bad\",\"kind\":\"folder\"},"
               "{\"name\":\"small\",\"kind\":\"file\",\"size\":-1e400,\"modified\":1e999}"
               "]}\n");
    const auto max = std::numeric_limits<std::int64_t>::max();
    using Kind = DeviceFile::Kind;
    EXPECT_THAT(
        device.list("/sdcard"),
        testing::ElementsAre(
            DeviceFile{"caf\xC3\xA9", "/sdcard/caf\xC3\xA9", Kind::file, max, Date::fromUnix(-0x1p62)},
            DeviceFile{"small", "/sdcard/small", Kind::file, 0, Date::fromUnix(0x1p62)}));
    // One note covers all dropped entries, giving their count and the folder.
    EXPECT_THAT(notes, testing::ElementsAre("2 entries of /sdcard can't be shown and are left out."));
}

TEST_F(AppBridgeFinderDeviceTest, StatNamesTheResultInTheAskedPathsFolder) {
    answerWith(R"({"ok":true,"entry":{"name":"b","kind":"folder","size":3,"modified":-2}})"
               "\n");
    // The entry's name is joined to the parent folder of the asked path, "/sdcard/a". A negative
    // modification time is kept, and a folder keeps its size.
    EXPECT_EQ(device.stat("/sdcard/a/b"),
              (DeviceFile{"b", "/sdcard/a/b", DeviceFile::Kind::folder, 3, Date::fromUnix(-2)}));
}

TEST_F(AppBridgeFinderDeviceTest, DownloadStreamsChunksHoweverTheyArrive) {
    // Just over three chunks: three full MiB chunks and a 17-byte one.
    const std::string body = pattern(3 * mebibyte + 17);
    struct Case {
        const char* name;
        bool oneByteAtATime;
    };
    for (const Case c : {Case{"reply and body in one send", false}, Case{"one byte at a time", true}}) {
        listener.reset();
        listener.emplace(socketPath(), [&](BridgeListener::Exchange& exchange) {
            exchange.readLine();
            std::string bytes = std::string(R"({"ok":true,"size":)") + std::to_string(body.size()) + "}\n";
            // Cuts the body into chunks of at most one MiB, each framed by BridgeListener::chunk.
            for (std::size_t at = 0; at < body.size(); at += mebibyte) {
                bytes += BridgeListener::chunk(std::string_view(body).substr(at, mebibyte));
            }
            bytes += BridgeListener::length(0);
            if (!c.oneByteAtATime) {
                exchange.send(bytes);
                return;
            }
            // Only the reply line and the first chunk's framing go byte by byte; that is where buffering
            // mistakes show, and it keeps the test short.
            const std::size_t slow = bytes.find('\n') + 1 + 4 + 1000;
            for (std::size_t i = 0; i < slow; ++i) {
                exchange.send(bytes.substr(i, 1));
            }
            exchange.send(std::string_view(bytes).substr(slow));
        });
        // A starting total of 1 that the announced size must replace.
        Progress progress(1);
        const auto destination = directory / "download";
        device.download("/sdcard/f", destination, progress);
        EXPECT_TRUE(readFile(destination) == body) << c.name;
        // Both the total and the completed count end at the exact body size once the download
        // finishes.
        EXPECT_EQ(progress.totalUnitCount(), static_cast<std::int64_t>(body.size())) << c.name;
        EXPECT_EQ(progress.completedUnitCount(), static_cast<std::int64_t>(body.size())) << c.name;
    }
}

TEST_F(AppBridgeFinderDeviceTest, DownloadChunkLimitsProgressTotalsAndEmptyBodies) {
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        std::optional<FinderDeviceError> error;
        std::int64_t total;
        std::string content; // of the destination afterwards
    };
    // Every case starts from a total of 42. An announced size replaces it, an announced size of 0
    // becomes 1, and a reply without a size leaves it at 42.
    const std::string full(mebibyte, 'f');
    const Case cases[] = {
        {"chunk of exactly the limit", R"({"ok":true,"size":1048576})", BridgeListener::chunk(full),
         std::nullopt, mebibyte, full},
        {"chunk one byte over the limit", R"({"ok":true,"size":1048577})",
         BridgeListener::length(mebibyte + 1), FinderDeviceError::failed(tryAgain), mebibyte + 1, ""},
        {"empty body", R"({"ok":true,"size":0})", "", std::nullopt, 1, ""},
        {"size of one", R"({"ok":true,"size":1})", BridgeListener::chunk("x"), std::nullopt, 1, "x"},
        {"no size", R"({"ok":true})", BridgeListener::chunk("xy"), std::nullopt, 42, "xy"},
        {"peer closes mid-chunk", R"({"ok":true})",
         BridgeListener::chunk("ab") + BridgeListener::length(10) + "abc", FinderDeviceError::unreachable(),
         42, "ababc"},
        {"peer closes before the end", R"({"ok":true})", BridgeListener::chunk("abc"),
         FinderDeviceError::unreachable(), 42, "abc"},
    };
    for (const Case& c : cases) {
        listener.reset();
        // The closing empty chunk is added only for cases expected to succeed. Failing cases end
        // when the listener closes the connection.
        const bool ends = c.error == std::nullopt;
        // In the "chunk one byte over the limit" case only the length header is sent. The device
        // refuses it before reading any body, which leaves an empty destination.
        answerWith(c.reply + "\n" + c.body + (ends ? BridgeListener::length(0) : ""));
        Progress progress(42);
        const auto destination = directory / "d";
        if (c.error) {
            // A peer that closes mid-stream is reported as unreachable, while a protocol breach is
            // reported as tryAgain.
            EXPECT_EQ(failureOf([&] { device.download("/f", destination, progress); }), *c.error) << c.name;
        } else {
            device.download("/f", destination, progress);
        }
        // A destination written in part stays for the caller, with what arrived of a chunk cut short.
        EXPECT_TRUE(readFile(destination) == c.content) << c.name;
        EXPECT_EQ(progress.totalUnitCount(), c.total) << c.name;
    }
}

// A file that ends short of the size its reply announced changed while it came: the download fails, so that
// nobody takes the part for the whole.
TEST_F(AppBridgeFinderDeviceTest, ADownloadShortOfItsAnnouncedSizeFails) {
    struct Case {
        const char* name;
        std::string reply;
        std::string body;
        std::optional<FinderDeviceError> error;
    };
    // Only falling short of the announced size fails the download. A longer body, or one with no
    // announced size, is accepted as sent.
    const Case cases[] = {
        {"short", R"({"ok":true,"size":10})", BridgeListener::chunk("abc"),
         FinderDeviceError::failed(tryAgain)},
        {"nothing of a file announced", R"({"ok":true,"size":1})", "", FinderDeviceError::failed(tryAgain)},
        {"whole", R"({"ok":true,"size":6})", BridgeListener::chunk("abc") + BridgeListener::chunk("def"),
         std::nullopt},
        {"longer than announced", R"({"ok":true,"size":2})", BridgeListener::chunk("abc"), std::nullopt},
        {"no size announced", R"({"ok":true})", BridgeListener::chunk("abc"), std::nullopt},
    };
    for (const Case& c : cases) {
        listener.reset();
        answerWith(c.reply + "\n" + c.body + BridgeListener::length(0));
        Progress progress(1);
        const auto destination = directory / "d";
        if (c.error) {
            EXPECT_EQ(failureOf([&] { device.download("/f", destination, progress); }), *c.error) << c.name;
        } else {
            EXPECT_NO_THROW(device.download("/f", destination, progress)) << c.name;
        }
    }
}

TEST_F(AppBridgeFinderDeviceTest, DownloadRefusalWritesNothingAndLocalErrorsPassThrough) {
    answerWith(R"({"ok":false,"error":"missing"})"
               "\n");
    Progress progress;
    // A refused download must fail before the destination file is created.
    EXPECT_EQ(failureOf([&] { device.download("/f", directory / "never", progress); }),
              FinderDeviceError::notFound());
    EXPECT_FALSE(std::filesystem::exists(directory / "never"));

    listener.reset();
    answerWith(R"({"ok":true})"
               "\n" +
               BridgeListener::length(0));
    // A local folder that does not exist raises the filesystem error itself, not a
    // FinderDeviceError.
    EXPECT_THROW(device.download("/f", directory / "no" / "such" / "folder", progress),
                 std::filesystem::filesystem_error);
}

TEST_F(AppBridgeFinderDeviceTest, UploadSendsTheFileThenReadsTheReply) {
    const std::string bytes = pattern(2 * mebibyte + 5);
    const auto local = directory / "up";
    writeFile(local, bytes);
    std::string received;
    // The listener reads exactly the announced size, replies, and then collects anything the
    // client sends afterwards.
    listener.emplace(socketPath(), [&](BridgeListener::Exchange& exchange) {
        const Json request = Json::parse(*exchange.readLine());
        received = exchange.read(request["size"].get<std::size_t>());
        exchange.send("{\"ok\":true}\n");
        received += exchange.readToEnd(); // nothing more may come
    });
    // Returns only after the device has read the reply. Resetting the listener afterwards finishes
    // its handler before `received` is read.
    device.upload(local, "/sdcard/up", tovi::files::Date{});
    listener.reset();
    // Equality shows that both the content was right and nothing followed the announced bytes.
    EXPECT_TRUE(received == bytes);
    EXPECT_THROW(device.upload(directory / "missing", "/sdcard/x", tovi::files::Date{}),
                 std::filesystem::filesystem_error);
}

TEST_F(AppBridgeFinderDeviceTest, UploadSendsExactlyTheAnnouncedSizeWhenTheFileChanges) {
    // The file changes while the first piece waits in the socket: the listener reads the request line first
    // and only then lets the bytes flow, so the client reads the rest of the file after the change.
    const auto local = directory / "changing";
    struct Case {
        const char* name;
        std::size_t newSize;
        bool succeeds;
    };
    // Growing the file still sends exactly the 2 MiB announced. Shrinking it makes the upload
    // throw, and the listener then receives only the 1 MiB that exists.
    for (const Case c : {Case{"grew", 3 * mebibyte, true}, Case{"shrank", mebibyte, false}}) {
        writeFile(local, pattern(2 * mebibyte));
        std::string received;
        std::uint64_t announced = 0;
        listener.reset();
        listener.emplace(socketPath(), [&](BridgeListener::Exchange& exchange) {
            announced = Json::parse(*exchange.readLine())["size"].get<std::uint64_t>();
            std::filesystem::resize_file(local, c.newSize);
            received = exchange.read(announced);
            exchange.send("{\"ok\":true}\n");
            received += exchange.readToEnd();
        });
        if (c.succeeds) {
            EXPECT_NO_THROW(device.upload(local, "/sdcard/f", tovi::files::Date{})) << c.name;
        } else {
            EXPECT_THROW(device.upload(local, "/sdcard/f", tovi::files::Date{}),
                         std::filesystem::filesystem_error)
                << c.name;
        }
        listener.reset();
        // The size is announced from the file as it stood before the listener resized it.
        EXPECT_EQ(announced, 2 * mebibyte) << c.name;
        EXPECT_EQ(received.size(), c.succeeds ? 2 * mebibyte : mebibyte) << c.name;
    }
}

TEST_F(AppBridgeFinderDeviceTest, Thumbnails) {
    struct Case {
        const char* name;
        std::string answer;
        std::optional<std::string> image;
        std::optional<FinderDeviceError> error;
    };
    // Sixteen full chunks make exactly 16 MiB, the whole-image limit that the cases below test.
    const std::string big(mebibyte, 'i');
    std::string tooMuch;
    for (int i = 0; i < 16; ++i) {
        tooMuch += BridgeListener::chunk(big);
    }
    // A chunk over one MiB, a total over 16 MiB, or the words "denied" or unknown yield no image
    // without throwing. Only "missing", "offline" and a stream cut short raise errors.
    const Case cases[] = {
        {"two chunks",
         "{\"ok\":true}\n" + BridgeListener::chunk("ab") + BridgeListener::chunk("c") +
             BridgeListener::length(0),
         "abc", std::nullopt},
        {"empty", "{\"ok\":true}\n" + BridgeListener::length(0), "", std::nullopt},
        {"exactly the chunk limit",
         "{\"ok\":true}\n" + BridgeListener::chunk(big) + BridgeListener::length(0), big, std::nullopt},
        {"chunk over the limit", "{\"ok\":true}\n" + BridgeListener::length(mebibyte + 1), std::nullopt,
         std::nullopt},
        {"exactly the whole limit", "{\"ok\":true}\n" + tooMuch + BridgeListener::length(0),
         std::string(16 * mebibyte, 'i'), std::nullopt},
        {"over the whole limit", "{\"ok\":true}\n" + tooMuch + BridgeListener::chunk("x"), std::nullopt,
         std::nullopt},
        {"denied", "{\"error\":\"denied\"}\n", std::nullopt, std::nullopt},
        {"unknown word", "{\"error\":\"nope\"}\n", std::nullopt, std::nullopt},
        {"missing", "{\"error\":\"missing\"}\n", std::nullopt, FinderDeviceError::notFound()},
        {"offline", "{\"error\":\"offline\"}\n", std::nullopt, FinderDeviceError::unreachable()},
        {"cut short", "{\"ok\":true}\n" + BridgeListener::length(5) + "ab", std::nullopt,
         FinderDeviceError::unreachable()},
    };
    for (const Case& c : cases) {
        listener.reset();
        answerWith(c.answer);
        if (c.error) {
            EXPECT_EQ(failureOf([&] { device.thumbnail("/p.jpg", 121); }), *c.error) << c.name;
            continue;
        }
        // An empty stream still yields an empty image rather than none.
        const auto image = device.thumbnail("/p.jpg", 121);
        ASSERT_EQ(image.has_value(), c.image.has_value()) << c.name;
        if (image) {
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(image->data()), image->size()) == *c.image)
                << c.name;
        }
        // Checked after every case that does not throw. The requested size, 121, is sent as a
        // number.
        EXPECT_EQ(lastRequest(),
                  (Json{{"op", "thumbnail"}, {"path", "/p.jpg"}, {"size", 121}, {"device", "FP"}}));
    }
}

TEST_F(AppBridgeFinderDeviceTest, Changes) {
    struct Case {
        std::string reply;
        std::optional<std::vector<std::string>> folders;
        std::optional<std::string> token;
    };
    // "all":true or a malformed folder list gives no folder list, which tells the caller to rescan
    // everything. A token that is not a string is dropped. "all":false with an empty array gives
    // an empty list.
    const Case cases[] = {
        {R"({"ok":true,"token":"t2","folders":["/sdcard/a","/sdcard/b"]})",
         std::vector<std::string>{"/sdcard/a", "/sdcard/b"}, "t2"},
        {R"({"ok":true,"token":"t3","all":true,"folders":["/sdcard/a"]})", std::nullopt, "t3"},
        {R"({"ok":true,"all":false,"folders":[]})", std::vector<std::string>{}, std::nullopt},
        {R"({"ok":true,"token":5,"folders":["/a",1]})", std::nullopt, std::nullopt},
        {R"({"ok":true})", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        listener.reset();
        answerWith(c.reply + "\n");
        const auto changes = device.changes("t1");
        EXPECT_EQ(changes.folders, c.folders) << c.reply;
        EXPECT_EQ(changes.token, c.token) << c.reply;
    }
}

TEST_F(AppBridgeFinderDeviceTest, ReplyLinesHaveALimit) {
    listener.emplace(socketPath(), [](BridgeListener::Exchange& exchange) {
        exchange.readLine();
        exchange.send(R"({"ok":true,"entries":[],"pad":")");
        const std::string pad(mebibyte, 'p');
        // Keeps sending one MiB of padding until more than replyLineLimit has gone out, so the
        // line is over the limit before it ends.
        for (std::size_t sent = 0; sent <= AppBridgeFinderDevice::replyLineLimit; sent += pad.size()) {
            exchange.send(pad);
        }
        exchange.send("\"}\n");
    });
    // An overlong line counts as a malformed reply (tryAgain), not as an unreachable device.
    EXPECT_EQ(failureOf([&] { device.list("/x"); }), FinderDeviceError::failed(tryAgain));
}

TEST_F(AppBridgeFinderDeviceTest, NoListenerIsUnreachable) {
    // First case: there is no socket file at all.
    EXPECT_EQ(failureOf([&] { device.list("/x"); }), FinderDeviceError::unreachable());

    // A socket file that nobody listens on any more.
    std::filesystem::create_directories(socketPath().parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socketPath().c_str());
    // The bound socket is closed without ever listening, leaving a file that refuses connections.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    EXPECT_EQ(failureOf([&] { device.list("/x"); }), FinderDeviceError::unreachable());

    // Without a container, the device fails without any socket to try.
    AppBridgeFinderDevice noContainer("FP", std::nullopt);
    EXPECT_EQ(failureOf([&] { noContainer.list("/x"); }), FinderDeviceError::unreachable());
}

TEST_F(AppBridgeFinderDeviceTest, AListenerThatNeverAnswersTimesOut) {
    listener.emplace(socketPath(), [](BridgeListener::Exchange& exchange) {
        exchange.readLine();
        // Keeps the connection open without replying, so only the device's own timeout can end the
        // call.
        exchange.readToEnd(); // until the client gives up
    });
    // A 50 ms timeout keeps the test short.
    AppBridgeFinderDevice impatient("FP", directory.path(), std::chrono::milliseconds(50));
    EXPECT_EQ(failureOf([&] { impatient.stat("/x"); }), FinderDeviceError::unreachable());
}

TEST_F(AppBridgeFinderDeviceTest, AListenerThatStopsReadingTimesOut) {
    const auto local = directory / "big";
    // 16 MiB is meant to be more than the socket can buffer, so the upload's writes stall once the
    // listener stops reading.
    writeFile(local, pattern(16 * mebibyte));
    std::promise<void> clientDone;
    listener.emplace(socketPath(), [&](BridgeListener::Exchange& exchange) {
        exchange.readLine();
        clientDone.get_future().wait(); // reads nothing more until the client has given up
    });
    AppBridgeFinderDevice impatient("FP", directory.path(), std::chrono::milliseconds(50));
    EXPECT_EQ(failureOf([&] { impatient.upload(local, "/sdcard/big", tovi::files::Date{}); }),
              FinderDeviceError::unreachable());
    // Releases the listener's handler only after the client has failed, so that the handler can
    // return.
    clientDone.set_value();
}

TEST_F(AppBridgeFinderDeviceTest, SocketPathsOver103BytesAreNotTried) {
    // The fixed part of the socket path: the directory, one slash and "/Bridge/files.sock". The
    // padding folder of 'c' fills the path to the exact length under test.
    const std::size_t fixed =
        directory.path().string().size() + std::string("/").size() + std::string("/Bridge/files.sock").size();
    // The strict bound guarantees at least two padding characters, so the 103-byte path can be
    // built.
    ASSERT_LT(fixed + 1, 103u) << "the temporary directory's path is too long for this test";
    for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        const auto container = directory / std::string(length - fixed, 'c');
        AppBridgeFinderDevice padded("FP", container, std::chrono::seconds(30));
        ASSERT_EQ(padded.socketPath()->size(), length);
        BridgeListener answering(container / "Bridge" / "files.sock", [](BridgeListener::Exchange& exchange) {
            exchange.readLine();
            exchange.send("{\"ok\":true}\n");
        });
        // A 103-byte path connects. A 104-byte one fails as unreachable without the listener ever
        // accepting a connection.
        if (length == 103) {
            EXPECT_NO_THROW(padded.makeFolder("/x"));
            EXPECT_EQ(answering.accepted(), 1u);
        } else {
            EXPECT_EQ(failureOf([&] { padded.makeFolder("/x"); }), FinderDeviceError::unreachable());
            EXPECT_EQ(answering.accepted(), 0u);
        }
    }
}

// The phone's files go only to a listener of the same user.
TEST_F(AppBridgeFinderDeviceTest, AListenerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to start a listener as another user";
    }
    const auto container = directory / "shared";
    std::filesystem::create_directories(container / "Bridge");
    // The other user needs search rights on both ancestors and full rights on "Bridge" to create
    // its socket there.
    std::filesystem::permissions(directory.path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(container, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::filesystem::permissions(container / "Bridge", std::filesystem::perms::all);
    // The child writes one byte on this pipe once it listens, so the parent connects only after
    // the socket exists.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // Switches to a non-root user and group. Exit status 3 marks a failed switch, and 4 marks
        // a failed bind or listen.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (container / "Bridge" / "files.sock").c_str());
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(4);
        }
        (void)!::write(ready[1], "r", 1);
        // Status 5 means the client sent at least one byte, which would mean it talked to a
        // listener owned by another user.
        const int connection = ::accept(fd, nullptr, nullptr);
        char byte;
        // Status 0 when the client closed without sending anything.
        ::_exit(::read(connection, &byte, 1) == 0 ? 0 : 5);
    }
    ::close(ready[1]);
    char byte;
    // Blocks until the child listens. A child that exits early closes the pipe, which makes this
    // read return 0 and fail the assertion.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    AppBridgeFinderDevice guarded("FP", container, std::chrono::seconds(30));
    // The device is expected to connect, see the peer is another user, and close the connection
    // without sending anything.
    EXPECT_EQ(failureOf([&] { guarded.makeFolder("/x"); }), FinderDeviceError::unreachable());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    // Status 0 confirms the client connected and closed without writing a request.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
