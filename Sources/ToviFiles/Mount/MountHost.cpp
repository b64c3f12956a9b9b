// The mount host's outside: libfuse's operations, each handed to the engine's handler of that name, and the
// MountHost that owns the engine.

#include "Platform/Process/LineWriter.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"

#include <cerrno>
#include <sys/statvfs.h>

namespace tovi::fileprovider {

namespace {

// Every request carries the pointer handed to the loop when the engine was built (the engine
// itself), so each handler reaches the one engine without any global.
MountHost::Engine& engineOf(fuse_req_t request) {
    return *static_cast<MountHost::Engine*>(fuse_req_userdata(request));
}

// The kernel's side never sees an exception: a request whose handling throws is answered with the error.
template <typename Handle>
void guarded(fuse_req_t request, Handle&& handle) {
    // The lambda gets the engine by reference and may reply itself; only when it throws does this
    // wrapper reply instead.
    try {
        handle(engineOf(request));
    } catch (...) {
        // Failure::of turns whatever was thrown into the error number sent back to the kernel.
        fuse_reply_err(request, Failure::of(std::current_exception()).error);
    }
}

void onInit(void*, fuse_conn_info* connection) {
    // Asks for spliced writes and moves and for directory operations that may run side by side,
    // and clears spliced reads from what is wanted.
    connection->want |= FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE | FUSE_CAP_PARALLEL_DIROPS;
    connection->want &= ~FUSE_CAP_SPLICE_READ;
    // Reads are capped at maximumTransfer; writes take the smaller of the kernel's offer and that
    // figure, so a kernel offering less keeps its own limit; read-ahead goes up to at least
    // maximumTransfer.
    connection->max_read = maximumTransfer;
    connection->max_write = std::min(connection->max_write, maximumTransfer);
    connection->max_readahead = std::max(connection->max_readahead, maximumTransfer);
}

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&](auto& engine) { engine.lookup(request, parent, name); });
}

void onForget(fuse_req_t request, fuse_ino_t inode, std::uint64_t count) {
    // A forget is not passed through guarded: it takes no answer but fuse_reply_none, which must
    // still be called so libfuse lets the request go.
    engineOf(request).forget(inode, count);
    fuse_reply_none(request);
}

void onForgetMulti(fuse_req_t request, std::size_t count, fuse_forget_data* forgets) {
    for (std::size_t index = 0; index < count; ++index) {
        // Each entry drops `nlookup` lookups of its inode, just as a single forget would; the
        // whole batch then gets one fuse_reply_none.
        engineOf(request).forget(forgets[index].ino, forgets[index].nlookup);
    }
    fuse_reply_none(request);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
    guarded(request, [&](auto& engine) { engine.getattr(request, inode); });
}

void onSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet, fuse_file_info*) {
    guarded(request, [&](auto& engine) { engine.setattr(request, inode, *attributes, toSet); });
}

void onOpendir(fuse_req_t request, fuse_ino_t inode, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.opendir(request, inode, *info); });
}

void onReaddir(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* info) {
    // The inode is not used: the engine reaches the open folder through `info`, filled in by
    // opendir; the last argument is false here and true for readdirplus, which hands out
    // attributes with the entries.
    guarded(request, [&](auto& engine) { engine.readdir(request, size, offset, info, false); });
}

void onReaddirplus(fuse_req_t request, fuse_ino_t, std::size_t size, off_t offset, fuse_file_info* info) {
    guarded(request, [&](auto& engine) { engine.readdir(request, size, offset, info, true); });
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
    // An fsync is treated as a flush, and its data-only flag is ignored.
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
    // Unlink and rmdir share one handler; the last argument is true only for rmdir.
    guarded(request, [&](auto& engine) { engine.remove(request, parent, name, false); });
}

void onRmdir(fuse_req_t request, fuse_ino_t parent, const char* name) {
    guarded(request, [&](auto& engine) { engine.remove(request, parent, name, true); });
}

// The phone keeps no links and no special files.
void onSymlink(fuse_req_t request, const char*, fuse_ino_t, const char*) {
    // Symbolic links, hard links and special files are all refused with EPERM.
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
    // A size of zero asks how big the list is, and the answer is zero bytes; any other size gets
    // an empty list, so no extended attribute is ever listed.
    if (size == 0) {
        fuse_reply_xattr(request, 0);
    } else {
        fuse_reply_buf(request, nullptr, 0);
    }
}

void onSetxattr(fuse_req_t request, fuse_ino_t, const char*, const char*, std::size_t, int) {
    // Setting or removing an extended attribute is never supported.
    fuse_reply_err(request, ENOTSUP);
}

void onRemovexattr(fuse_req_t request, fuse_ino_t, const char*) {
    fuse_reply_err(request, ENOTSUP);
}

// The phone's free space is not known here; a generous figure lets programs copy files in.
void onStatfs(fuse_req_t request, fuse_ino_t) {
    struct statvfs figures {};
    figures.f_bsize = 4096;
    figures.f_frsize = 4096;
    // 2^42 bytes in 4096-byte blocks gives 2^30 (1,073,741,824) blocks, all of them free and
    // available.
    figures.f_blocks = (std::uint64_t(1) << 42) / 4096;
    figures.f_bfree = figures.f_blocks;
    figures.f_bavail = figures.f_blocks;
    // 2^32 (4,294,967,296) file slots are reported, all free.
    figures.f_files = std::uint64_t(1) << 32;
    figures.f_ffree = figures.f_files;
    figures.f_favail = figures.f_files;
    // 255 bytes is also the longest name FolderListings keeps, so no name this limit allows is
    // dropped from a listing for its length.
    figures.f_namemax = 255;
    fuse_reply_statfs(request, &figures);
}

const fuse_lowlevel_ops& operations() {
    // The table is built once, on first use, in a local static whose first initialization C++
    // makes thread-safe; any operation not set here stays null and libfuse answers it on its own.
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

} // namespace

// With the defaults (one-second lifetime and one-second time-outs), a listing is fresh for 1 s
// after it is taken and for 2 s after it last answered the kernel.
MountHost::Engine::Engine(ReplicatedExtension& served, Domain servedDomain, MountOptions chosen)
    : extension(served), domain(std::move(servedDomain)), options(std::move(chosen)),
      // The kernel asks about a name or its attributes again only once it has kept them for their time-out,
      // so a listing that answered stays fresh for that much more.
      listings(*options.clock, options.listingLifetime,
               options.listingLifetime + std::chrono::duration_cast<dispatch::Nanoseconds>(
                                             std::max(options.entryTimeout, options.attributeTimeout))),
      downloads(extension, outstanding, options.cacheDirectory, options.cacheLimit,
                [this](const ItemPointer& fetched) {
                    // This runs when a download completes, on whichever thread that is, so the
                    // names lock guards the node table against the request threads.
                    std::lock_guard lock(namesMutex);
                    nodes.update(fetched);
                }),
      uploads(
          extension, outstanding, downloads, [this](Inode inode) { return itemOf(inode); },
          [this](Inode inode, const ItemPointer& result, bool stillDirty) {
              // The upload reports its inode, the resulting item and whether the contents changed
              // again while it ran; uploaded() takes it from there.
              uploaded(inode, result, stillDirty);
          }),
      loop(operations(), this) {
    if (!options.report) {
        // Without a report function, failure lines go to standard error.
        options.report = [](std::string_view line) { process::LineWriter::standardError().write(line); };
    }
    // The domain is registered with the manager together with the download cache's folder; the
    // destructor removes it again.
    Manager::addDomain(domain, downloads.folder());
}

MountHost::Engine::~Engine() {
    Manager::removeDomain(domain);
}

MountHost::MountHost(ReplicatedExtension& extension, Domain domain, MountOptions options)
    : engine_(std::make_unique<Engine>(extension, std::move(domain), std::move(options))) {}

MountHost::~MountHost() {
    // Stopping the loop first means no new request comes in while the wait below drains those
    // already handed to the extension, whose completions still reach into the engine.
    unmount();
    // The session goes with the engine, after the last answer.
    engine_->outstanding.waitUntilNone();
}

void MountHost::mount() {
    const MountOptions& options = engine_->options;
    // An empty source falls back to the name, so with the defaults the mount shows "Tovi Files" as
    // its source.
    engine_->loop.mount(options.name, options.source.empty() ? options.name : options.source, maximumTransfer,
                        options.mountpoint);
}

void MountHost::start(std::function<void()> ended) {
    // `ended` is handed to the loop, which runs it on its own serving thread when the mount goes
    // away from outside.
    engine_->loop.start(std::move(ended));
}

void MountHost::unmount() {
    // Unmounting is nothing more than stopping the loop.
    engine_->loop.stop();
}

void MountHost::runChangePass() {
    // This blocks the caller until the extension has answered the change pass.
    engine_->changePass();
}

} // namespace tovi::fileprovider
