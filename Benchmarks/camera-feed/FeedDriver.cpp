// Feeds an H.264 clip as the main application would, to "Tovi Camera feed-h264" or "ToviDecode mirror", and
// measures the run.
//
//   camera-feed-driver <D|F> <clip.h264> <preview file|-> <slot width> <slot height> <program> <arguments...>
//       writes a preview-on record for the file (unless "-") and then the clip's records as fast as the
//       program takes them; counts the lines that are <D|F> or begin with it and a blank; prints "<pictures>
//       <wall seconds> <cpu seconds>", from starting the program to its end, its CPU time (all its threads)
//       included.
//
// The clip must carry an access unit delimiter before every access unit (x264's aud=1).
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
constexpr std::size_t pieceBytes = 1'048'575;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "camera-feed-driver: %s\n", why.c_str());
    std::exit(1);
}

void appendRecord(Bytes& out, std::uint8_t kind, const std::uint8_t* payload, std::size_t length) {
    out.push_back(kind);
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    out.insert(out.end(), payload, payload + length);
}

bool delimiterAt(const Bytes& bytes, std::size_t at) {
    return at + 5 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 &&
           bytes[at + 3] == 1 && (bytes[at + 4] & 0x1F) == 9;
}

// The clip's access units as video records, cut as the sender cuts long ones.
void appendClip(Bytes& out, const Bytes& clip) {
    std::size_t start = 0;
    for (std::size_t at = 1; at <= clip.size(); ++at) {
        if (at != clip.size() && !delimiterAt(clip, at)) {
            continue;
        }
        std::size_t offset = start;
        while (at - offset >= pieceBytes) {
            appendRecord(out, 1, clip.data() + offset, pieceBytes);
            offset += pieceBytes;
        }
        appendRecord(out, 1, clip.data() + offset, at - offset);
        start = at;
    }
}

void appendBigEndian(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        fail("usage: camera-feed-driver <D|F> <clip.h264> <preview file|-> <slot width> <slot height> "
             "<program> "
             "<arguments...>");
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string counted = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    const Bytes clip{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Bytes input;
    if (std::string(argv[3]) != "-") {
        Bytes preview(argv[3], argv[3] + std::char_traits<char>::length(argv[3]));
        preview.push_back(0);
        appendBigEndian(preview, static_cast<std::uint32_t>(std::atoi(argv[4])));
        appendBigEndian(preview, static_cast<std::uint32_t>(std::atoi(argv[5])));
        appendRecord(input, 3, preview.data(), preview.size());
    }
    appendClip(input, clip);

    int toChild[2];
    int fromChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        fail("no pipes");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> arguments(argv + 6, argv + argc);
    arguments.push_back(nullptr);
    const auto begin = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[6], &actions, nullptr, arguments.data(), environ) != 0) {
        fail(std::string("cannot start ") + argv[6]);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(toChild[1], input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                break;
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(toChild[1]);
    });
    long pictures = 0;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fromChild[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
            const std::string line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            pictures += line == counted || line.starts_with(counted + " ") ? 1 : 0;
        }
    }
    writer.join();
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("the program failed");
    }
    std::printf("%ld %.6f %.6f\n", pictures, seconds, cpu);
}
