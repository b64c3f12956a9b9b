#include "Platform/Media/PictureOperations.hpp"

#include "Platform/Media/PlaneScaler.hpp"
#include "Platform/Media/RowRing.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>
#include <new>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovi::media {

namespace {

constexpr std::uint32_t opaque = 0xFF000000u; // the alpha byte of a little-endian B, G, R, A word
using Words = std::uint32_t __attribute__((vector_size(16)));
constexpr Words opaqueWords = {opaque, opaque, opaque, opaque};

// About as much as stays in a core's own cache: the rows one step of a band writes, and reads again at once.
constexpr std::ptrdiff_t pieceBytes = 256 * 1024;

// Source rows read for a destination row beyond those it covers: libyuv's filters read one row past the
// covered ones at most; two keep this a safe bound for every kernel.
constexpr int rowsReadAround = 2;

bool usable(int width, int height, std::ptrdiff_t rowBytes) {
    return width > 0 && height > 0 && rowBytes >= std::ptrdiff_t{width} * 4 && rowBytes <= INT_MAX;
}

bool usable(const PixelBuffer& picture) {
    return picture.pixels != nullptr && usable(picture.width, picture.height, picture.rowBytes);
}

bool usable(const PixelTarget& picture) {
    return picture.pixels != nullptr && usable(picture.width, picture.height, picture.rowBytes);
}

bool copyable(const PixelBuffer& source, const PixelTarget& target) {
    return usable(source) && usable(target) && source.width == target.width && source.height == target.height;
}

int stride(std::ptrdiff_t rowBytes) {
    return static_cast<int>(rowBytes);
}

long long area(int width, int height) {
    return static_cast<long long>(width) * height;
}

PixelTarget rowsOf(const PixelTarget& picture, int first, int end) {
    return {picture.pixels + first * picture.rowBytes, picture.width, end - first, picture.rowBytes};
}

// Rows of at most about pieceBytes each.
int pieceRows(std::ptrdiff_t rowBytes, int step = 1) {
    const auto rows = static_cast<int>(std::max<std::ptrdiff_t>(1, pieceBytes / rowBytes));
    return std::max(step, rows / step * step);
}

void copyOpaqueRows(const PixelBuffer& source, const PixelTarget& target) {
    const auto rowBytes = static_cast<std::size_t>(target.width) * 4;
    for (int y = 0; y < target.height; ++y) {
        const std::uint8_t* in = source.pixels + y * source.rowBytes;
        std::uint8_t* out = target.pixels + y * target.rowBytes;
        if (source.opaque) {
            if (in != out) {
                std::memcpy(out, in, rowBytes);
            }
            continue;
        }
        // Four pixels a step in a 16-byte vector (SSE2 and NEON alike); libyuv has no pass that copies and
        // sets alpha at once.
        std::size_t x = 0;
        for (; x + sizeof(Words) <= rowBytes; x += sizeof(Words)) {
            Words words;
            std::memcpy(&words, in + x, sizeof words);
            words |= opaqueWords;
            std::memcpy(out + x, &words, sizeof words);
        }
        for (; x < rowBytes; x += 4) {
            std::uint32_t word;
            std::memcpy(&word, in + x, 4);
            word |= opaque;
            std::memcpy(out + x, &word, 4);
        }
    }
}

void copyOpaqueRowsUncached(const PixelBuffer& source, const PixelTarget& target) {
#if defined(__SSE2__)
    const std::uint32_t alpha = source.opaque ? 0 : opaque;
    const __m128i alphaWords = _mm_set1_epi32(static_cast<int>(alpha));
    const auto rowBytes = static_cast<std::size_t>(target.width) * 4;
    const auto copyWord = [alpha](const std::uint8_t* in, std::uint8_t* out) {
        std::uint32_t word;
        std::memcpy(&word, in, 4);
        word |= alpha;
        std::memcpy(out, &word, 4);
    };
    for (int y = 0; y < target.height; ++y) {
        const std::uint8_t* in = source.pixels + y * source.rowBytes;
        std::uint8_t* out = target.pixels + y * target.rowBytes;
        std::size_t x = 0;
        // Streaming stores need 16-byte aligned targets: the pixels before the first such place one by one.
        for (; x + 4 <= rowBytes && reinterpret_cast<std::uintptr_t>(out + x) % 16 != 0; x += 4) {
            copyWord(in + x, out + x);
        }
        for (; x + 16 <= rowBytes; x += 16) {
            const __m128i words = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + x), _mm_or_si128(words, alphaWords));
        }
        for (; x < rowBytes; x += 4) {
            copyWord(in + x, out + x);
        }
    }
    // The streamed stores are ordered before whatever hands the picture on.
    _mm_sfence();
#else
    copyOpaqueRows(source, target);
#endif
}

void makeOpaqueRows(const PixelTarget& target) {
    copyOpaqueRows(target.readable(), target);
}

// Destination rows first to end - 1 of the whole scaled picture, made opaque a piece at a time while the
// piece is still in the cache. libyuv computes any rows of a scaled picture exactly as it does the whole.
bool scaleOpaqueRows(const PixelBuffer& source, const PixelTarget& target, int first, int end) {
    const int piece = pieceRows(target.rowBytes);
    for (int row = first; row < end; row += piece) {
        const int rows = std::min(piece, end - row);
        if (libyuv::ARGBScaleClip(source.pixels, stride(source.rowBytes), source.width, source.height,
                                  target.pixels, stride(target.rowBytes), target.width, target.height, 0, row,
                                  target.width, rows, libyuv::kFilterBox) != 0) {
            return false;
        }
        makeOpaqueRows(rowsOf(target, row, row + rows));
    }
    return true;
}

// The source rows that scaling may read for a destination row, as a range that holds them all.
struct RowsRead {
    int sourceHeight, targetHeight;

    int first(int row) const {
        return static_cast<int>(std::max(0LL, area(row, sourceHeight) / targetHeight - rowsReadAround));
    }
    int last(int row) const {
        const long long covered = (area(row + 1, sourceHeight) + targetHeight - 1) / targetHeight;
        return static_cast<int>(std::min<long long>(sourceHeight - 1, covered + rowsReadAround));
    }
};

// Destination rows first to end - 1 of `source` converted whole and scaled to `target`: converts the source
// rows they read into this thread's ring of rows, a good many at a time, and scales from there while those
// rows are in the cache. Bands that meet both convert the source rows they share.
bool convertAndScaleRows(const YuvPicture& source, const PixelTarget& target, int first, int end) {
    const int step = rowStep(source.layout);
    const RowsRead read{source.height, target.height};
    const auto stepUp = [&](int row) { return std::min(source.height, (row + step - 1) / step * step); };
    const auto stepDown = [&](int row) { return row / step * step; };
    // The ring holds at least twice what one destination row reads.
    const int readByOne = (source.height + target.height - 1) / target.height + 2 * rowsReadAround + 2;
    thread_local RowRing ring;
    const auto rows =
        ring.take(source.width, source.height,
                  std::max(pieceRows(std::ptrdiff_t{source.width} * 4, step), 2 * (readByOne + step)));
    if (!rows) {
        return false;
    }
    const int needed = stepUp(read.last(end - 1) + 1);
    int converted = stepDown(read.first(first));
    for (int row = first; row < end;) {
        // As far as the ring goes without writing over the rows that `row` still reads.
        const int kept = stepDown(read.first(row));
        int next = std::min({source.height, kept + ring.period(), needed});
        if (next < source.height) {
            next = stepDown(next);
        }
        if (next > converted) {
            if (!convertRows(source, *rows, converted, next)) {
                return false;
            }
            converted = next;
        }
        int done = row;
        while (done < end && (converted == source.height || read.last(done) < converted)) {
            ++done;
        }
        if (done == row || !scaleOpaqueRows(rows->readable(true), target, row, done)) {
            return false;
        }
        row = done;
    }
    return true;
}

// Destination rows first to end - 1 of `source` scaled plane by plane to the size of `target` and then
// converted: a piece of rows at a time, each plane's rows scaled into this thread's scratch and converted
// from there while they are in the cache. Chroma is scaled to the full size of the picture, so that every
// pixel gets colour of its own place, as it would from scaling the converted picture.
bool scaleThenConvertRows(const YuvPicture& source, const PixelTarget& target, int first, int end) {
    struct Scratch {
        PlaneScaler scaler;
        std::array<std::vector<std::uint8_t>, 3> planes;
    };
    thread_local Scratch scratch;
    const bool wide = source.layout == YuvLayout::i420p10 || source.layout == YuvLayout::i444p10;
    const int sampleBytes = wide ? 2 : 1;
    const int piece = pieceRows(target.rowBytes);
    YuvPicture scaled = source;
    scaled.layout = wide ? YuvLayout::i444p10 : YuvLayout::i444;
    scaled.width = target.width;
    for (int i = 0; i < 3; ++i) {
        scaled.rowBytes[i] = target.width * sampleBytes;
        const auto bytes = static_cast<std::size_t>(scaled.rowBytes[i]) * static_cast<std::size_t>(piece);
        if (scratch.planes[i].size() < bytes) {
            try {
                scratch.planes[i].resize(bytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        scaled.planes[i] = scratch.planes[i].data();
    }
    // A chroma plane halved on a side grows to the picture's full size there: its samples are placed by the
    // picture's ratio with the scaled side counted twice.
    const bool halvedAcross = source.layout != YuvLayout::i444 && source.layout != YuvLayout::i444p10;
    const bool halvedDown = rowStep(source.layout) == 2;
    const int chromaWidth = halvedAcross ? (source.width + 1) / 2 : source.width;
    const int chromaHeight = halvedDown ? (source.height + 1) / 2 : source.height;
    const ScaledSizes lumaSizes{source.width, source.height, target.width, target.height};
    const ScaledSizes chromaSizes{source.width, source.height, target.width * (halvedAcross ? 2 : 1),
                                  target.height * (halvedDown ? 2 : 1)};
    for (int row = first; row < end; row += piece) {
        const int rows = std::min(piece, end - row);
        for (int i = 0; i < 3; ++i) {
            const SamplePlane plane{source.planes[i], i == 0 ? source.width : chromaWidth,
                                    i == 0 ? source.height : chromaHeight, source.rowBytes[i], sampleBytes};
            if (!scratch.scaler.rows(plane, target.width, target.height, row, row + rows,
                                     scratch.planes[i].data(), scaled.rowBytes[i],
                                     i == 0 ? lumaSizes : chromaSizes)) {
                return false;
            }
        }
        scaled.height = rows;
        if (!convertRows(scaled, rowsOf(target, row, row + rows), 0, rows)) {
            return false;
        }
    }
    return true;
}

// Shrinking to less than half both ways is left to libyuv's box filter on the converted picture; anything
// else is filtered bilinearly either way, so the planes are scaled first and only the scaled picture is
// converted.
bool scalesPlanesFirst(const YuvPicture& source, const PixelTarget& target) {
    return 2LL * target.width >= source.width || 2LL * target.height >= source.height;
}

} // namespace

bool fill(const PixelTarget& target, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
          std::uint8_t alpha, PictureBands& bands) {
    if (!usable(target)) {
        return false;
    }
    const std::uint32_t value = std::uint32_t{blue} | std::uint32_t{green} << 8 | std::uint32_t{red} << 16 |
                                std::uint32_t{alpha} << 24;
    return bands.rows(target.height, area(target.width, target.height), 1, [&](int first, int end) {
        return libyuv::ARGBRect(target.pixels + first * target.rowBytes, stride(target.rowBytes), 0, 0,
                                target.width, end - first, value) == 0;
    });
}

bool copyOpaque(const PixelBuffer& source, const PixelTarget& target, PictureBands& bands) {
    if (!copyable(source, target)) {
        return false;
    }
    return bands.rows(target.height, area(target.width, target.height), 1, [&](int first, int end) {
        PixelBuffer rows = source;
        rows.pixels += first * source.rowBytes;
        rows.height = end - first;
        copyOpaqueRows(rows, rowsOf(target, first, end));
        return true;
    });
}

bool copyOpaqueUncached(const PixelBuffer& source, const PixelTarget& target) {
    if (!copyable(source, target)) {
        return false;
    }
    copyOpaqueRowsUncached(source, target);
    return true;
}

bool makeOpaque(const PixelTarget& target, PictureBands& bands) {
    return copyOpaque(target.readable(), target, bands);
}

bool scaleOpaque(const PixelBuffer& source, const PixelTarget& target, PictureBands& bands) {
    if (!usable(source) || !usable(target)) {
        return false;
    }
    return bands.rows(target.height, area(source.width, source.height) + area(target.width, target.height), 1,
                      [&](int first, int end) { return scaleOpaqueRows(source, target, first, end); });
}

bool scaleOpaque(const YuvPicture& source, const PixelTarget& target, PictureBands& bands) {
    if (source.width < 1 || source.height < 1 || !usable(target)) {
        return false;
    }
    const long long pixels = area(source.width, source.height) + area(target.width, target.height);
    if (scalesPlanesFirst(source, target)) {
        return bands.rows(target.height, pixels, 1, [&](int first, int end) {
            return scaleThenConvertRows(source, target, first, end);
        });
    }
    return bands.rows(target.height, pixels, 1,
                      [&](int first, int end) { return convertAndScaleRows(source, target, first, end); });
}

bool rotate(const PixelBuffer& source, const PixelTarget& target, int quarterTurns, PictureBands& bands) {
    if (!usable(source) || !usable(target) || quarterTurns < 0 || quarterTurns > 3) {
        return false;
    }
    const bool odd = quarterTurns % 2 == 1;
    if (target.width != (odd ? source.height : source.width) ||
        target.height != (odd ? source.width : source.height)) {
        return false;
    }
    static constexpr libyuv::RotationMode modes[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                                     libyuv::kRotate270};
    return bands.rows(target.height, area(target.width, target.height), 1, [&](int first, int end) {
        // The part of the source that turns into destination rows first to end - 1: a strip of columns for an
        // odd number of turns, of rows for an even one.
        const std::uint8_t* strip = source.pixels;
        int width = source.width;
        int height = source.height;
        switch (quarterTurns) {
        case 0:
            strip += first * source.rowBytes;
            height = end - first;
            break;
        case 1:
            strip += first * 4;
            width = end - first;
            break;
        case 2:
            strip += (source.height - end) * source.rowBytes;
            height = end - first;
            break;
        default:
            strip += (source.width - end) * 4;
            width = end - first;
            break;
        }
        return libyuv::ARGBRotate(strip, stride(source.rowBytes), target.pixels + first * target.rowBytes,
                                  stride(target.rowBytes), width, height, modes[quarterTurns]) == 0;
    });
}

} // namespace tovi::media
