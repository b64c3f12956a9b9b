// files-mount-probe: the timed parts of the files-mount benchmark, each printing its seconds.
//   bridge-read <group container> <fingerprint> <phone path> <destination>   the bridge download alone
//   bridge-list <group container> <fingerprint> <phone folder>               the bridge's "list" exchange
//   alone read <file>                                                              read a file through, 1 MiB
//   at a time list <folder>                                                            list a folder with
//   names and types ls-l <folder>                                                            `ls -l` of a
//   folder (its seconds and
//                                                                            its CPU seconds)
//   make-files <folder> <count> <digits>      the bridge stand-in's "many" on a local disk: IMG_<number>.jpg,
//                                             numbers zero-padded to <digits>, each holding its number
//   saved-index <file> <folders> <entries>    a saved index of <folders> cached listings of <entries> files
//                                             each, every entry with its identifier (the seconds it took)

#include "Platform/FileProvider/Progress.hpp"
#include "ToviAdapters/Files/AppBridgeFinderDevice.hpp"
#include "ToviCore/Files/Domain/DeviceIndex.hpp"

#include <chrono>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int usage() {
    std::fprintf(
        stderr,
        "usage: files-mount-probe bridge-read|bridge-list|read|list|ls-l|make-files|saved-index ...\n");
    return 2;
}

std::string numbered(long number, int digits) {
    std::string text = std::to_string(number);
    return "IMG_" + std::string(static_cast<std::size_t>(std::max(0, digits - int(text.size()))), '0') +
           text + ".jpg";
}

// `ls -l <folder>` with its output thrown away: its seconds, and the CPU seconds it took.
int longListing(const char* folder) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const char* arguments[] = {"ls", "-l", "--color=never", folder, nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    if (posix_spawnp(&child, "ls", &actions, nullptr, const_cast<char**>(arguments), environ) != 0) {
        std::perror("ls");
        return 1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "ls -l %s failed\n", folder);
        return 1;
    }
    const double seconds = since(start);
    const auto cpu = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    std::printf("%.4f %.4f\n", seconds, cpu(usage.ru_utime) + cpu(usage.ru_stime));
    return 0;
}

int makeFiles(const std::filesystem::path& folder, long count, int digits) {
    std::filesystem::create_directories(folder);
    for (long number = 0; number < count; ++number) {
        std::ofstream(folder / numbered(number, digits)) << number;
    }
    return 0;
}

// Listings as Tovi Files keeps them after showing them: every entry of a folder with the identifier of its
// path.
int savedIndex(const std::filesystem::path& file, long folders, long entries) {
    using tovi::files::Date;
    using tovi::files::DeviceIndex;
    DeviceIndex index;
    std::vector<DeviceIndex::Entry> listing;
    std::vector<DeviceIndex::Shown> shown;
    for (long folder = 0; folder < folders; ++folder) {
        listing.clear();
        for (long number = 0; number < entries; ++number) {
            listing.push_back(DeviceIndex::Entry{numbered(number, 6), false, 1'000'000 + number,
                                                 Date::fromUnix(1.7e9 + number)});
        }
        index.record("/sdcard/DCIM/Folder " + std::to_string(folder), listing, shown);
    }
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    index.snapshot().writeJSON(
        [&out](std::string_view piece) { out.write(piece.data(), std::streamsize(piece.size())); });
    return out.good() ? 0 : 1;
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
    } else if (what == "ls-l" && argc == 3) {
        return longListing(argv[2]);
    } else if (what == "make-files" && argc == 5) {
        return makeFiles(argv[2], std::stol(argv[3]), std::stoi(argv[4]));
    } else if (what == "saved-index" && argc == 5) {
        const int status = savedIndex(argv[2], std::stol(argv[3]), std::stol(argv[4]));
        std::printf("%.4f\n", since(start));
        return status;
    } else {
        return usage();
    }
}
