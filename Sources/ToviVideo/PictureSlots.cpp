#include "ToviVideo/PictureSlots.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovi::video {

namespace {

const std::string times = " \u00D7 ";

// A full, sequentially consistent fence: the slot protocol relies on the order of stores alone.
void fullFence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

std::int64_t checkedProduct(std::int64_t a, std::int64_t b) {
    std::int64_t product = 0;
    if (__builtin_mul_overflow(a, b, &product)) {
        std::abort();
    }
    return product;
}

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        std::abort();
    }
    return sum;
}

void storeLittleEndian(std::uint8_t* at, std::uint32_t value) {
    const std::uint32_t stored = htole32(value);
    std::memcpy(at, &stored, sizeof stored);
}

void storeSequence(std::uint8_t* header, std::uint32_t value) {
    // Slots start at multiples of a multiple of 4 in a page-aligned mapping, so the field is aligned.
    std::atomic_ref<std::uint32_t>(*reinterpret_cast<std::uint32_t*>(header))
        .store(htole32(value), std::memory_order_relaxed);
}

std::string systemText(int error) {
    return std::strerror(error);
}

// Stores into a mapped picture file fault (SIGBUS) when the page has no backing: the file shrank under the
// mapping, or its pages could not be had. Such a fault may strike whichever thread fills the slot (a band
// worker as well as the caller), so instead of jumping out of the store, the handler puts a private anonymous
// page where the file's page was: the store goes on into memory nobody reads, and the slots learn of the
// fault after the write and report it. The handler does only what a signal handler may: lock-free atomic
// loads and stores and the mmap system call, errno kept. Every mapped picture file is one region here; faults
// elsewhere keep the default action.
struct GuardedRegion {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<bool> faulted{false};
};
static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

constexpr std::size_t guardedCapacity = 16;
GuardedRegion guardedRegions[guardedCapacity];
std::uintptr_t guardPageSize = 0;

void onBusError(int, siginfo_t* info, void*) {
    const int savedErrno = errno;
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (GuardedRegion& region : guardedRegions) {
        const std::uintptr_t begin = region.begin.load();
        if (begin == 0 || address < begin || address >= region.end.load()) {
            continue;
        }
        void* page = reinterpret_cast<void*>(address & ~(guardPageSize - 1));
        if (::mmap(page, guardPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
                   0) != MAP_FAILED) {
            region.faulted.store(true);
            errno = savedErrno;
            return;
        }
    }
    // Not a picture file's fault: the default end, when the handler returns (a fault runs its instruction
    // again; a SIGBUS sent by another process stays pending until then).
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
    errno = savedErrno;
}

// Registers a mapping; absent when every region is taken (the mapping then goes unguarded).
GuardedRegion* guard(void* mapped, std::size_t length) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        guardPageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
    });
    static std::mutex registering;
    const std::lock_guard lock(registering);
    for (GuardedRegion& region : guardedRegions) {
        if (region.begin.load() == 0) {
            region.faulted.store(false);
            region.end.store(reinterpret_cast<std::uintptr_t>(mapped) + length);
            region.begin.store(reinterpret_cast<std::uintptr_t>(mapped));
            return &region;
        }
    }
    return nullptr;
}

} // namespace

std::int64_t PictureSlots::slotBytes(int width, int height) {
    return checkedSum(checkedProduct(checkedProduct(width, height), pixelBytes), headerBytes);
}

std::int64_t PictureSlots::fileBytes(int width, int height) {
    return checkedProduct(slotBytes(width, height), slots);
}

std::unique_ptr<PictureSlots> PictureSlots::map(const std::string& path, int slotWidth, int slotHeight,
                                                std::int64_t after, Opening opening) {
    if (slotWidth < 1 || slotWidth > maxSide || slotHeight < 1 || slotHeight > maxSide) {
        throw SlotsError("pictures of " + std::to_string(slotWidth) + times + std::to_string(slotHeight) +
                         " fit no picture file");
    }
    const bool ownRegularFile = opening == Opening::ownRegularFile;
    // Without O_NONBLOCK a FIFO named here would hold the open up until someone opened its other end.
    const process::UniqueFd file(
        ::open(path.c_str(), O_RDWR | O_CLOEXEC | (ownRegularFile ? O_NOFOLLOW | O_NONBLOCK : 0)));
    if (!file) {
        throw SlotsError("can't open the picture file " + path + " (" + systemText(errno) + ")");
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw SlotsError("can't read the picture file's size (" + systemText(errno) + ")");
    }
    if (ownRegularFile && (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid())) {
        throw SlotsError("the picture file " + path + " is no regular file of this user's");
    }
    const std::int64_t need = fileBytes(slotWidth, slotHeight);
    if (status.st_size < need) {
        throw SlotsError("the picture file holds " + std::to_string(status.st_size) + " bytes, pictures of " +
                         std::to_string(slotWidth) + times + std::to_string(slotHeight) + " need " +
                         std::to_string(need));
    }
    // The slots' pages are had now, so that storage that is full (a sparse file on a full tmpfs) is a
    // failure at start rather than a fault in the middle of a picture. A file system that cannot reserve
    // space is mapped as it is; the fault guard still stands.
    if (::fallocate(file.get(), 0, 0, need) != 0 && errno != EOPNOTSUPP) {
        throw SlotsError("can't map the picture file (" + systemText(errno) + ")");
    }
    void* mapped =
        ::mmap(nullptr, static_cast<std::size_t>(need), PROT_READ | PROT_WRITE, MAP_SHARED, file.get(), 0);
    if (mapped == MAP_FAILED || mapped == nullptr) {
        throw SlotsError("can't map the picture file (" + systemText(errno) + ")");
    }
    GuardedRegion* region = guard(mapped, static_cast<std::size_t>(need));
    auto mappedSlots = std::make_unique<PictureSlots>(static_cast<std::uint8_t*>(mapped), slotWidth,
                                                      slotHeight, after, [mapped, need, region] {
                                                          ::munmap(mapped, static_cast<std::size_t>(need));
                                                          if (region) {
                                                              region->begin.store(0);
                                                          }
                                                      });
    if (region) {
        mappedSlots->faulted_ = &region->faulted;
    }
    return mappedSlots;
}

PictureSlots::PictureSlots(std::uint8_t* memory, int slotWidth, int slotHeight, std::int64_t after,
                           std::function<void()> release)
    : slotWidth_(slotWidth), slotHeight_(slotHeight), memory_(memory), release_(std::move(release)),
      slotBytes_(slotBytes(slotWidth, slotHeight)), sequence_(after) {}

PictureSlots::~PictureSlots() {
    if (release_) {
        release_();
    }
}

void PictureSlots::throwIfFaulted() const {
    if (faulted_ && faulted_->load()) {
        throw SlotsError("the picture file can't be written: it shrank or its storage is full");
    }
}

std::optional<PictureSlots::Written> PictureSlots::write(int width, int height, const Fill& fill) {
    throwIfFaulted();
    if (width < 1 || height < 1 || width > slotWidth_ || height > slotHeight_) {
        return std::nullopt;
    }
    const std::int64_t next = checkedSum(sequence_, 1);
    const int slot = static_cast<int>(next % slots);
    std::uint8_t* header = memory_ + slot * slotBytes_;
    storeSequence(header, 0);
    fullFence();
    const auto rowBytes = static_cast<std::uint32_t>(width * pixelBytes);
    storeLittleEndian(header + 4, static_cast<std::uint32_t>(width));
    storeLittleEndian(header + 8, static_cast<std::uint32_t>(height));
    storeLittleEndian(header + 12, rowBytes);
    const bool filled = fill(header + headerBytes, rowBytes);
    // Before the sequence is published: a picture that went partly into memory nobody reads is no picture.
    throwIfFaulted();
    if (!filled) {
        return std::nullopt;
    }
    fullFence();
    storeSequence(header, static_cast<std::uint32_t>(next));
    sequence_ = next;
    return Written{slot, next, width, height};
}

} // namespace tovi::video
