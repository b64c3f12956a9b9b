#include "ToviCameraHelper/SessionExtensionManager.hpp"

#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <unistd.h>

namespace tovi::systemextensions {

namespace fs = std::filesystem;
using camera::broker::BundleInfo;

namespace {

constexpr auto step = std::chrono::milliseconds(50);
// An extension folder of ours holds its program and its information file; more is no bundle of ours.
constexpr int maxBundleFiles = 64;

// A failure of the manager's own, with the negative errno that "failed" reports.
struct Failure : std::runtime_error {
    Failure(int errorNumber, const std::string& description)
        : std::runtime_error(description), code(-errorNumber) {}
    int code;
};

ExtensionProperties propertiesOf(const BundleInfo& bundle) {
    return {bundle.identifier, bundle.version, bundle.shortVersion, true, false, false};
}

// Writes `text` to `path` in one rename, so that a reader never sees half a file.
void writeWhole(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".new");
    {
        std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
        file << text;
        file.close();
        if (!file) {
            throw Failure(EIO, "Can't write " + temporary.string() + ".");
        }
    }
    fs::rename(temporary, path);
}

// Copies the bundle folder beside `target` and puts the copy in its place in one rename; an earlier
// installation is exchanged for it and then removed.
void install(const fs::path& bundle, const fs::path& target, const BundleInfo& info,
             const SessionExtensionManager::Setup& setup) {
    fs::create_directories(target.parent_path());
    const fs::path fresh = target.parent_path() / ("." + target.filename().string() + ".new");
    fs::remove_all(fresh);
    fs::create_directory(fresh);
    int files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(bundle)) {
        if (!entry.is_regular_file() || entry.is_symlink()) {
            continue;
        }
        if (++files > maxBundleFiles) {
            throw Failure(EIO, "The bundled extension " + bundle.string() + " holds too many files.");
        }
        fs::copy_file(entry.path(), fresh / entry.path().filename());
    }
    setup.writeManifest(fresh, info);
    if (!fs::exists(target)) {
        fs::rename(fresh, target);
        return;
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
        // A file system without exchange: two renames, with a moment in which nothing is installed.
        const fs::path old = target.parent_path() / ("." + target.filename().string() + ".old");
        fs::remove_all(old);
        fs::rename(target, old);
        fs::rename(fresh, target);
        fs::remove_all(old);
        return;
    }
    fs::remove_all(fresh);
}

// Double-quoted, with the escapes of both readers' quoting: the D-Bus daemon's shell-like one, and
// systemd's, which also expands "%" and "$".
std::string quoted(const fs::path& program, bool forSystemd) {
    std::string text = "\"";
    for (const char c : program.string()) {
        if (c == '\n' || c == '\r') {
            throw Failure(EINVAL, "The extension's path holds a line break.");
        }
        if (c == '"' || c == '\\' || (!forSystemd && (c == '$' || c == '`'))) {
            text += '\\';
        }
        if (forSystemd && (c == '%' || c == '$')) {
            text += c;
        }
        text += c;
    }
    return text + "\"";
}

} // namespace

// The session bus and the calls the manager makes on it.
struct SessionExtensionManager::Bus {
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IProxy> daemon;

    Bus() {
        try {
            connection = sdbus::createSessionBusConnection();
        } catch (const sdbus::Error& error) {
            throw Failure(ENOTCONN, "The session bus can't be reached (" + error.getMessage() + ").");
        }
        daemon = sdbus::createProxy(*connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    }

    bool hasOwner(const std::string& name) {
        bool has = false;
        daemon->callMethod("NameHasOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(has);
        return has;
    }

    // Asks the bus to start the service of `name`; the answer, which comes once the service owns its name or
    // fails, is not awaited.
    void startWithoutWaiting(const std::string& name) {
        daemon->callMethod("StartServiceByName")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name, std::uint32_t{0})
            .dontExpectReply();
    }

    std::unique_ptr<sdbus::IProxy> systemd() {
        return sdbus::createProxy(*connection, "org.freedesktop.systemd1", "/org/freedesktop/systemd1");
    }

    // The unit file's state as the user's systemd tells it, "" when it knows no such unit.
    std::string unitFileState(const std::string& unit) {
        std::string state;
        try {
            systemd()
                ->callMethod("GetUnitFileState")
                .onInterface("org.freedesktop.systemd1.Manager")
                .withArguments(unit)
                .storeResultsTo(state);
        } catch (const sdbus::Error&) {
            return "";
        }
        return state;
    }

    // Ends the process that owns `name` (one of this user's) and waits until the name is free.
    void stopOwner(const std::string& name, std::chrono::milliseconds patience) {
        std::uint32_t pid = 0;
        std::uint32_t uid = 0;
        daemon->callMethod("GetConnectionUnixProcessID")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(pid);
        daemon->callMethod("GetConnectionUnixUser")
            .onInterface("org.freedesktop.DBus")
            .withArguments(name)
            .storeResultsTo(uid);
        if (uid != ::getuid()) {
            throw Failure(EPERM, "The running extension belongs to another user.");
        }
        // A pidfd keeps the signal from reaching another process that took the number meanwhile.
        const process::UniqueFd owner(
            static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
        if (owner) {
            ::syscall(SYS_pidfd_send_signal, owner.get(), SIGTERM, nullptr, 0);
        }
        // The old version has stopped once its name is free and the process itself has ended: one that
        // gave up the name may still be writing its files on the way out.
        auto waited = std::chrono::milliseconds(0);
        for (; hasOwner(name) || !hasEnded(owner.get()); waited += step) {
            if (waited >= patience) {
                throw Failure(ETIMEDOUT, "The running extension did not stop.");
            }
            std::this_thread::sleep_for(step);
        }
    }

    // A pidfd becomes readable when its process ends; without one there is nothing more to wait for.
    static bool hasEnded(int process) {
        if (process < 0) {
            return true;
        }
        pollfd ready{process, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
};

SessionExtensionManager::SessionExtensionManager(Setup setup) : setup_(std::move(setup)) {}

SessionExtensionManager::~SessionExtensionManager() {
    if (worker_.joinable()) {
        worker_.join();
    }
}

std::string SessionExtensionManager::serviceFile(const std::string& name, const fs::path& program) {
    return "[D-BUS Service]\nName=" + name + "\nExec=" + quoted(program, false) + "\n";
}

std::string SessionExtensionManager::unitFile(const std::string& name, const fs::path& program) {
    // An extension that ends with a failure is started again a second later (within systemd's default
    // limit of five starts in ten seconds, so that one failing at once is not started for ever).
    return "[Unit]\nDescription=" + name + "\n\n[Service]\nType=dbus\nBusName=" + name +
           "\nExecStart=" + quoted(program, true) + "\nRestart=on-failure\nRestartSec=1\n";
}

std::optional<BundleInfo> SessionExtensionManager::readBundle(const fs::path& folder) {
    try {
        return BundleInfo::read(folder / BundleInfo::fileName);
    } catch (const camera::broker::ManifestError&) {
        return std::nullopt;
    }
}

void SessionExtensionManager::submit(std::function<void()> request) {
    if (worker_.joinable()) {
        worker_.join();
    }
    worker_ = std::thread(std::move(request));
    dispatch::nameThread(worker_, "extensions");
}

void SessionExtensionManager::activate(const std::string& identifier, dispatch::Queue& queue,
                                       RequestDelegate delegate) {
    submit([this, identifier, &queue, delegate = std::move(delegate)] {
        runActivation(identifier, queue, delegate);
    });
}

void SessionExtensionManager::properties(const std::string& identifier, dispatch::Queue& queue,
                                         RequestDelegate delegate) {
    submit([this, identifier, &queue, delegate = std::move(delegate)] {
        runProperties(identifier, queue, delegate);
    });
}

namespace {

// Runs `request`, handing a failure to the delegate as an ExtensionError.
void reportingFailures(dispatch::Queue& queue, const RequestDelegate& delegate,
                       const std::function<void()>& request) {
    std::optional<ExtensionError> error;
    try {
        request();
    } catch (const Failure& failure) {
        error = ExtensionError{std::string(managerErrorDomain), failure.code, failure.what()};
    } catch (const sdbus::Error& failure) {
        error = ExtensionError{failure.getName(), 1, failure.getMessage()};
    } catch (const fs::filesystem_error& failure) {
        error = ExtensionError{std::string(managerErrorDomain), -EIO,
                               "Can't install the extension (" + failure.code().message() + ")."};
    } catch (const std::exception& failure) {
        // The manifest's writer, or anything else that failed on the way.
        error = ExtensionError{std::string(managerErrorDomain), -EIO,
                               std::string("Can't install the extension (") + failure.what() + ")."};
    }
    if (error) {
        queue.async([delegate, error = *error] { delegate.failed(error); });
    }
}

} // namespace

void SessionExtensionManager::runActivation(const std::string& identifier, dispatch::Queue& queue,
                                            const RequestDelegate& delegate) {
    reportingFailures(queue, delegate, [&] {
        const fs::path bundleFolder = setup_.bundles / identifier;
        const auto bundle = readBundle(bundleFolder);
        if (!bundle || bundle->identifier != identifier) {
            throw Failure(ENOENT,
                          "The extension " + identifier + " isn't bundled at " + bundleFolder.string() + ".");
        }
        Bus bus;
        const fs::path target = setup_.installed / identifier;
        const auto existing = readBundle(target);
        const bool replacing = existing && (existing->version != bundle->version ||
                                            existing->shortVersion != bundle->shortVersion);
        if (replacing) {
            std::promise<ReplacementAction> asked;
            queue.async(
                [&] { asked.set_value(delegate.replacing(propertiesOf(*existing), propertiesOf(*bundle))); });
            if (asked.get_future().get() == ReplacementAction::cancel) {
                throw Failure(ECANCELED, "The installed extension was kept.");
            }
        }
        const bool systemd = bus.hasOwner("org.freedesktop.systemd1");
        const std::string unit = identifier + ".service";
        if (systemd && bus.unitFileState(unit).starts_with("masked")) {
            queue.async([delegate] { delegate.needsUserApproval(); });
            return;
        }
        install(bundleFolder, target, *bundle, setup_);
        const fs::path program = target / setup_.program;
        if (systemd) {
            writeWhole(setup_.configHome / "systemd/user" / unit, unitFile(identifier, program));
            const auto manager = bus.systemd();
            manager->callMethod("Reload").onInterface("org.freedesktop.systemd1.Manager");
            sdbus::ObjectPath job;
            manager->callMethod(replacing ? "RestartUnit" : "StartUnit")
                .onInterface("org.freedesktop.systemd1.Manager")
                .withArguments(unit, std::string("replace"))
                .storeResultsTo(job);
        } else {
            writeWhole(setup_.dataHome / "dbus-1/services" / (identifier + ".service"),
                       serviceFile(identifier, program));
            bus.daemon->callMethod("ReloadConfig").onInterface("org.freedesktop.DBus");
            if (replacing && bus.hasOwner(identifier)) {
                bus.stopOwner(identifier, setup_.patience);
            }
            std::uint32_t started = 0;
            bus.daemon->callMethod("StartServiceByName")
                .onInterface("org.freedesktop.DBus")
                .withArguments(identifier, std::uint32_t{0})
                .storeResultsTo(started);
        }
        for (auto waited = std::chrono::milliseconds(0); !setup_.answers(); waited += step) {
            if (waited >= setup_.patience) {
                throw Failure(ETIMEDOUT, "The extension started but doesn't answer.");
            }
            std::this_thread::sleep_for(step);
        }
        queue.async([delegate] { delegate.finished(RequestResult::completed); });
    });
}

void SessionExtensionManager::runProperties(const std::string& identifier, dispatch::Queue& queue,
                                            const RequestDelegate& delegate) {
    reportingFailures(queue, delegate, [&] {
        const auto installed = readBundle(setup_.installed / identifier);
        std::vector<ExtensionProperties> found;
        if (installed) {
            Bus bus;
            ExtensionProperties properties = propertiesOf(*installed);
            const std::string unit = identifier + ".service";
            if (bus.hasOwner("org.freedesktop.systemd1")) {
                const std::string state = bus.unitFileState(unit);
                properties.isAwaitingUserApproval = state.starts_with("masked");
                properties.isEnabled = !properties.isAwaitingUserApproval &&
                                       fs::exists(setup_.configHome / "systemd/user" / unit);
            } else {
                properties.isEnabled = fs::exists(setup_.dataHome / "dbus-1/services" / unit);
                // Nothing restarts an extension that ended: looking at it does, as its next client would.
                if (properties.isEnabled && !bus.hasOwner(identifier)) {
                    bus.startWithoutWaiting(identifier);
                }
            }
            found.push_back(std::move(properties));
        }
        queue.async([delegate, found] { delegate.foundProperties(found); });
    });
}

} // namespace tovi::systemextensions
