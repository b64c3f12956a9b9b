// Attributes: sizes set from outside, and thumbnails read as extended attributes.

#include "ToviFiles/Mount/ItemSnapshot.hpp"
#include "ToviFiles/Mount/MountHostEngine.hpp"
#include "ToviFiles/Mount/Names.hpp"

#include <cerrno>
#include <charconv>
#include <linux/xattr.h>
#include <system_error>
#include <unistd.h>

namespace tovi::fileprovider {

namespace {

// Any attribute name that does not start with this prefix is refused as "not supported" before
// anything else is checked.
constexpr std::string_view userNamespace = "user.";
// A thumbnail attribute name is this prefix followed by a decimal side length in pixels. For
// example, "user.tovi.thumbnail.256" asks for a 256 by 256 image.
constexpr std::string_view thumbnailAttribute = "user.tovi.thumbnail.";
// This is the largest side length accepted. A name that asks for more is answered as having no
// such attribute.
constexpr int largestThumbnail = 65535;

// Returns the side length from a thumbnail attribute name, or nothing for a name of any other
// form. from_chars must use up every character after the prefix. "…12x" stops at 'x' and is
// rejected. "…0" is below 1 and "…70000" is above the bound, so both are rejected. An empty suffix
// and digits too long for an int are rejected too.
std::optional<int> thumbnailPixels(std::string_view name) {
    if (!name.starts_with(thumbnailAttribute)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(thumbnailAttribute.size());
    int pixels = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pixels);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || pixels < 1 ||
        pixels > largestThumbnail) {
        return std::nullopt;
    }
    return pixels;
}

// libfuse calls this when a thumbnail request is interrupted. The void pointer carries the
// request's thumbnail token, not an address. The session's user data is cast to the Engine, which
// then marks that token as interrupted.
void onInterrupt(fuse_req_t request, void* token) {
    static_cast<MountHost::Engine*>(fuse_req_userdata(request))
        ->interrupt(reinterpret_cast<std::uintptr_t>(token));
}

} // namespace

// Only a size change has any effect. The node's item and identifier are copied under namesMutex,
// so the rest of the method runs without holding that lock.
void MountHost::Engine::setattr(fuse_req_t request, Inode inode, const struct stat& attributes, int toSet) {
    ItemPointer item;
    ItemIdentifier identifier;
    {
        std::lock_guard lock(namesMutex);
        const NodeTable::Node* node = nodes.find(inode);
        if (node == nullptr) {
            refuse(request, ENOENT);
            return;
        }
        item = node->item;
        identifier = node->identifier;
    }
    // A staging for this inode means the file is open for writing. In that case the new size is
    // applied to the staged copy instead of being uploaded at once.
    const std::shared_ptr<Staging> staging = uploads.find(inode);
    if ((toSet & FUSE_SET_ATTR_SIZE) == 0) {
        // Times, modes and owners are not kept on the phone; changing them is allowed and does nothing.
        if (item) {
            replyAttributes(request, inode, item);
        } else {
            // When the node has no item, the answer comes from the ordinary getattr path.
            getattr(request, inode);
        }
        return;
    }
    const off_t size = attributes.st_size;
    // The checks run in this order: an unknown item gives ENOENT, a folder gives EISDIR, and a
    // negative size gives EINVAL.
    if (!item || isFolder(*item) || size < 0) {
        refuse(request, !item ? ENOENT : isFolder(*item) ? EISDIR : EINVAL);
        return;
    }
    if (staging) {
        // An open file: the new size is uploaded with its next flush.
        if (::ftruncate(staging->descriptor.get(), size) != 0) {
            refuse(request, errno);
            return;
        }
        // Marks the staging as changed, so the next flush uploads the truncated bytes.
        uploads.wrote(staging);
        replyAttributes(request, inode, item);
        return;
    }
    // With no open staging, the reply comes later, from the callbacks that fetch, cut and upload
    // the contents.
    truncateClosed(request, inode, identifier, size);
}

void MountHost::Engine::truncateClosed(fuse_req_t request, Inode inode, const ItemIdentifier& identifier,
                                       off_t size) {
    // No file is open: the new contents are uploaded at once.
    auto pending = outstanding.begin();
    // The value taken from outstanding.begin() is captured by each callback below and stays alive
    // until the reply is sent. A size of zero needs no old bytes: an empty staging is made and
    // uploaded directly, with no download.
    if (size == 0) {
        std::shared_ptr<Staging> staged;
        try {
            staged = uploads.make();
        } catch (...) {
            failOn(request, std::current_exception(), "truncate", inode);
            return;
        }
        uploadTruncated(request, inode, staged, pending);
        return;
    }
    // Any other size needs the whole current file first. It is copied into a new staging and then
    // cut to the size, or extended with zero bytes when the size is larger.
    wholeContents(identifier,
                  [this, request, inode, size, pending](std::shared_ptr<const process::UniqueFd> contents,
                                                        ItemPointer, std::exception_ptr error) {
                      std::shared_ptr<Staging> staged;
                      try {
                          if (error) {
                              // Rethrowing lets a download failure, a copy failure and an
                              // ftruncate failure all reach failOn through the same catch.
                              std::rethrow_exception(error);
                          }
                          staged = uploads.makeCopyOf(contents->get());
                          if (::ftruncate(staged->descriptor.get(), size) != 0) {
                              throw std::system_error(errno, std::generic_category(), "truncate");
                          }
                      } catch (...) {
                          failOn(request, std::current_exception(), "truncate", inode);
                          return;
                      }
                      uploadTruncated(request, inode, staged, pending);
                  });
}

// Makes the staged file the inode's staging and uploads it. The reply waits for the upload to
// finish.
void MountHost::Engine::uploadTruncated(fuse_req_t request, Inode inode,
                                        const std::shared_ptr<Staging>& staged,
                                        const std::shared_ptr<void>& pending) {
    uploads.adopt(inode, staged);
    uploads.upload(inode, staged, [this, request, inode, staged, pending](std::exception_ptr error) {
        ItemPointer current;
        std::string path;
        {
            // The path and the current item are read only after the upload, so the reply reflects
            // any rename or update made in the meantime.
            std::lock_guard lock(namesMutex);
            path = pathOf(inode);
            if (const NodeTable::Node* node = nodes.find(inode)) {
                current = node->item;
            }
        }
        // An inode that has left the node table during the upload is answered as a failure, even
        // when the upload itself succeeded.
        if (error || !current) {
            fail(request, error, "truncate", path);
            return;
        }
        replyAttributes(request, inode, current);
    });
}

// Runs from onInterrupt. An unknown token means the request was already answered, and it is
// ignored. The progress is a weak reference locked under thumbnailsMutex, and it is cancelled only
// after that lock is released.
void MountHost::Engine::interrupt(std::uint64_t token) {
    std::shared_ptr<Progress> progress;
    {
        std::lock_guard lock(thumbnailsMutex);
        auto found = thumbnails.find(token);
        if (found == thumbnails.end()) {
            return;
        }
        // The flag is set even before any progress is stored. getxattr checks the flag after
        // storing the progress and cancels the fetch itself, so an interrupt arriving in that gap
        // still takes effect.
        found->second.interrupted = true;
        progress = found->second.progress.lock();
    }
    if (progress) {
        progress->cancel();
    }
}

void MountHost::Engine::getxattr(fuse_req_t request, Inode inode, std::string name, std::size_t size) {
    // The phone keeps no security labels or access lists, so the mount has no attributes outside the user
    // namespace. "Not supported" (rather than "no such attribute") lets a program stop asking for the whole
    // mount: `ls -l` otherwise reads two of them for every entry, each a round trip through the kernel.
    if (!name.starts_with(userNamespace)) {
        refuse(request, ENOTSUP);
        return;
    }
    // A user attribute that is not a well-formed thumbnail name gets ENODATA, like any missing
    // attribute. So does any request when the extension is not a Thumbnailing (the dynamic_cast
    // gives null).
    const auto pixels = thumbnailPixels(name);
    auto* thumbnailing = dynamic_cast<Thumbnailing*>(&extension);
    if (!pixels || thumbnailing == nullptr) {
        refuse(request, ENODATA);
        return;
    }
    ItemIdentifier identifier;
    {
        std::lock_guard lock(namesMutex);
        const NodeTable::Node* node = nodes.find(inode);
        // Folders, places and the root have no thumbnails.
        if (node == nullptr || inode == NodeTable::rootInode || !node->item || isFolder(*node->item)) {
            // Only an unknown inode gets ENOENT. The root, a node without an item, and a folder
            // get ENODATA.
            refuse(request, node == nullptr ? ENOENT : ENODATA);
            return;
        }
        identifier = node->identifier;
    }
    std::uint64_t token;
    {
        std::lock_guard lock(thumbnailsMutex);
        // Each request gets a new token. Its entry is made before the interrupt function is
        // registered, because libfuse calls that function at once if the request is already
        // interrupted.
        token = nextThumbnail++;
        thumbnails.emplace(token, Interruptible{});
    }
    fuse_req_interrupt_func(request, onInterrupt,
                            reinterpret_cast<void*>(static_cast<std::uintptr_t>(token)));
    // The image is shared so the per-item callback can leave the bytes for the completion
    // callback. It stays empty when no image arrives. Both callbacks ignore their error argument,
    // so a failed fetch is answered with ENODATA.
    auto image = std::make_shared<std::optional<std::vector<std::byte>>>();
    auto progress = thumbnailing->fetchThumbnails(
        {identifier}, Size{double(*pixels), double(*pixels)},
        [image](const ItemIdentifier&, std::optional<std::vector<std::byte>> bytes, std::exception_ptr) {
            *image = std::move(bytes);
        },
        [this, request, token, size, image, pending = outstanding.begin()](std::exception_ptr) {
            replyThumbnail(request, token, size, *image);
        });
    // The progress is stored for interrupt() to use. If completion already ran and erased the
    // entry, nothing is stored.
    bool interrupted = false;
    {
        std::lock_guard lock(thumbnailsMutex);
        if (auto found = thumbnails.find(token); found != thumbnails.end()) {
            found->second.progress = progress;
            interrupted = found->second.interrupted;
        }
    }
    // An interrupt that arrived before the progress was stored only set the flag, so the fetch is
    // cancelled here.
    if (interrupted) {
        progress->cancel();
    }
}

// Removes the token's entry, then picks the answer in this order: EINTR, then ENODATA, then E2BIG,
// then the size query, then ERANGE, then the bytes. For a 4000-byte image, size 0 answers 4000,
// size 1024 answers ERANGE, and size 4096 sends the bytes.
void MountHost::Engine::replyThumbnail(fuse_req_t request, std::uint64_t token, std::size_t size,
                                       const std::optional<std::vector<std::byte>>& image) {
    bool interrupted;
    {
        std::lock_guard lock(thumbnailsMutex);
        interrupted = thumbnails[token].interrupted;
        thumbnails.erase(token);
    }
    if (interrupted) {
        refuse(request, EINTR);
    } else if (!image) {
        refuse(request, ENODATA);
    } else if (image->size() > XATTR_SIZE_MAX) {
        refuse(request, E2BIG);
    } else if (size == 0) {
        fuse_reply_xattr(request, image->size());
    } else if (size < image->size()) {
        refuse(request, ERANGE);
    } else {
        fuse_reply_buf(request, reinterpret_cast<const char*>(image->data()), image->size());
    }
}

} // namespace tovi::fileprovider
