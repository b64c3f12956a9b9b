// files-load-probe, the readers of the files-load benchmark:
//   sums <tree>                                 prints "<sum> <path>" for every file in the tree's folders
//   run <tree> <sums> <seconds> <readers> [programs|calls]
//                                               readers that each, until the time is up, pick a random file
//                                               and run `cat` on it (70 %) or a random folder and run `ls -l`
//                                               on it (30 %), checking the bytes `cat` writes against the
//                                               file's sum; with "calls", the readers make the same system
//                                               calls themselves instead of running programs, which shows
//                                               what the file system alone can serve. Prints one line:
//   <operations> <reads> <listings> <wall seconds> <CPU seconds> <median read ms> <failures>
//   where the CPU seconds are this process's and those of the programs it ran.

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Expected {
    std::string path; // below the tree
    std::uint64_t sum = 0;
};

// FNV-1a over the bytes: enough to tell a wrong byte from the right one.
std::uint64_t sumOf(const char* bytes, std::size_t size, std::uint64_t sum) {
    for (std::size_t i = 0; i < size; ++i) {
        sum = (sum ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ULL;
    }
    return sum;
}

constexpr std::uint64_t sumStart = 14695981039346656037ULL;

// Runs a program with its standard output on a pipe; answers its process and the pipe's reading end, or
// -1 for both when it cannot start.
std::pair<pid_t, int> spawn(const std::vector<std::string>& arguments) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return {-1, -1};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failed = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    if (failed != 0) {
        ::close(ends[0]);
        return {-1, -1};
    }
    return {child, ends[0]};
}

// Waits for a program run by spawn(); answers whether it ended with status 0.
bool succeeded(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `cat <path>`, its output checked against the file's sum.
bool catFile(const std::string& path, std::uint64_t expected, std::vector<char>& buffer) {
    const auto [child, output] = spawn({"/bin/cat", path});
    if (child < 0) {
        return false;
    }
    std::uint64_t sum = sumStart;
    ssize_t got = 0;
    while ((got = ::read(output, buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            sum = sumOf(buffer.data(), static_cast<std::size_t>(got), sum);
        }
    }
    ::close(output);
    return succeeded(child) && got == 0 && sum == expected;
}

// `ls -l <folder>`, its output read and dropped.
bool listFolder(const std::string& folder, std::vector<char>& buffer) {
    const auto [child, output] = spawn({"/bin/ls", "-l", folder});
    if (child < 0) {
        return false;
    }
    ssize_t got = 0;
    while ((got = ::read(output, buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR)) {
    }
    ::close(output);
    return succeeded(child) && got == 0;
}

// What `cat` does, in this process.
bool readWhole(const std::string& path, std::uint64_t expected, std::vector<char>& buffer) {
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return false;
    }
    std::uint64_t sum = sumStart;
    ssize_t got = 0;
    while ((got = ::read(file, buffer.data(), buffer.size())) > 0) {
        sum = sumOf(buffer.data(), static_cast<std::size_t>(got), sum);
    }
    ::close(file);
    return got == 0 && sum == expected;
}

// What `ls -l` does, in this process.
bool listLong(const std::string& folder, std::vector<char>&) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) {
        return false;
    }
    while (const dirent* entry = ::readdir(directory)) {
        struct stat attributes {};
        ::fstatat(::dirfd(directory), entry->d_name, &attributes, AT_SYMLINK_NOFOLLOW);
    }
    ::closedir(directory);
    return true;
}

// CPU seconds of this process and of the programs it ran and waited for.
double cpuSeconds() {
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += seconds(usage.ru_utime) + seconds(usage.ru_stime);
    }
    return total;
}

} // namespace

int sums(const std::filesystem::path& tree) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (entry.is_regular_file()) {
            found.push_back(std::filesystem::relative(entry.path(), tree));
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<char> buffer(128 * 1024);
    for (const auto& path : found) {
        std::ifstream in(tree / path, std::ios::binary);
        std::uint64_t sum = sumStart;
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
            sum = sumOf(buffer.data(), static_cast<std::size_t>(in.gcount()), sum);
        }
        std::printf("%llu %s\n", static_cast<unsigned long long>(sum), path.c_str());
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "sums") {
        return sums(argv[2]);
    }
    const bool calls = argc == 7 && std::string(argv[6]) == "calls";
    if ((argc != 6 && argc != 7) || std::string(argv[1]) != "run" ||
        (argc == 7 && !calls && std::string(argv[6]) != "programs")) {
        std::fprintf(stderr, "usage: files-load-probe sums <tree> | run <tree> <sums> <seconds> <readers> "
                             "[programs|calls]\n");
        return 2;
    }
    const auto read = calls ? readWhole : catFile;
    const auto list = calls ? listLong : listFolder;
    const std::string tree = argv[2];
    const double seconds = std::stod(argv[4]);
    const int readers = std::stoi(argv[5]);
    std::vector<Expected> files;
    std::vector<std::string> folders;
    {
        std::ifstream in(argv[3]);
        Expected line;
        // Paths may hold blanks: the rest of the line after the sum and one blank.
        while (in >> line.sum && in.get() == ' ' && std::getline(in, line.path)) {
            files.push_back(line);
            const std::string folder = line.path.substr(0, line.path.rfind('/'));
            if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
                folders.push_back(folder);
            }
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "files-load-probe: no files in %s\n", argv[2]);
        return 2;
    }

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> reads{0}, listings{0}, bad{0};
    std::vector<std::vector<double>> readTimes(static_cast<std::size_t>(readers));
    const double cpuBefore = cpuSeconds();
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int reader = 0; reader < readers; ++reader) {
        threads.emplace_back([&, reader] {
            std::mt19937_64 random(static_cast<std::uint64_t>(reader) * 7919 + 1);
            std::vector<char> buffer(128 * 1024);
            auto& times = readTimes[static_cast<std::size_t>(reader)];
            while (!stop.load(std::memory_order_relaxed)) {
                if (random() % 10 < 7) {
                    const auto& file = files[random() % files.size()];
                    const auto began = Clock::now();
                    if (!read(tree + "/" + file.path, file.sum, buffer)) {
                        ++bad;
                    }
                    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
                    ++reads;
                } else {
                    if (!list(tree + "/" + folders[random() % folders.size()], buffer)) {
                        ++bad;
                    }
                    ++listings;
                }
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;
    std::vector<double> all;
    for (const auto& times : readTimes) {
        all.insert(all.end(), times.begin(), times.end());
    }
    double median = 0;
    if (!all.empty()) {
        std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
        median = all[all.size() / 2];
    }
    std::printf("%llu %llu %llu %.3f %.3f %.3f %llu\n", static_cast<unsigned long long>(reads + listings),
                static_cast<unsigned long long>(reads.load()),
                static_cast<unsigned long long>(listings.load()), wall, cpu, median,
                static_cast<unsigned long long>(bad.load()));
    return bad == 0 ? 0 : 1;
}
