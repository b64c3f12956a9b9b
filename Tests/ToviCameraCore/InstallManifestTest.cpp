/*
 * Tests writing and reading the install manifest, reading bundle info, and sha256Hex, each
 * reporting bad input as ManifestError.
 */
#include "ToviCameraCore/InstallManifest.hpp"

#include "TemporaryDirectory.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace broker = tovi::camera::broker;
using tovi::testing::TemporaryDirectory;

namespace {

// Writes in binary mode so the bytes land as given; the temporary stream flushes and closes at the
// end of the statement.
void put(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

} // namespace

TEST(InstallManifest, WrittenAndReadBack) {
    TemporaryDirectory directory;
    const broker::InstallManifest manifest{"7", "1.2.3", "/opt/tovi/Tovi Camera", std::string(64, 'a')};
    manifest.write(directory / broker::InstallManifest::fileName);
    EXPECT_EQ(broker::InstallManifest::read(directory / broker::InstallManifest::fileName), manifest);
    // Only the manifest itself may remain after write.
    EXPECT_FALSE(std::filesystem::exists(directory / "Install.json.new"));
}

TEST(InstallManifest, MalformedManifestsAreRefused) {
    TemporaryDirectory directory;
    const auto file = directory / "Install.json";
    const std::string digest(64, '0');
    const auto manifest = [&](const std::string& path, const std::string& sha) {
        return R"({"CFBundleVersion": "1", "CFBundleShortVersionString": "1.0", "helperPath": ")" + path +
               R"(", "helperSha256": ")" + sha + "\"}";
    };
    // Four text fields are required; the helper path must be absolute and the digest 64 hex
    // characters without upper case. The oversized case is valid JSON padded with 70000 spaces, so
    // only its size can refuse it.
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{"},
        {"not an object", "[]"},
        {"missing digest",
         R"({"CFBundleVersion": "1", "CFBundleShortVersionString": "1", "helperPath": "/x"})"},
        {"number for a text", R"({"CFBundleVersion": 1, "CFBundleShortVersionString": "1", "helperPath": "/x",
             "helperSha256": ")" + digest +
                                  "\"}"},
        {"relative helper path", manifest("bin/Tovi Camera", digest)},
        {"short digest", manifest("/x", std::string(63, '0'))},
        {"upper-case digest", manifest("/x", std::string(64, 'A'))},
        {"oversized", manifest("/x", digest) + std::string(70000, ' ')},
    };
    // Before any put the file does not exist, which must also raise ManifestError.
    EXPECT_THROW(broker::InstallManifest::read(file), broker::ManifestError) << "missing file";
    for (const auto& [what, text] : cases) {
        put(file, text);
        EXPECT_THROW(broker::InstallManifest::read(file), broker::ManifestError) << what;
    }
    put(file, manifest("/x", digest));
    EXPECT_NO_THROW(broker::InstallManifest::read(file));
}

TEST(BundleInfo, ReadsTheIdentifierAndVersions) {
    TemporaryDirectory directory;
    // Extra keys such as Other are ignored; the identifier is required, as the next case shows.
    put(directory / "Info.json", R"({"CFBundleIdentifier": "now.zentorvik.camera.extension",
        "CFBundleVersion": "3", "CFBundleShortVersionString": "1.0.3", "Other": [1, 2]})");
    EXPECT_EQ(broker::BundleInfo::read(directory / "Info.json"),
              (broker::BundleInfo{"now.zentorvik.camera.extension", "3", "1.0.3"}));
    put(directory / "Info.json", R"({"CFBundleVersion": "3", "CFBundleShortVersionString": "1.0.3"})");
    EXPECT_THROW(broker::BundleInfo::read(directory / "Info.json"), broker::ManifestError);
}

TEST(Sha256, KnownDigests) {
    TemporaryDirectory directory;
    put(directory / "empty", "");
    put(directory / "abc", "abc");
    // The standard SHA-256 digests of the empty input and of abc.
    EXPECT_EQ(broker::sha256Hex(directory / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(broker::sha256Hex(directory / "abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Larger than one read.
    put(directory / "big", std::string(200000, 'a'));
    EXPECT_EQ(broker::sha256Hex(directory / "big").size(), 64u);
    // A missing file raises ManifestError too.
    EXPECT_THROW(broker::sha256Hex(directory / "missing"), broker::ManifestError);
}
