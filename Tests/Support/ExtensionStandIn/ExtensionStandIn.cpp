// A stand-in for an installed extension, started by the session bus from a D-Bus service file: it reads the
// identifier and the path of its socket from the Info.json beside its own program, listens on that socket,
// owns the bus name of the identifier, and runs until SIGTERM, when it removes its socket. The socket lies
// outside the installed folder, which a new installation exchanges under the running program.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sdbus-c++/sdbus-c++.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main() {
    const auto folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const auto info = nlohmann::json::parse(std::ifstream(folder / "Info.json"));
    const std::string socketPath = info.at("socket").get<std::string>();

    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, nullptr);

    const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "The socket's path %s is too long.\n", socketPath.c_str());
        return 2;
    }
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ::unlink(socketPath.c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        return 1;
    }
    auto bus = sdbus::createSessionBusConnection();
    bus->requestName(info.at("CFBundleIdentifier").get<std::string>());

    int signal = 0;
    sigwait(&terminate, &signal);
    ::unlink(socketPath.c_str());
    return 0;
}
