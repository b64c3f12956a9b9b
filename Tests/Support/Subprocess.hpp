#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tovi::testing {

// A program started for a black-box test, with pipes on its standard streams. It is killed (SIGKILL) and
// reaped when the object goes, so no test leaves a process behind.
//
// The time limits below only keep a broken program from hanging the suite; no test relies on them to pass.
class Subprocess final {
public:
    struct Options {
        std::vector<std::string> arguments;             // after the program path
        std::map<std::string, std::string> environment; // added to (or replacing in) the test's own
        bool pipeStandardInput = true;                  // else /dev/null
        bool closeStandardInput = false;                // start with descriptor 0 closed
        std::optional<std::string> workingDirectory;
    };

    Subprocess(const std::string& program, Options options);
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    pid_t pid() const { return pid_; }
    int standardInput() const { return stdin_; }
    int standardOutput() const { return stdout_; }
    int standardError() const { return stderr_; }

    void write(const std::string& bytes);
    void closeStandardInput();
    // Closes our end of the child's standard output, as a reader that goes away does.
    void closeStandardOutput();
    void signal(int signal);
    // The names of the running child's threads (/proc/PID/task/*/comm), in no set order.
    std::vector<std::string> threadNames() const;
    // The most memory the running child has held so far (/proc/PID/status VmHWM), in bytes.
    std::size_t peakMemory() const;

    // The next line of standard output or error without its LF; nothing at the end of the stream.
    std::optional<std::string> readOutputLine(std::chrono::seconds limit = std::chrono::seconds(60));
    std::optional<std::string> readErrorLine(std::chrono::seconds limit = std::chrono::seconds(60));
    // Everything up to the end of the stream.
    std::string readAllOutput(std::chrono::seconds limit = std::chrono::seconds(120));
    std::string readAllError(std::chrono::seconds limit = std::chrono::seconds(120));

    // Waits for the process to end; answers the exit status, or 128 + the signal that ended it.
    int wait(std::chrono::seconds limit = std::chrono::seconds(120));
    bool hasEnded();

    // Runs a program to its end, with `input` on standard input, and answers its streams and status.
    struct Result {
        int status;
        std::string output;
        std::string error;
    };
    static Result run(const std::string& program, Options options, const std::string& input = {});

private:
    std::optional<std::string> readLine(int descriptor, std::string& pending, std::chrono::seconds limit);
    std::string readAll(int descriptor, std::string& pending, std::chrono::seconds limit);

    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string outputPending_;
    std::string errorPending_;
    std::optional<int> status_;
};

// The path of a built program in build/bin.
std::string programPath(const std::string& name);

// What a program wrote, a line each, without the line feeds.
std::vector<std::string> linesOf(const std::string& text);

} // namespace tovi::testing
