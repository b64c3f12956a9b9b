#include "ToviFiles/IndexSaver.hpp"

#include "CountingIdentifiers.hpp"
#include "Platform/Dispatch/ConcurrentQueue.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "TemporaryDirectory.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <sys/stat.h>

using tovi::files::DeviceIndex;
using tovi::files::IndexSaver;

namespace {

// The domain's queue and the writing queue run on executors of their own, so that a test can let copies be
// taken while a write waits.
struct IndexSaverTest : ::testing::Test {
    tovi::testing::TemporaryDirectory directory;
    tovi::testing::CountingIdentifiers identifiers;
    tovi::dispatch::ManualExecutor domainExecutor;
    tovi::dispatch::ManualExecutor writingExecutor;
    tovi::dispatch::Queue& domain = domainExecutor.makeQueue("now.zentorvik.files");
    tovi::dispatch::Queue& writing = writingExecutor.makeQueue("now.zentorvik.files.transfers");
    DeviceIndex index{identifiers};
    int copies = 0;

    std::filesystem::path file() const { return directory / "index.json"; }

    std::unique_ptr<IndexSaver> makeSaver() {
        return std::make_unique<IndexSaver>(file(), domain, writing, [this] {
            ++copies;
            return index.snapshot();
        });
    }

    // The index as the file holds it, or absent when there is no file.
    std::optional<DeviceIndex> saved() const {
        std::ifstream in(file(), std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        return DeviceIndex::fromJSON(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    static bool toJSONHas(const DeviceIndex& held, const std::string& path) {
        return held.toJSON().find("\"" + path + "\"") != std::string::npos;
    }
};

} // namespace

TEST_F(IndexSaverTest, SavesAskedBeforeTheQueueGetsToThemMakeOneCopy) {
    auto saver = makeSaver();
    saver->save();
    index.id("/sdcard/a");
    saver->save();
    saver->save();
    domainExecutor.runReady();
    EXPECT_EQ(copies, 1);
    // Taken, not written: the encoding and the write wait for the writing queue.
    EXPECT_FALSE(std::filesystem::exists(file()));
    writingExecutor.runReady();
    EXPECT_TRUE(toJSONHas(*saved(), "/sdcard/a"));

    // A save after the copy was taken makes a copy of its own.
    index.id("/sdcard/b");
    saver->save();
    domainExecutor.runReady();
    writingExecutor.runReady();
    EXPECT_EQ(copies, 2);
    EXPECT_TRUE(toJSONHas(*saved(), "/sdcard/b"));
}

// Copies taken while a write waits replace one another; the file ends with the newest.
TEST_F(IndexSaverTest, TheFileEndsWithTheNewestCopy) {
    auto saver = makeSaver();
    for (const char* path : {"/sdcard/first", "/sdcard/second", "/sdcard/third"}) {
        index.id(path);
        saver->save();
        domainExecutor.runReady();
    }
    EXPECT_EQ(copies, 3);
    EXPECT_EQ(writingExecutor.pending(), 1u); // one writer, however many copies
    writingExecutor.runReady();
    const std::string json = saved()->toJSON();
    EXPECT_NE(json.find("/sdcard/third"), std::string::npos);
    EXPECT_EQ(writingExecutor.pending(), 0u);
}

TEST_F(IndexSaverTest, ACopyAskedBeforeTheSaverWentIsNeverTaken) {
    auto saver = makeSaver();
    saver->save();
    saver.reset();
    domainExecutor.runReady();
    writingExecutor.runReady();
    EXPECT_EQ(copies, 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(IndexSaverTest, AFailedWriteIsDroppedAndTheNextSaveWritesAgain) {
    std::filesystem::create_directory(file()); // a folder where the file should be
    auto saver = makeSaver();
    saver->save();
    domainExecutor.runReady();
    EXPECT_NO_THROW(writingExecutor.runReady());
    std::filesystem::remove(file());
    saver->save();
    domainExecutor.runReady();
    writingExecutor.runReady();
    EXPECT_TRUE(saved().has_value());
}

// The file is written again only when the index changed, or when the file is no longer the one written.
TEST_F(IndexSaverTest, WhatTheFileHoldsAlreadyIsNotWrittenAgain) {
    // A file written again is a new file put in the old one's place.
    const auto inode = [this] {
        struct stat status {};
        return ::stat(file().c_str(), &status) == 0 ? status.st_ino : 0;
    };
    const auto saveAndWrite = [this](IndexSaver& saver) {
        saver.save();
        domainExecutor.runReady();
        writingExecutor.runReady();
    };
    index.id("/sdcard/a");
    auto saver = makeSaver();
    saveAndWrite(*saver);
    const auto written = inode();
    ASSERT_NE(written, 0u);
    saveAndWrite(*saver);
    EXPECT_EQ(inode(), written) << "the index as it was";
    index.id("/sdcard/a");
    saveAndWrite(*saver);
    EXPECT_EQ(inode(), written) << "an identifier asked for again changes nothing";

    index.places = tovi::files::DevicePlace::discover(std::vector<std::string>{"Music"}, std::nullopt);
    saveAndWrite(*saver);
    EXPECT_NE(inode(), written) << "the places changed";
    EXPECT_EQ(saved()->places, index.places);

    std::filesystem::remove(file());
    saveAndWrite(*saver);
    EXPECT_TRUE(toJSONHas(*saved(), "/sdcard/a")) << "the file went";

    // An index read from its file is what the file holds.
    auto reader = makeSaver();
    reader->fileHolds(index.snapshot());
    const auto read = inode();
    saveAndWrite(*reader);
    EXPECT_EQ(inode(), read);
    index.id("/sdcard/b");
    saveAndWrite(*reader);
    EXPECT_TRUE(toJSONHas(*saved(), "/sdcard/b"));
}

// On real queues: waiting returns once the save asked before it is on disk.
TEST(IndexSaverOnThreads, WaitingReturnsOnceTheSaveIsOnDisk) {
    tovi::testing::TemporaryDirectory directory;
    tovi::testing::CountingIdentifiers identifiers;
    tovi::dispatch::SerialQueue domain("now.zentorvik.files");
    tovi::dispatch::ConcurrentQueue writing("now.zentorvik.files.transfers", 2);
    DeviceIndex index(identifiers);
    IndexSaver saver(directory / "index.json", domain, writing, [&] { return index.snapshot(); });
    domain.sync([&] { index.id("/sdcard/last"); });
    saver.save();
    saver.waitUntilSaved();
    std::ifstream in(directory / "index.json", std::ios::binary);
    const std::string json(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(json.find("/sdcard/last"), std::string::npos);
}
