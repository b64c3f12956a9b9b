/*
 * Reads and writes the JSON files that describe an installed bundle and its helper, and computes
 * SHA-256 digests. Both readers load at most 64 KiB through readJson, require an object and pull
 * string fields with textField, each failure becoming a ManifestError that names the file.
 * InstallManifest also demands an absolute helper path and a lower-case hex digest. write replaces
 * the file by writing a sibling with ".new" appended, syncing it and renaming it over the old one.
 */
#include "ToviCameraCore/InstallManifest.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <nettle/sha2.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::camera::broker {

namespace {

using Json = nlohmann::json;

// Both files are a few lines; anything much larger is not ours.
constexpr std::size_t maxFileBytes = 64 * 1024;

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& why) {
    throw ManifestError("can't read " + file.string() + ": " + why);
}

Json readJson(const std::filesystem::path& file) {
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    process::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        fail(file, std::strerror(errno));
    }
    std::string text;
    std::array<std::byte, 4096> buffer;
    for (;;) {
        const ssize_t got = process::readSome(descriptor.get(), buffer);
        if (got < 0) {
            fail(file, std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // Checked before appending, so a file of exactly 65,536 bytes is read and one byte more
        // fails.
        if (text.size() + static_cast<std::size_t>(got) > maxFileBytes) {
            fail(file, "longer than " + std::to_string(maxFileBytes) + " bytes");
        }
        text.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
    }
    // Parsing without exceptions yields a discarded value for bad text, which is not an object and
    // fails below.
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) {
        fail(file, "not a JSON object");
    }
    return json;
}

std::string textField(const Json& json, const char* key, const std::filesystem::path& file) {
    const auto found = json.find(key);
    // A missing key and a value of another type both fail with the same message.
    if (found == json.end() || !found->is_string()) {
        fail(file, std::string("no text \"") + key + "\"");
    }
    return found->get<std::string>();
}

bool isDigest(const std::string& text) {
    // Exactly 64 digits of 0-9 and a-f; upper-case digits fail.
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

BundleInfo BundleInfo::read(const std::filesystem::path& file) {
    const Json json = readJson(file);
    return BundleInfo{textField(json, "CFBundleIdentifier", file), textField(json, "CFBundleVersion", file),
                      textField(json, "CFBundleShortVersionString", file)};
}

InstallManifest InstallManifest::read(const std::filesystem::path& file) {
    const Json json = readJson(file);
    InstallManifest manifest{textField(json, "CFBundleVersion", file),
                             textField(json, "CFBundleShortVersionString", file),
                             textField(json, "helperPath", file), textField(json, "helperSha256", file)};
    // A relative helper path would depend on the reader's working directory, so it is refused.
    if (!manifest.helperPath.is_absolute()) {
        fail(file, "the helper's path " + manifest.helperPath.string() + " is not absolute");
    }
    if (!isDigest(manifest.helperSha256)) {
        fail(file, "the helper's digest is not 64 lower-case hexadecimal digits");
    }
    return manifest;
}

void InstallManifest::write(const std::filesystem::path& file) const {
    const Json json = {{"CFBundleVersion", version},
                       {"CFBundleShortVersionString", shortVersion},
                       {"helperPath", helperPath.string()},
                       {"helperSha256", helperSha256}};
    const std::string text = json.dump(4) + "\n";
    std::filesystem::path temporary = file;
    temporary += ".new";
    process::UniqueFd descriptor(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!descriptor) {
        throw ManifestError("can't write " + temporary.string() + ": " + std::strerror(errno));
    }
    const int error = process::writeAll(descriptor.get(), std::as_bytes(std::span(text)));
    // fsync before rename, so the new name never points at contents not yet on disk.
    if (error != 0 || ::fsync(descriptor.get()) != 0) {
        // errno is read right away; unlink below may change it.
        const int failure = error != 0 ? error : errno;
        ::unlink(temporary.c_str());
        throw ManifestError("can't write " + temporary.string() + ": " + std::strerror(failure));
    }
    // The descriptor is closed before the rename.
    descriptor.reset();
    // rename replaces the old file in one step; on failure the old file stays as it was and the
    // temporary is removed.
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        throw ManifestError("can't write " + file.string() + ": " + std::strerror(failure));
    }
}

std::string sha256Hex(int descriptor, std::uint64_t limit) {
    sha256_ctx context;
    sha256_init(&context);
    std::array<std::byte, 65536> buffer;
    for (std::uint64_t total = 0;;) {
        const ssize_t got = process::readSome(descriptor, buffer);
        if (got < 0) {
            throw ManifestError(std::string("can't read for a digest: ") + std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        total += static_cast<std::uint64_t>(got);
        // The limit is checked before hashing: a file of exactly `limit` bytes passes, one byte
        // more throws.
        if (total > limit) {
            throw ManifestError("more than " + std::to_string(limit) + " bytes to digest");
        }
        sha256_update(&context, static_cast<std::size_t>(got),
                      reinterpret_cast<const std::uint8_t*>(buffer.data()));
    }
    std::uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&context, sizeof digest, digest);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Two digits a byte, high nibble first: byte 0x3c becomes "3c", 64 characters in all.
    for (const std::uint8_t byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

std::string sha256Hex(const std::filesystem::path& file) {
    process::UniqueFd descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        throw ManifestError("can't read " + file.string() + ": " + std::strerror(errno));
    }
    // Uses the descriptor overload with its default limit; the descriptor closes on return or
    // throw.
    return sha256Hex(descriptor.get());
}

} // namespace tovi::camera::broker
