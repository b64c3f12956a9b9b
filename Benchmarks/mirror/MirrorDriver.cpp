// Feeds an H.264 clip to "ToviDecode mirror" as the main application would, and measures it.
//
//   mirror-driver throughput <ToviDecode> <clip.h264> <picture file> <W> <H> <w> <h>
//       writes the whole record stream as fast as the program takes it; prints "<pictures> <seconds> <cpu>",
//       the seconds from starting the program to its end and the processor seconds it used (user and system,
//       all its threads).
//   mirror-driver latency <ToviDecode> <clip.h264> <picture file> <W> <H> <w> <h>
//       writes one access unit at a time and waits for its "F" line; prints "<pictures> <median ms>", the
//       time from the last byte of a record to its line.
//   mirror-driver measure <program> [arguments...]
//       runs another program to its end, its standard streams on /dev/null; prints "<seconds> <cpu>" as
//       above.
//
// The clip must carry an access unit delimiter before every access unit (x264's aud=1).

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr std::size_t pieceBytes = 1'048'575;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "mirror-driver: %s\n", why.c_str());
    std::exit(1);
}

bool delimiterAt(const Bytes& bytes, std::size_t at) {
    return at + 5 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 &&
           bytes[at + 3] == 1 && (bytes[at + 4] & 0x1F) == 9;
}

void appendRecord(Bytes& out, const std::uint8_t* payload, std::size_t length) {
    out.push_back(1);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), payload, payload + length);
}

// The records of each access unit, cut as the sender cuts long ones.
std::vector<Bytes> accessUnitRecords(const Bytes& clip) {
    std::vector<Bytes> units;
    std::size_t start = 0;
    for (std::size_t at = 1; at <= clip.size(); ++at) {
        if (at != clip.size() && !delimiterAt(clip, at)) {
            continue;
        }
        Bytes records;
        std::size_t offset = start;
        while (at - offset >= pieceBytes) {
            appendRecord(records, clip.data() + offset, pieceBytes);
            offset += pieceBytes;
        }
        appendRecord(records, clip.data() + offset, at - offset);
        units.push_back(std::move(records));
        start = at;
    }
    return units;
}

void writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("the program stopped reading");
        }
        done += static_cast<std::size_t>(n);
    }
}

class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    bool next(std::string& line) {
        for (;;) {
            const auto feed = pending_.find('\n');
            if (feed != std::string::npos) {
                line = pending_.substr(0, feed);
                pending_.erase(0, feed + 1);
                return true;
            }
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    std::string pending_;
};

struct Child {
    pid_t pid;
    int input;
    int output;
};

// Starts the program with pipes on its standard input and output, or, `quiet`, with every standard stream on
// /dev/null; a program named without a folder is looked up on PATH.
Child start(const std::string& program, const std::vector<std::string>& arguments, bool quiet = false) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (!quiet && (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)) {
        fail("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> texts{program};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : texts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        fail("cannot start " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    if (quiet) {
        return {pid, -1, -1};
    }
    ::close(in[0]);
    ::close(out[1]);
    return {pid, in[1], out[0]};
}

int reap(pid_t pid, double& cpu) {
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            fail("cannot wait for the program");
        }
    }
    const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int finish(Child& child) {
    ::close(child.input);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    ::close(child.output);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "measure") {
        const auto begin = Clock::now();
        Child child = start(argv[2], std::vector<std::string>(argv + 3, argv + argc), true);
        double cpu = 0;
        const int status = reap(child.pid, cpu);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        if (status != 0) {
            fail(std::string(argv[2]) + " failed");
        }
        std::printf("%.6f %.6f\n", seconds, cpu);
        return 0;
    }
    if (argc != 9) {
        fail("usage: mirror-driver throughput|latency <ToviDecode> <clip.h264> <picture file> <W> <H> <w> "
             "<h>");
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argv[1];
    std::ifstream in(argv[3], std::ios::binary);
    const Bytes clip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto units = accessUnitRecords(clip);
    const std::vector<std::string> arguments = {"mirror", "--frames",     argv[4], "--width",
                                                argv[5],  "--height",     argv[6], "--out-width",
                                                argv[7],  "--out-height", argv[8]};
    std::string line;
    if (mode == "throughput") {
        Bytes all;
        for (const auto& unit : units) {
            all.insert(all.end(), unit.begin(), unit.end());
        }
        const auto begin = Clock::now();
        Child child = start(argv[2], arguments);
        std::thread writer([&] {
            writeAll(child.input, all);
            ::close(child.input);
            child.input = -1;
        });
        LineReader lines(child.output);
        long pictures = 0;
        while (lines.next(line)) {
            pictures += line.starts_with("F ") ? 1 : 0;
        }
        writer.join();
        double cpu = 0;
        const int status = reap(child.pid, cpu);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        ::close(child.output);
        if (status != 0) {
            fail("the program failed");
        }
        std::printf("%ld %.6f %.6f\n", pictures, seconds, cpu);
        return 0;
    }
    if (mode != "latency") {
        fail("unknown mode " + mode);
    }
    Child child = start(argv[2], arguments);
    LineReader lines(child.output);
    if (!lines.next(line) || line != "READY") {
        fail("no READY");
    }
    std::vector<double> latencies;
    for (const auto& unit : units) {
        writeAll(child.input, unit);
        const auto written = Clock::now();
        do {
            if (!lines.next(line)) {
                fail("the program ended early");
            }
        } while (!line.starts_with("F "));
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - written).count());
    }
    if (finish(child) != 0) {
        fail("the program failed");
    }
    std::sort(latencies.begin(), latencies.end());
    std::printf("%zu %.3f\n", latencies.size(), latencies[latencies.size() / 2]);
    return 0;
}
