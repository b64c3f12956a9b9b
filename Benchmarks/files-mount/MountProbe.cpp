// files-mount-probe: the timed parts of the files-mount benchmark, each printing its seconds.
//   bridge-read <group container> <fingerprint> <phone path> <destination>   the bridge download alone
//   bridge-list <group container> <fingerprint> <phone folder>               the bridge's "list" exchange alone
//   read <file>                                                              read a file through, 1 MiB at a time
//   list <folder>                                                            list a folder with names and types

#include "Platform/FileProvider/Progress.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
    std::fprintf(stderr, "usage: files-mount-probe bridge-read|bridge-list|read|list ...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string what = argv[1];
    const auto start = Clock::now();
    if (what == "bridge-read" && argc == 6) {
        tovi::files::AppBridgeFinderDevice device(argv[3], std::filesystem::path(argv[2]));
        tovi::fileprovider::Progress progress(1);
        device.download(argv[4], argv[5], progress);
        std::printf("%.4f %lld\n", since(start), static_cast<long long>(progress.completedUnitCount()));
    } else if (what == "bridge-list" && argc == 5) {
        tovi::files::AppBridgeFinderDevice device(argv[3], std::filesystem::path(argv[2]));
        const auto entries = device.list(argv[4]);
        std::printf("%.4f %zu\n", since(start), entries.size());
    } else if (what == "read" && argc == 3) {
        const int file = ::open(argv[2], O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            std::perror(argv[2]);
            return 1;
        }
        std::vector<char> buffer(1 << 20);
        long long total = 0;
        for (ssize_t got; (got = ::read(file, buffer.data(), buffer.size())) > 0;) {
            total += got;
        }
        ::close(file);
        std::printf("%.4f %lld\n", since(start), total);
    } else if (what == "list" && argc == 3) {
        DIR* folder = ::opendir(argv[2]);
        if (folder == nullptr) {
            std::perror(argv[2]);
            return 1;
        }
        std::size_t count = 0;
        while (const dirent* entry = ::readdir(folder)) {
            count += entry->d_name[0] == '.' ? 0 : 1;
        }
        ::closedir(folder);
        std::printf("%.4f %zu\n", since(start), count);
    } else {
        return usage();
    }
}
