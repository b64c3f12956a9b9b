/*
 * File helpers on POSIX descriptors: an all-or-nothing replace through a temporary file and a
 * rename, a whole-file read with a size limit, and random hex text. The temporary file is made in
 * the target's own folder so that the rename stays within one file system. Every descriptor is
 * opened close-on-exec, so none leaks into child processes.
 */
#include "ToviReporter/Files.hpp"

#include "Platform/Process/Descriptor.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace tovi::reporter {

bool writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, bool durable) {
    // mkostemp replaces the six X characters in place, which is why the name is a mutable string.
    // The same string then serves rename and unlink.
    std::string temporary = (path.parent_path() / ".tmp-XXXXXX").string();
    process::UniqueFd descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!descriptor) {
        return false;
    }
    const bool written =
        process::writeAll(descriptor.get(), std::as_bytes(std::span(bytes.data(), bytes.size()))) == 0 &&
        (!durable || ::fsync(descriptor.get()) == 0);
    // The close result is checked too, because a write error may show up only when the file is
    // closed.
    const bool closed = descriptor.close() == 0;
    if (!written || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself lasts only once the folder is on disk too.
    if (!durable) {
        return true;
    }
    // Failure to open or sync the folder is ignored; the new file is already in place, so the
    // answer stays true.
    if (const process::UniqueFd folder(
            ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folder) {
        ::fsync(folder.get());
    }
    return true;
}

std::optional<std::string> readFile(const std::filesystem::path& path, std::uintmax_t limit) {
    const process::UniqueFd descriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!descriptor) {
        return std::nullopt;
    }
    std::string all;
    std::array<std::byte, 16384> buffer{};
    for (;;) {
        const ssize_t got = process::readSome(descriptor.get(), buffer);
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        // Comparing against limit minus the size so far cannot overflow even when limit is the
        // maximum. With limit 10, 8 bytes held and 3 bytes read, 3 > 2 fails the read; a file of
        // exactly `limit` bytes passes.
        if (static_cast<std::uintmax_t>(got) > limit - all.size()) {
            return std::nullopt;
        }
        all.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(got));
    }
    return all;
}

std::string randomHex(std::size_t bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::random_device random; // the kernel's random source on Linux
    std::string hex;
    hex.reserve(bytes * 2);
    for (std::size_t i = 0; i < bytes; ++i) {
        // Each byte takes only the low 8 bits of one draw. A byte of 0xa7 becomes "a7", so the
        // text is always twice `bytes` long.
        const auto byte = static_cast<unsigned>(random()) & 0xffU;
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0xfU]);
    }
    return hex;
}

} // namespace tovi::reporter
