// The extension's Info.json and the Install.json beside the installed extension, which any program of the
// user may have written: read from a real file as the extension reads them.

#include "ToviCameraCore/InstallManifest.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tovi::camera::broker;

namespace {

std::filesystem::path scratchFile() {
    char folder[] = "/tmp/tovi-fuzz-install-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::abort();
    }
    return std::filesystem::path(folder) / InstallManifest::fileName;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path file = scratchFile();
    const int descriptor = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (descriptor < 0 || ::write(descriptor, data, size) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    ::close(descriptor);
    try {
        BundleInfo::read(file);
    } catch (const ManifestError&) {
    }
    try {
        const InstallManifest manifest = InstallManifest::read(file);
        // What is read is what it writes back.
        manifest.write(file);
        if (InstallManifest::read(file) != manifest) {
            __builtin_trap();
        }
    } catch (const ManifestError&) {
    }
    return 0;
}
