/*
 * Connects a FUSE low-level session to an Engine that answers the kernel's requests by asking a
 * replicated extension. MountHost owns the engine and drives it in order: mount creates the
 * session and two eventfds, start runs serve on its own thread, and unmount stops that loop before
 * it unmounts. The destructor then waits for every outstanding callback before it destroys the
 * session. Each kernel callback finds the engine through the request's user data and runs inside
 * guarded, so a throw becomes an error reply. Work that other threads hand to onLoop is queued
 * under loopMutex and run by the loop after a wake. Node state and open stagings are read under
 * the engine's mutex.
 */
#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/FileProvider/ItemSnapshot.hpp"
#include "Platform/FileProvider/MountHostEngine.hpp"
#include "Platform/FileProvider/Names.hpp"
#include "Platform/Process/LineWriter.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fuse_log.h>
#include <fuse_opt.h>
#include <limits>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// 1,048,576 bytes. It is used as the largest read, the cap on writes, the floor for readahead and
// the block size reported in attributes.
constexpr unsigned maximumTransfer = 1024 * 1024;

// The engine whose loop runs on this thread, if any.
thread_local const MountHost::Engine* servedHere = nullptr;

// mount passes the engine to fuse_session_new as user data, so this cast gets it back. The engine
// lives as long as the MountHost.
MountHost::Engine& engineOf(fuse_req_t request) {
    return *static_cast<MountHost::Engine*>(fuse_req_userdata(request));
}

// The kernel's side never sees an exception: a request whose handling throws is answered with the error.
template <typename Handle>
void guarded(fuse_req_t request, Handle&& handle) {
    try {
        handle(engineOf(request));
    } catch (...) {
        // Failure::of turns the caught exception into the errno value sent back. This is the
        // request's only answer, so the handler must not have replied before it threw.
        fuse_reply_err(request, Failure::of(std::current_exception()).error);
    }
}

void onInit(void*, fuse_conn_info* connection) {
    // Splice writes and parallel directory operations are asked for.
    connection->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_PARALLEL_DIROPS;
    // Splice read is turned off, so requests are copied into the receive buffer and not spliced.
    connection->want &= ~FUSE_CAP_SPLICE_READ;
    connection->max_read = maximumTransfer;
    // The write size can be lowered by what the connection offers, but never raised above 1 MiB.
    // Readahead is at least 1 MiB.
    connection->max_write = std::min(connection->max_write, maximumTransfer);
    connection->max_readahead = std::max(connection->max_readahead, maximumTransfer);
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&](auto& engine) { engine.lookup(request, parent, name); });
}

void onForget(fuse_req_t request, fuse_ino_t inode, std::uint64_t count) {
    // A forget gets no answer. fuse_reply_none only releases the request, which is why this
    // handler is not wrapped in guarded.
    engineOf(request).forget(inode, count);
    fuse_reply_none(request);
}

void onForgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets) {
    // Each entry carries its own inode and lookup count, and they are taken off in turn.
    for (std::size_t index = 0; index < count; ++index) {
        engineOf(request).forget(forgets[index].ino, forgets[index].nlookup);
    }
    fuse_reply_none(request);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    guarded(request, [&](auto& engine) { engine.getattr(request, inode); });
}

void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet,
               fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.setattr(request, inode, *attributes, toSet, info); });
}

void onOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.opendir(request, inode, *info); });
}

void onReaddir(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset, fuse_file_info* info) {
    // readdir and readdirplus share one handler. The last argument says whether the entries carry
    // attributes.
    guarded(request, [&](auto& engine) { engine.readdir(request, inode, size, offset, info, false); });
}

void onReaddirplus(fuse_req_t request, fuse_ino_t inode, std::size_t size, off_t offset,
                   fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.readdir(request, inode, size, offset, info, true); });
}

void onReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.releasedir(request, info); });
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.open(request, inode, *info); });
}

void onRead(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.read(request, size, offset, info); });
}

void onWrite(fuse_req_t request, fuse_ino_t, const char* bytes, std::size_t size, off_t offset,
             fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.write(request, bytes, size, offset, info); });
}

void onFlush(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.flush(request, inode, info); });
}

void onFsync(fuse_req_t request, fuse_ino_t inode, int, fuse_file_info* info) {
    // fsync uploads exactly as flush does. The datasync flag is ignored.
    guarded(request, [&](auto& engine) { engine.flush(request, inode, info); });
}

void onRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.release(request, inode, info); });
}

void onCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.create(request, parent, name, *info); });
}

void onMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
    guarded(request, [&](auto& engine) { engine.mkdir(request, parent, name); });
}

void onRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned flags) {
    guarded(request, [&](auto& engine) { engine.rename(request, parent, name, newParent, newName, flags); });
}

void onUnlink(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&](auto& engine) { engine.remove(request, parent, name, false); });
}

void onRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&](auto& engine) { engine.remove(request, parent, name, true); });
}

// The phone keeps no links and no special files.
void onSymlink(fuse_req_t request, const char*, fuse_ino_t, const char*) {
    fuse_reply_err(request, EPERM);
}

void onLink(fuse_req_t request, fuse_ino_t, fuse_ino_t, const char*) {
    fuse_reply_err(request, EPERM);
}

void onMknod(fuse_req_t request, fuse_ino_t, const char*, mode_t, dev_t) {
    fuse_reply_err(request, EPERM);
}

void onGetxattr(fuse_req_t request, fuse_ino_t inode, const char* name, std::size_t size) {
    guarded(request, [&](auto& engine) { engine.getxattr(request, inode, name, size); });
}

void onListxattr(fuse_req_t request, fuse_ino_t, std::size_t size) {
    // A size of 0 asks how big a buffer is needed. The answer is 0 for every inode, and a real
    // buffer gets no bytes, so no attribute name is ever listed.
    if (size == 0) {
        fuse_reply_xattr(request, 0);
    } else {
        fuse_reply_buf(request, nullptr, 0);
    }
}

void onSetxattr(fuse_req_t request, fuse_ino_t, const char*, const char*, std::size_t, int) {
    // Attributes cannot be set or removed. getxattr answers only the thumbnail names.
    fuse_reply_err(request, ENOTSUP);
}

void onRemovexattr(fuse_req_t request, fuse_ino_t, const char*) {
    fuse_reply_err(request, ENOTSUP);
}

// The phone's free space is not known here; a generous figure lets programs copy files in.
void onStatfs(fuse_req_t request, fuse_ino_t) {
    struct statvfs figures {};
    // 2^42 bytes in 4096-byte blocks is 2^30 blocks (4 TiB), all of them reported free. 2^32 file
    // slots are also all free.
    figures.f_bsize = 4096;
    figures.f_frsize = 4096;
    figures.f_blocks = (std::uint64_t(1) << 42) / 4096;
    figures.f_bfree = figures.f_blocks;
    figures.f_bavail = figures.f_blocks;
    figures.f_files = std::uint64_t(1) << 32;
    figures.f_ffree = figures.f_files;
    figures.f_favail = figures.f_files;
    figures.f_namemax = 255;
    fuse_reply_statfs(request, &figures);
}

const fuse_lowlevel_ops& operations() {
    // The table is built once, on first use. Operations left null in the value-initialised struct
    // fall back to libfuse's default handling.
    static const fuse_lowlevel_ops table = [] {
        fuse_lowlevel_ops ops{};
        ops.init = onInit;
        ops.lookup = onLookup;
        ops.forget = onForget;
        ops.forget_multi = onForgetMulti;
        ops.getattr = onGetattr;
        ops.setattr = onSetattr;
        ops.opendir = onOpendir;
        ops.readdir = onReaddir;
        ops.readdirplus = onReaddirplus;
        ops.releasedir = onReleasedir;
        ops.open = onOpen;
        ops.read = onRead;
        ops.write = onWrite;
        ops.flush = onFlush;
        ops.fsync = onFsync;
        ops.release = onRelease;
        ops.create = onCreate;
        ops.mkdir = onMkdir;
        ops.rename = onRename;
        ops.unlink = onUnlink;
        ops.rmdir = onRmdir;
        ops.symlink = onSymlink;
        ops.link = onLink;
        ops.mknod = onMknod;
        ops.getxattr = onGetxattr;
        ops.listxattr = onListxattr;
        ops.setxattr = onSetxattr;
        ops.removexattr = onRemovexattr;
        ops.statfs = onStatfs;
        return ops;
    }();
    return table;
}

// libfuse's own messages would reach standard error; the host reports what matters itself.
void quiet(fuse_log_level, const char*, va_list) {}

// Turns an optional date into a timespec. Example: 1500000000.25 gives tv_sec 1500000000 and
// tv_nsec 250000000. For -0.5, floor gives -1 and tv_nsec 500000000, so the nanoseconds never go
// negative. NaN and infinities become 0, and other values are held within ±1e15 seconds.
struct timespec timeOf(const std::optional<Date>& date) {
    double value = date ? date->time_since_epoch().count() : 0.0;
    // Dates that no time_t holds are clamped; a missing one is the start of 1970.
    constexpr double limit = 1e15;
    if (!std::isfinite(value)) {
        value = 0;
    }
    value = std::clamp(value, -limit, limit);
    const double whole = std::floor(value);
    struct timespec time {};
    time.tv_sec = static_cast<time_t>(whole);
    // The min keeps floating-point rounding from turning the fraction into a full 1e9 nanoseconds.
    time.tv_nsec = std::min(static_cast<long>((value - whole) * 1e9), 999'999'999L);
    return time;
}

} // namespace

// Returns a token that counts as one outstanding callback until its last copy is destroyed. A
// shared_ptr holding null still runs its deleter, so dropping the token lowers the count.
// Callbacks capture the token as pending, which is what makes waitUntilNone wait for them.
std::shared_ptr<void> Outstanding::begin() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    // The deleter captures this, so Outstanding must outlive every token it has handed out.
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) {
            idle_.notify_all();
        }
    });
}

void Outstanding::waitUntilNone() {
    std::unique_lock lock(mutex_);
    // Blocks until every token from begin is gone. The predicate guards against spurious wake-ups.
    idle_.wait(lock, [this] { return count_ == 0; });
}

MountHost::Engine::Engine(ReplicatedExtension& served, Domain servedDomain, MountOptions chosen)
    : extension(served), domain(std::move(servedDomain)), options(std::move(chosen)),
      listings(*options.clock, options.listingLifetime), cache(options.cacheDirectory, options.cacheLimit) {
    // With no report function given, each report line goes to standard error.
    if (!options.report) {
        options.report = [](std::string_view line) { process::LineWriter::standardError().write(line); };
    }
    // The domain is registered for the engine's lifetime, with the cache's download area, and the
    // destructor removes it again.
    Manager::addDomain(domain, cache.downloads());
}

MountHost::Engine::~Engine() {
    Manager::removeDomain(domain);
}

MountHost::MountHost(ReplicatedExtension& extension, Domain domain, MountOptions options)
    : engine_(std::make_unique<Engine>(extension, std::move(domain), std::move(options))) {}

MountHost::~MountHost() {
    // The order matters. unmount stops the loop and unmounts, then the wait lets callbacks that
    // still reply through the session finish, and only then is the session destroyed.
    unmount();
    engine_->outstanding.waitUntilNone();
    if (engine_->session != nullptr) {
        fuse_session_destroy(engine_->session);
    }
}

void MountHost::mount() {
    Engine& engine = *engine_;
    // libfuse messages are silenced before the session exists, so nothing it prints at mount time
    // reaches standard error.
    fuse_set_log_func(quiet);
    char* optionText = nullptr;
    // The filesystem name is the source option, or the mount's name when no source is given.
    const std::string source =
        "fsname=" + (engine.options.source.empty() ? engine.options.name : engine.options.source);
    // The fsname is added escaped so that commas in it are not taken as option separators.
    // max_read is passed too, to match what onInit sets.
    if (fuse_opt_add_opt_escaped(&optionText, source.c_str()) != 0 ||
        fuse_opt_add_opt(&optionText, ("max_read=" + std::to_string(maximumTransfer)).c_str()) != 0) {
        free(optionText);
        throw std::runtime_error("Could not set the mount options.");
    }
    // This is an argv-style list whose first entry stands for the program name. optionText must
    // stay allocated until fuse_session_new has parsed it, which is why it is freed only
    // afterwards.
    const char* arguments[] = {engine.options.name.c_str(), "-o", optionText};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(arguments));
    engine.session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), &engine);
    fuse_opt_free_args(&args);
    free(optionText);
    if (engine.session == nullptr) {
        throw std::runtime_error("Could not start a FUSE session.");
    }
    // If this fails, the session stays in engine.session and is destroyed by the MountHost
    // destructor.
    if (fuse_session_mount(engine.session, engine.options.mountpoint.c_str()) != 0) {
        throw std::runtime_error("Could not mount at " + engine.options.mountpoint.string() +
                                 "; is FUSE available and the folder empty?");
    }
    // mounted is set before the eventfds are made, so even if they fail, unmount still unmounts.
    engine.mounted = true;
    engine.stopDescriptor.reset(::eventfd(0, EFD_CLOEXEC));
    // The stop descriptor is only polled, never read. The wake descriptor is non-blocking, so
    // serve's read of it cannot stall the loop.
    engine.wakeDescriptor.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!engine.stopDescriptor || !engine.wakeDescriptor) {
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    }
}

void MountHost::start(std::function<void()> ended) {
    // The thread holds a raw pointer to the engine. unmount joins it before the engine can be
    // destroyed.
    engine_->loop = std::thread([engine = engine_.get(), ended = std::move(ended)] {
        dispatch::nameThisThread("fuse session");
        engine->serve(ended);
    });
}

void MountHost::unmount() {
    Engine& engine = *engine_;
    // The loop stops before the device goes, so that it never reads a closed descriptor.
    if (engine.loop.joinable()) {
        const std::uint64_t one = 1;
        // Writing 1 makes the stop eventfd readable. serve breaks out as soon as poll reports it
        // and never reads it.
        [[maybe_unused]] auto written = ::write(engine.stopDescriptor.get(), &one, sizeof one);
        engine.loop.join();
    }
    // This check lets a second unmount (the destructor calls it again) skip unmounting.
    if (engine.mounted) {
        engine.mounted = false;
        fuse_session_unmount(engine.session);
    }
}

void MountHost::runChangePass() {
    engine_->changePass();
}

// The loop blocks in poll on three descriptors: the FUSE device, stop and wake. It runs queued
// work when woken and processes one request per readable turn. It ends when stopped or when the
// device fails, and calls ended only in the second case.
void MountHost::Engine::serve(std::function<void()> ended) {
    servedHere = this;
    {
        std::lock_guard lock(loopMutex);
        // While this is true, onLoop queues work from other threads for this loop instead of
        // running it at once.
        loopServing = true;
    }
    fuse_buf buffer{};
    pollfd watched[3] = {{fuse_session_fd(session), POLLIN, 0},
                         {stopDescriptor.get(), POLLIN, 0},
                         {wakeDescriptor.get(), POLLIN, 0}};
    bool gone = false;
    for (;;) {
        // -1 waits with no timeout. Any failure other than EINTR counts as the mount going away.
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            gone = true;
            break;
        }
        // Stop is checked before the device, so a request still readable after unmount is asked
        // for is not processed.
        if (watched[1].revents != 0) {
            break;
        }
        if (watched[2].revents != 0) {
            std::uint64_t count;
            // Reading resets the eventfd's counter to zero, so the next write by onLoop makes poll
            // report it again.
            [[maybe_unused]] auto got = ::read(wakeDescriptor.get(), &count, sizeof count);
            runLoopWork();
        }
        if (watched[0].revents == 0) {
            continue;
        }
        // buffer is reused on every turn. libfuse allocates its memory as needed, and that memory
        // is freed after the loop.
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        // 0 or any other negative value means the device has ended.
        if (received <= 0) {
            gone = true; // ENODEV: the mount went away
            break;
        }
        fuse_session_process_buf(session, &buffer);
    }
    free(buffer.mem);
    // Answers that come after this go nowhere; libfuse says nothing of them once the session has exited.
    fuse_session_exit(session);
    {
        std::lock_guard lock(loopMutex);
        // From here on, onLoop runs work directly on the thread that hands it over.
        loopServing = false;
    }
    // What was handed over before the loop stopped; later work runs where it is handed over.
    runLoopWork();
    servedHere = nullptr;
    // ended runs only when the mount ended on its own, not when unmount stopped the loop.
    if (gone && ended) {
        ended();
    }
}

// Runs work on the loop thread while the loop is serving. Otherwise, or when already on the loop,
// it runs the work at once on the caller's thread.
void MountHost::Engine::onLoop(std::function<void()> work) {
    if (!isLoopThread()) {
        std::unique_lock lock(loopMutex);
        if (loopServing) {
            loopWork.push_back(std::move(work));
            // One wake for all the work that comes before the loop takes it.
            if (loopWork.size() == 1) {
                const std::uint64_t one = 1;
                [[maybe_unused]] auto written = ::write(wakeDescriptor.get(), &one, sizeof one);
            }
            return;
        }
    }
    // The lock is released by this point, so directly run work does not hold loopMutex.
    work();
}

bool MountHost::Engine::isLoopThread() const {
    return servedHere == this;
}

void MountHost::Engine::runLoopWork() {
    // The queue is swapped out under the lock and run without it. Work that queues more work
    // triggers a fresh wake instead of deadlocking.
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(loopMutex);
        work.swap(loopWork);
    }
    for (auto& piece : work) {
        piece();
    }
}

// Node paths start with "/". Dropping that first character keeps the join from replacing the
// mountpoint. For example, "/Docs/a.txt" becomes mountpoint/Docs/a.txt. Callers hold mutex while
// the node table is read.
std::string MountHost::Engine::pathOf(Inode inode) const {
    const std::string inside = nodes.path(inode);
    return (options.mountpoint / inside.substr(1)).string();
}

std::string MountHost::Engine::pathOf(Inode parent, std::string_view name) const {
    return (std::filesystem::path(pathOf(parent)) / name).string();
}

std::optional<ItemIdentifier> MountHost::Engine::identifierOf(Inode inode) {
    std::lock_guard lock(mutex);
    const NodeTable::Node* node = nodes.find(inode);
    if (node == nullptr) {
        return std::nullopt;
    }
    return node->identifier;
}

// On refusal, this answers the request itself and returns nullopt, so callers just return. The
// name check comes before the inode lookup.
std::optional<ItemIdentifier> MountHost::Engine::folderFor(fuse_req_t request, Inode parent,
                                                           std::string_view name) {
    if (int refusal = refusalOfLookupName(name)) {
        fuse_reply_err(request, refusal);
        return std::nullopt;
    }
    auto folder = identifierOf(parent);
    if (!folder) {
        fuse_reply_err(request, ENOENT);
    }
    return folder;
}

std::optional<ItemIdentifier> MountHost::Engine::folderForNew(fuse_req_t request, Inode parent,
                                                              std::string_view name) {
    // Nothing new may be made directly in the root, so EPERM comes before any name check.
    if (parent == NodeTable::rootInode) {
        fuse_reply_err(request, EPERM);
        return std::nullopt;
    }
    if (int refusal = refusalOfNewName(name)) {
        fuse_reply_err(request, refusal);
        return std::nullopt;
    }
    return folderFor(request, parent, name);
}

void MountHost::Engine::fail(fuse_req_t request, std::exception_ptr error, std::string_view operation,
                             const std::string& path) {
    fail(request, Failure::of(error), operation, path);
}

void MountHost::Engine::fail(fuse_req_t request, const Failure& failure, std::string_view operation,
                             const std::string& path) {
    // A failure with an empty message is answered with its errno and not reported.
    if (!failure.message.empty()) {
        options.report(options.name + ": " + std::string(operation) + " " + path + ": " + failure.message);
    }
    fuse_reply_err(request, failure.error);
}

void MountHost::Engine::failOn(fuse_req_t request, std::exception_ptr error, std::string_view operation,
                               Inode inode) {
    std::string path;
    {
        std::lock_guard lock(mutex);
        path = pathOf(inode);
    }
    fail(request, std::move(error), operation, path);
}

// Builds the attributes reported for an inode. The caller holds mutex, because open stagings are
// read here. No item means a directory (the root), and the permission bits follow allowsWriting.
struct stat MountHost::Engine::attributesOf(Inode inode, const ItemPointer& item) const {
    struct stat attributes {};
    attributes.st_ino = inode;
    attributes.st_uid = ::getuid();
    attributes.st_gid = ::getgid();
    attributes.st_blksize = maximumTransfer;
    const ItemCapabilities capabilities = item ? item->capabilities() : ItemCapabilities::allowsReading;
    const bool writable = capabilities.contains(ItemCapabilities::allowsWriting);
    if (!item || isFolder(*item)) {
        attributes.st_mode = S_IFDIR | (writable ? 0755 : 0555);
        attributes.st_nlink = 2;
    } else {
        attributes.st_mode = S_IFREG | (writable ? 0644 : 0444);
        attributes.st_nlink = 1;
        // A negative or missing document size counts as 0.
        std::int64_t size = std::max<std::int64_t>(item->documentSize().value_or(0), 0);
        // While a staging exists, its real size wins over the item's, so programs see their own
        // unuploaded writes and truncations.
        if (auto staging = stagings.find(inode); staging != stagings.end()) {
            struct stat staged {};
            if (::fstat(staging->second->descriptor.get(), &staged) == 0) {
                size = staged.st_size;
            }
        }
        attributes.st_size = size;
        // Blocks are 512-byte units, rounded up. For example, a size of 1000 gives 2 blocks.
        attributes.st_blocks = (size + 511) / 512;
    }
    // A missing date becomes the start of 1970. All three times carry the content modification
    // date.
    const struct timespec modified = timeOf(item ? item->contentModificationDate() : std::nullopt);
    attributes.st_mtim = modified;
    attributes.st_ctim = modified;
    attributes.st_atim = modified;
    return attributes;
}

void MountHost::Engine::replyEntry(fuse_req_t request, const ItemPointer& item) {
    fuse_entry_param entry{};
    {
        std::lock_guard lock(mutex);
        // The table is read and changed under one lock, so the inode and its attributes are
        // consistent.
        entry.ino = nodes.remember(item);
        entry.attr = attributesOf(entry.ino, item);
    }
    entry.attr_timeout = seconds(options.attributeTimeout);
    entry.entry_timeout = seconds(options.entryTimeout);
    // If the kernel never got the entry, the one lookup taken for it is given back.
    if (fuse_reply_entry(request, &entry) != 0) {
        forget(entry.ino, 1);
    }
}

void MountHost::Engine::replyNoEntry(fuse_req_t request) {
    fuse_entry_param entry{};
    // Inode 0 with a timeout lets the kernel cache that the name is absent for negativeTimeout.
    entry.ino = 0;
    entry.entry_timeout = seconds(options.negativeTimeout);
    fuse_reply_entry(request, &entry);
}

void MountHost::Engine::replyAttributes(fuse_req_t request, Inode inode, const ItemPointer& item) {
    struct stat attributes;
    {
        std::lock_guard lock(mutex);
        attributes = attributesOf(inode, item);
    }
    fuse_reply_attr(request, &attributes, seconds(options.attributeTimeout));
}

void MountHost::Engine::forget(Inode inode, std::uint64_t count) {
    std::lock_guard lock(mutex);
    nodes.forget(inode, count);
}

} // namespace tovi::fileprovider
