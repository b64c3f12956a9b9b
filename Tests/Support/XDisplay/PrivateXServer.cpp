/*
 * Starts Xvfb with posix_spawnp and reads the display number it writes on descriptor 3 through a
 * pipe. It kills and reaps the server on demand or on destruction. sharedDisplay reads DISPLAY for
 * the common server. The constructor returns only once a number ending in a line feed has come, so
 * name() is filled from then on.
 */
#include "PrivateXServer.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovi::testing {

PrivateXServer::PrivateXServer(int width, int height, std::vector<std::string> extraArguments) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of the child except the copy that dup2 makes as descriptor 3,
    // which stays open across exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    std::vector<std::string> arguments{
        "Xvfb",       "-displayfd", "3",
        "-noreset",   "-nolisten",  "tcp",
        "-screen",    "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
        "+extension", "RANDR"};
    arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    // The server's standard streams go to /dev/null, so its messages do not mix with the test's
    // output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed so that, if Xvfb dies, read sees end of stream instead of
    // waiting out the limit.
    close(fds[1]);
    if (spawned != 0) {
        close(fds[0]);
        throw std::runtime_error(std::string("Xvfb did not start: ") + std::strerror(spawned));
    }

    // Xvfb writes its display number once it accepts connections. The limit only stops a broken start.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reads until the text ends in a line feed, since the number can arrive across several reads,
    // for example "1" and then "7\n".
    while (number.empty() || number.back() != '\n') {
        pollfd fd{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
        char buffer[32];
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        number.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.empty() || number.back() != '\n') {
        // A server that started but never reported is killed and reaped here, because the
        // destructor does not run when the constructor throws.
        kill();
        throw std::runtime_error("Xvfb did not report its display");
    }
    number.pop_back();
    // A report of "17" becomes the name ":17".
    name_ = ":" + number;
}

PrivateXServer::~PrivateXServer() {
    kill();
}

void PrivateXServer::kill() {
    // Setting pid_ to -1 makes a second kill do nothing, including the destructor's call after an
    // explicit kill.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string sharedDisplay() {
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as unset.
    if (display == nullptr || *display == '\0') {
        throw std::runtime_error(
            "DISPLAY is not set: run scripts/services start and source $(scripts/services env)");
    }
    return display;
}

} // namespace tovi::testing
