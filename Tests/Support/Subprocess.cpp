/*
 * Starts a program with posix_spawn, with pipes for its standard output and error and, when asked,
 * its standard input, and gives the test line reads and whole-stream reads with deadlines, its
 * exit status and facts about it from /proc. The constructor merges the parent's environment with
 * the overrides in the options, resets the child's signal handling, and keeps only the parent's
 * ends of the pipes. hasEnded() reaps the child at most once and keeps its status in status_;
 * signal() and the destructor check status_, so a pid that has been reaped is not signalled or
 * reaped again. run() takes one child to its end, with a thread writing its input and another
 * draining its error stream, so that neither pipe can fill up and stall it.
 */
#include "Subprocess.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tovi::testing {

namespace {

using Clock = std::chrono::steady_clock;

void makePipe(int fds[2]) {
    // O_CLOEXEC keeps these descriptors from leaking into any child; the dup2 actions give the
    // child copies on 0, 1 and 2, and those copies do not carry the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
}

int remainingMilliseconds(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0, so a passed deadline makes poll return 0 at once, which the readers report as
    // a timeout.
    return left < 0 ? 0 : static_cast<int>(left);
}

} // namespace

std::string programPath(const std::string& name) {
    // Joins the TOVI_BIN_DIR macro and the name with a slash.
    return std::string(TOVI_BIN_DIR) + "/" + name;
}

Subprocess::Subprocess(const std::string& program, Options options) {
    // A child that stops reading must show up as a failed write in the test, not end the test runner.
    ::signal(SIGPIPE, SIG_IGN);
    // in stays {-1, -1} when no input pipe is made, so the later close is skipped and stdin_
    // becomes -1.
    int in[2] = {-1, -1};
    int out[2];
    int err[2];
    // closeStandardInput wins over pipeStandardInput; with neither, the child reads /dev/null.
    if (options.pipeStandardInput && !options.closeStandardInput) {
        makePipe(in);
    }
    makePipe(out);
    makePipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.closeStandardInput) {
        posix_spawn_file_actions_addclose(&actions, 0);
    } else if (options.pipeStandardInput) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (options.workingDirectory) {
        posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory->c_str());
    }

    // argv[0] is the program path exactly as given.
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);

    // Parent entries are overridden by the options; an entry without '=' is dropped, and the
    // result is ordered by name.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos) {
            merged[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    for (const auto& [name, value] : options.environment) {
        merged[name] = value;
    }
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : merged) {
        environmentTexts.push_back(name + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& text : environmentTexts) {
        envp.push_back(text.data());
    }
    envp.push_back(nullptr);

    // The child starts with default signal handling and nothing blocked, whatever the test runner has.
    posix_spawnattr_t attributes;
    // Resetting every signal to its default in the child also undoes the SIGPIPE ignore set above,
    // because an ignored signal would otherwise stay ignored across exec.
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // posix_spawn returns its error number rather than setting errno, hence strerror(spawned)
    // below.
    const int spawned =
        ::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent closes the child's ends, so that a read of the child's output sees end of file
    // once the child and anything it started close theirs.
    if (in[0] >= 0) {
        ::close(in[0]);
    }
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
}

Subprocess::~Subprocess() {
    // A child never reaped is killed and reaped here, so no zombie is left behind.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Loops over partial writes and retries on EINTR; a child that closed its input makes write fail
// with EPIPE, which is thrown, since SIGPIPE is ignored.
void Subprocess::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("write to the child: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

void Subprocess::closeStandardInput() {
    if (stdin_ >= 0) {
        ::close(stdin_);
        stdin_ = -1;
    }
}

void Subprocess::closeStandardOutput() {
    if (stdout_ >= 0) {
        ::close(stdout_);
        stdout_ = -1;
    }
}

void Subprocess::signal(int signal) {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, signal);
    }
}

// Returns the next line without its '\n' and keeps any bytes after it in pending for the next
// call. At end of stream an unterminated remainder comes back as one last line, and after that
// nullopt. The limit covers the whole call, not each read.
std::optional<std::string> Subprocess::readLine(int descriptor, std::string& pending,
                                                std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto feed = pending.find('\n');
        if (feed != std::string::npos) {
            std::string line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            return line;
        }
        pollfd fd{descriptor, POLLIN, 0};
        const int ready = ::poll(&fd, 1, remainingMilliseconds(deadline));
        if (ready == 0) {
            throw std::runtime_error("no line from the child in time");
        }
        // A failed poll, such as one interrupted by a signal, is retried with the time still left.
        if (ready < 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (pending.empty()) {
                return std::nullopt;
            }
            std::string line = std::move(pending);
            pending.clear();
            return line;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Starts from what readLine left in pending, so mixing line reads and a whole read loses no bytes;
// it returns at end of file or on a read error.
std::string Subprocess::readAll(int descriptor, std::string& pending, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string all = std::move(pending);
    pending.clear();
    for (;;) {
        pollfd fd{descriptor, POLLIN, 0};
        const int ready = ::poll(&fd, 1, remainingMilliseconds(deadline));
        if (ready == 0) {
            throw std::runtime_error("the child's stream did not end in time");
        }
        if (ready < 0) {
            continue;
        }
        char buffer[65536];
        const ssize_t n = ::read(descriptor, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> Subprocess::readOutputLine(std::chrono::seconds limit) {
    return readLine(stdout_, outputPending_, limit);
}

std::optional<std::string> Subprocess::readErrorLine(std::chrono::seconds limit) {
    return readLine(stderr_, errorPending_, limit);
}

std::string Subprocess::readAllOutput(std::chrono::seconds limit) {
    return readAll(stdout_, outputPending_, limit);
}

std::string Subprocess::readAllError(std::chrono::seconds limit) {
    return readAll(stderr_, errorPending_, limit);
}

bool Subprocess::hasEnded() {
    if (status_) {
        return true;
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child killed by a signal is given 128 plus the signal number, e.g. SIGKILL (9) gives
        // 137 and SIGTERM (15) gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
    }
    return false;
}

std::vector<std::string> Subprocess::threadNames() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::size_t Subprocess::peakMemory() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(status, line);) {
        // VmHWM is given in kB and converted to bytes; e.g. "VmHWM:    2048 kB" gives 2,097,152,
        // since stoul skips the spaces and stops at " kB". With no such line, or no file, the
        // answer is 0.
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stoul(line.substr(6)) * 1024;
        }
    }
    return 0;
}

int Subprocess::wait(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    // Polls every 2 ms; the child is reaped through hasEnded(), so a later wait() returns the kept
    // status at once.
    while (!hasEnded()) {
        if (Clock::now() > deadline) {
            throw std::runtime_error("the child did not end in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return *status_;
}

Subprocess::Result Subprocess::run(const std::string& program, Options options, const std::string& input) {
    options.pipeStandardInput = true;
    Subprocess child(program, std::move(options));
    // A write failure is swallowed but standard input is still closed, so a child that reads to
    // the end sees end of file.
    std::thread feeder([&child, &input] {
        try {
            child.write(input);
        } catch (const std::exception&) {
            // The child stopped reading; what it did is in its streams and status.
        }
        child.closeStandardInput();
    });
    std::string error;
    // Standard error is drained on its own thread while this thread drains standard output, so a
    // child blocked on a full error pipe cannot hang the read of its output.
    std::thread errors([&child, &error] { error = child.readAllError(); });
    std::string output = child.readAllOutput();
    errors.join();
    feeder.join();
    const int status = child.wait();
    return Result{status, std::move(output), std::move(error)};
}

// Splits on '\n'; a trailing newline adds no empty last line, while "a\n\nb" gives "a", "" and
// "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace tovi::testing
