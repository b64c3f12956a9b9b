#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace tovi::testing {

// An Xvfb of a test's own, for settings the shared one does not have (another size, an extension turned off)
// or for a server the test may kill. It is started with -displayfd, so it picks a free display number, and it
// is killed and reaped with the object.
class PrivateXServer final {
public:
    explicit PrivateXServer(int width = 320, int height = 240, std::vector<std::string> extraArguments = {});
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& name() const { return name_; } // ":N"
    pid_t pid() const { return pid_; }

    // Ends the server at once (SIGKILL), as a crash would.
    void kill();

private:
    pid_t pid_ = -1;
    std::string name_;
};

// The shared Xvfb of scripts/services: its DISPLAY, or a failed test that says how to start it.
std::string sharedDisplay();

} // namespace tovi::testing
