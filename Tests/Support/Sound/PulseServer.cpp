/*
 * Runs a private pulseaudio daemon in the object's own TemporaryDirectory and waits until its
 * socket exists before the constructor returns. It writes a startup script that may load a null
 * sink and then loads the native protocol on a socket in the directory. It then starts the daemon
 * with an environment that sends every file it keeps into the directory. The socket path, prefixed
 * with "unix:", is the address that pactl() and playTone() hand to their tools. Because daemon_ is
 * declared after directory_, the daemon is ended before its directory is removed.
 */
#include "Sound/PulseServer.hpp"

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tovi::testing {

namespace {

// A file that cannot be read gives empty text.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

PulseServer::PulseServer(Options options) {
    const auto runtime = directory_ / "runtime";
    const auto socket = runtime / "native";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(directory_ / "state");
    // The runtime directory is given exactly owner read, write and execute, whatever the umask
    // left.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    address_ = "unix:" + socket.string();

    // The socket comes last: once it exists, the sink and the default are in place.
    std::ofstream script(directory_ / "server.pa");
    if (options.withSink) {
        script << "load-module module-null-sink sink_name=tovi_test rate=44100 format=s16le channels=2\n"
               << "set-default-sink tovi_test\n";
    }
    // auth-anonymous=1 lets any client connect without an authentication cookie.
    script << "load-module module-native-protocol-unix socket=" << socket.string() << " auth-anonymous=1\n";
    script.close();

    const auto log = directory_ / "server.log";
    Subprocess::Options daemon;
    // -n skips the default startup script, so only server.pa is loaded; --exit-idle-time=-1 keeps
    // the server up with no clients; --daemonize=no keeps it as the spawned child, so the PID held
    // by Subprocess is its own.
    daemon.arguments = {"-n",
                        "--daemonize=no",
                        "--exit-idle-time=-1",
                        "--use-pid-file=no",
                        "--system=no",
                        "--log-target=file:" + log.string(),
                        "-F",
                        (directory_ / "server.pa").string()};
    // Everything the daemon keeps stays in the scratch directory, and it meets no session bus.
    daemon.environment = {{"HOME", directory_.path().string()},
                          {"XDG_RUNTIME_DIR", runtime.string()},
                          {"XDG_CONFIG_HOME", (directory_ / "config").string()},
                          {"PULSE_RUNTIME_PATH", runtime.string()},
                          {"PULSE_STATE_PATH", (directory_ / "state").string()},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (directory_ / "no-bus").string()},
                          {"DISPLAY", ""}};
    // With neither pipe nor close, Subprocess gives the daemon /dev/null as its standard input.
    daemon.pipeStandardInput = false;
    daemon_ = std::make_unique<Subprocess>("/usr/bin/pulseaudio", std::move(daemon));

    // A safety limit only: the server is normally there within milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Fails early when the daemon exits instead of waiting out the deadline, and the error carries
    // the daemon's log.
    while (!std::filesystem::exists(socket)) {
        if (daemon_->hasEnded() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("pulseaudio did not start: " + fileText(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// If the daemon has not ended 20 seconds after SIGTERM, the timeout is swallowed and daemon_'s own
// destructor kills and reaps it.
PulseServer::~PulseServer() {
    if (daemon_ && !daemon_->hasEnded()) {
        daemon_->signal(SIGTERM);
        try {
            daemon_->wait(std::chrono::seconds(20));
        } catch (const std::exception&) {
            // Subprocess ends it with SIGKILL.
        }
    }
}

// After this, hasEnded() holds, so the destructor skips its SIGTERM.
void PulseServer::kill() {
    daemon_->signal(SIGKILL);
    daemon_->wait();
}

// The server option goes first, before the caller's arguments; the output is discarded, and a
// pactl ended by a signal gives 128 plus the signal number.
int PulseServer::pactl(std::vector<std::string> arguments) const {
    Subprocess::Options pactl;
    pactl.arguments = std::move(arguments);
    pactl.arguments.insert(pactl.arguments.begin(), "--server=" + address_);
    return Subprocess::run("/usr/bin/pactl", std::move(pactl)).status;
}

std::unique_ptr<Subprocess> PulseServer::playTone(double left, double right, double amplitude) const {
    std::ostringstream source;
    // One expression per channel, joined by '|'; e.g. 440, 660 and 0.5 give
    // "0.5*sin(2*PI*440*t)|0.5*sin(2*PI*660*t)". The stream prints numbers with its default 6
    // significant digits, so 440.123456 becomes 440.123.
    source << "aevalsrc=" << amplitude << "*sin(2*PI*" << left << "*t)|" << amplitude << "*sin(2*PI*" << right
           << "*t):s=48000:c=stereo";
    Subprocess::Options player;
    player.arguments = {"-nostdin",   "-loglevel", "error", "-f",      "lavfi",  "-i",
                        source.str(), "-f",        "pulse", "-server", address_, "tone"};
    player.pipeStandardInput = false;
    return std::make_unique<Subprocess>("/usr/bin/ffmpeg", std::move(player));
}

// Nothing in this code creates the "no-server" path, so no server is listening there.
std::string absentPulseServer(const TemporaryDirectory& directory) {
    return "unix:" + (directory / "no-server").string();
}

} // namespace tovi::testing
