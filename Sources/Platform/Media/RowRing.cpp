/*
 * Lays out a picture-sized address range in which each block of `period` rows is mapped from the
 * same memory file, so a write to row r also shows at row r + period. take() decides when to
 * rebuild and sizes rows and the period to whole pages. It falls back to one aligned heap block
 * when only one period would fit or mapping fails. map() builds the ring of mappings, and
 * release() undoes whichever kind is held; the destructor calls it.
 */
#include "Platform/Media/RowRing.hpp"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <sys/mman.h>
#include <unistd.h>

namespace tovi::media {

namespace {

// Rows start 256 bytes apart at least, so that few rows make a whole number of pages.
constexpr std::ptrdiff_t rowAlignment = 256;

// The page size from sysconf, or 4096 when it reports none.
std::size_t pageBytes() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

} // namespace

RowRing::~RowRing() {
    release();
}

std::optional<PixelTarget> RowRing::take(int width, int height, int rows) {
    if (width < 1 || height < 1 || rows < 1) {
        return std::nullopt;
    }
    // Rebuilds when nothing is held, the sizes changed, or more rows are asked for than the period
    // holds; the request is capped at the height, so after the fallback (period = height) a larger
    // `rows` never forces a rebuild.
    if (region_ == nullptr || width != width_ || height != height_ || std::min(rows, height) > period_) {
        release();
        // Four bytes a pixel, rounded up to 256: width 1000 gives 4000, then 4096.
        const std::ptrdiff_t rowBytes =
            (std::ptrdiff_t{width} * 4 + rowAlignment - 1) / rowAlignment * rowAlignment;
        const std::size_t page = pageBytes();
        // The least number of rows that fills whole pages.
        const auto pageRows = static_cast<int>(page / std::gcd(static_cast<std::size_t>(rowBytes), page));
        // The period is `rows` rounded up to a multiple of pageRows: 10 rows with pageRows 16 give
        // 16.
        int period = (rows + pageRows - 1) / pageRows * pageRows;
        // Height 1080 with period 16 gives 68 periods, so the region covers 1088 rows, past the
        // picture's end.
        const int periods = (height + period - 1) / period;
        const auto periodBytes = static_cast<std::size_t>(period) * static_cast<std::size_t>(rowBytes);
        // With a single period no rows would alias, so the plain block is used as well.
        if (periods < 2 || !map(periodBytes, periodBytes * static_cast<std::size_t>(periods))) {
            period = height;
            regionBytes_ = static_cast<std::size_t>(rowBytes) * static_cast<std::size_t>(height);
            // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding
            // to 64.
            region_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, (regionBytes_ + 63) / 64 * 64));
            mapped_ = false;
            if (region_ == nullptr) {
                return std::nullopt;
            }
        }
        width_ = width;
        height_ = height;
        period_ = period;
        rowBytes_ = rowBytes;
    }
    return PixelTarget{region_, width_, height_, rowBytes_};
}

bool RowRing::map(std::size_t periodBytes, std::size_t regionBytes) {
    const int file = memfd_create("tovi-rows", MFD_CLOEXEC);
    if (file < 0) {
        return false;
    }
    void* region = MAP_FAILED;
    // The file holds just one period. The anonymous PROT_NONE, NORESERVE mapping only claims the
    // address range for the slices placed over it.
    if (ftruncate(file, static_cast<off_t>(periodBytes)) == 0) {
        region = mmap(nullptr, regionBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    bool mapped = region != MAP_FAILED;
    // Each period-sized slice is replaced in place (MAP_FIXED) by a shared mapping of file offset
    // 0, so all slices reach the same pages; the loop stops at the first failure.
    for (std::size_t offset = 0; mapped && offset < regionBytes; offset += periodBytes) {
        mapped = mmap(static_cast<std::uint8_t*>(region) + offset, periodBytes, PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_FIXED, file, 0) != MAP_FAILED;
    }
    close(file); // the mappings keep the memory
    if (!mapped) {
        if (region != MAP_FAILED) {
            // Unmapping the whole range also drops any slices already mapped over it.
            munmap(region, regionBytes);
        }
        return false;
    }
    region_ = static_cast<std::uint8_t*>(region);
    regionBytes_ = regionBytes;
    mapped_ = true;
    return true;
}

// Zeroing the period and sizes makes the next take() rebuild.
void RowRing::release() {
    if (region_ != nullptr) {
        if (mapped_) {
            munmap(region_, regionBytes_);
        } else {
            std::free(region_);
        }
    }
    region_ = nullptr;
    regionBytes_ = 0;
    period_ = 0;
    width_ = 0;
    height_ = 0;
}

} // namespace tovi::media
