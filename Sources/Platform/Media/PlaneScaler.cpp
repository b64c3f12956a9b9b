#include "Platform/Media/PlaneScaler.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TOVI_SHUFFLED_COLUMNS 1
#endif

namespace tovi::media {

namespace {

// Pairs of widths whose sampling a scaler keeps: a picture's luma and chroma planes, and a spare.
constexpr std::size_t keptColumns = 3;

// Where sample `index` of the result lies in the source, in 16.16 fixed point: libyuv's bilinear slope, whose
// start and step give every sample's place without walking from the first. A shrinking picture keeps the
// centres of its samples in line by its own ratio, `pictureSource` to `pictureScaled`; a growing one keeps
// the first and last samples of the plane.
struct Slope {
    std::int64_t start = 0;
    std::int64_t step = 0;
    std::int64_t last = 0;

    Slope(int source, int scaled, int pictureSource, int pictureScaled)
        : last(std::int64_t{source - 1} << 16) {
        if (pictureScaled <= pictureSource) {
            step = (std::int64_t{pictureSource} << 16) / pictureScaled;
            start = step / 2 - 32768;
        } else if (source > 1 && scaled > 1) {
            step = ((std::int64_t{source} << 16) - 0x10001) / (scaled - 1);
        }
    }

    std::int64_t at(int index) const {
        return std::max<std::int64_t>(0, std::min(start + step * index, last));
    }
};

// One row between two source rows, `fraction` 256ths of the way to the second. The sums stay below 2^16 for
// one-byte samples, so the loop vectorises on 16-bit lanes.
void blend(const std::uint8_t* upper, const std::uint8_t* lower, std::uint8_t* out, int count,
           unsigned fraction) {
    const auto keep = static_cast<std::uint16_t>(256 - fraction);
    const auto weight = static_cast<std::uint16_t>(fraction);
    for (int i = 0; i < count; ++i) {
        const auto sum = static_cast<std::uint16_t>(static_cast<std::uint16_t>(upper[i] * keep) +
                                                    static_cast<std::uint16_t>(lower[i] * weight) + 128);
        out[i] = static_cast<std::uint8_t>(sum >> 8);
    }
}

void blend(const std::uint16_t* upper, const std::uint16_t* lower, std::uint16_t* out, int count,
           unsigned fraction) {
    const unsigned keep = 256 - fraction;
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint16_t>((upper[i] * keep + lower[i] * fraction + 128) >> 8);
    }
}

} // namespace

// Where each sample of a scaled row comes from: the source samples on its left and right (the right one
// repeats the left at the row's end) and the right one's weight in 256ths. Leading runs of eight samples
// that lie within 16 source samples also come as byte shuffles of those 16.
struct PlaneScaler::Columns {
    struct Run {
        int from;                 // the first of the 16 source samples
        std::uint8_t lefts[16];   // shuffles that put each left sample in a 16-bit lane
        std::uint8_t rights[16];  // likewise the right ones
        std::uint16_t weights[8]; // of the right samples
    };

    int sourceWidth;
    int width;
    int pictureSourceWidth;
    int pictureWidth;
    std::vector<int> lefts;
    std::vector<int> rights;
    std::vector<std::uint16_t> weights;
    std::vector<Run> runs; // samples 0 to 8 × runs.size() - 1

    Columns(int fromWidth, int toWidth, int pictureFromWidth, int pictureToWidth)
        : sourceWidth(fromWidth), width(toWidth), pictureSourceWidth(pictureFromWidth),
          pictureWidth(pictureToWidth), lefts(static_cast<std::size_t>(toWidth)), rights(lefts.size()),
          weights(lefts.size()) {
        const Slope slope(sourceWidth, width, pictureSourceWidth, pictureWidth);
        for (int i = 0; i < width; ++i) {
            const std::int64_t position = slope.at(i);
            const auto at = static_cast<std::size_t>(i);
            lefts[at] = static_cast<int>(position >> 16);
            rights[at] = std::min(lefts[at] + 1, sourceWidth - 1);
            weights[at] = static_cast<std::uint16_t>((position >> 8) & 255);
        }
        for (int first = 0; first + 8 <= width; first += 8) {
            const int from = lefts[static_cast<std::size_t>(first)];
            if (from + 16 > sourceWidth || rights[static_cast<std::size_t>(first + 7)] - from > 15) {
                break;
            }
            Run run{};
            run.from = from;
            for (int j = 0; j < 8; ++j) {
                const auto at = static_cast<std::size_t>(first + j);
                run.lefts[2 * j] = static_cast<std::uint8_t>(lefts[at] - from);
                run.lefts[2 * j + 1] = 0x80; // a zero byte: the lane's high half
                run.rights[2 * j] = static_cast<std::uint8_t>(rights[at] - from);
                run.rights[2 * j + 1] = 0x80;
                run.weights[j] = weights[at];
            }
            runs.push_back(run);
        }
    }

    template <typename Sample>
    void scale(const Sample* row, Sample* out, int first) const {
        for (int i = first; i < width; ++i) {
            const auto at = static_cast<std::size_t>(i);
            const unsigned weight = weights[at];
            out[i] =
                static_cast<Sample>((row[lefts[at]] * (256 - weight) + row[rights[at]] * weight + 128) >> 8);
        }
    }

    void scale(const std::uint8_t* row, std::uint8_t* out) const {
        int done = 0;
#ifdef TOVI_SHUFFLED_COLUMNS
        static const bool shuffles = __builtin_cpu_supports("ssse3");
        if (shuffles) {
            shuffled(row, out);
            done = static_cast<int>(runs.size()) * 8;
        }
#endif
        scale<std::uint8_t>(row, out, done);
    }

#ifdef TOVI_SHUFFLED_COLUMNS
    // The runs, eight samples a step: the same sums as `scale`, on 16-bit lanes.
    __attribute__((target("ssse3"))) void shuffled(const std::uint8_t* row, std::uint8_t* out) const {
        const __m128i whole = _mm_set1_epi16(256);
        const __m128i half = _mm_set1_epi16(128);
        for (const Run& run : runs) {
            const __m128i samples = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + run.from));
            const __m128i left =
                _mm_shuffle_epi8(samples, _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.lefts)));
            const __m128i right =
                _mm_shuffle_epi8(samples, _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.rights)));
            const __m128i weight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.weights));
            __m128i sum = _mm_add_epi16(_mm_mullo_epi16(left, _mm_sub_epi16(whole, weight)),
                                        _mm_mullo_epi16(right, weight));
            sum = _mm_srli_epi16(_mm_add_epi16(sum, half), 8);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(sum, sum));
            out += 8;
        }
    }
#endif
};

PlaneScaler::PlaneScaler() = default;

PlaneScaler::~PlaneScaler() = default;

const PlaneScaler::Columns* PlaneScaler::columns(int sourceWidth, int width, int pictureSourceWidth,
                                                 int pictureWidth) {
    const auto found = std::find_if(columns_.begin(), columns_.end(), [&](const auto& kept) {
        return kept->sourceWidth == sourceWidth && kept->width == width &&
               kept->pictureSourceWidth == pictureSourceWidth && kept->pictureWidth == pictureWidth;
    });
    if (found != columns_.end()) {
        std::rotate(columns_.begin(), found, found + 1);
        return columns_.front().get();
    }
    try {
        auto made = std::make_unique<Columns>(sourceWidth, width, pictureSourceWidth, pictureWidth);
        if (columns_.size() == keptColumns) {
            columns_.pop_back();
        }
        columns_.insert(columns_.begin(), std::move(made));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return columns_.front().get();
}

bool PlaneScaler::rows(const SamplePlane& source, int width, int height, int first, int end,
                       std::uint8_t* into, std::ptrdiff_t intoRowBytes, const ScaledSizes& picture) {
    const int sampleBytes = source.sampleBytes;
    if (source.samples == nullptr || into == nullptr || (sampleBytes != 1 && sampleBytes != 2) ||
        source.width < 1 || source.height < 1 || width < 1 || height < 1 || first < 0 || first >= end ||
        end > height || source.rowBytes < std::ptrdiff_t{source.width} * sampleBytes ||
        intoRowBytes < std::ptrdiff_t{width} * sampleBytes) {
        return false;
    }
    ScaledSizes ratio = picture;
    if (ratio.sourceWidth < 1 || ratio.sourceHeight < 1 || ratio.width < 1 || ratio.height < 1) {
        ratio = {source.width, source.height, width, height};
    }
    const Columns* across = nullptr;
    if (width != source.width) {
        across = columns(source.width, width, ratio.sourceWidth, ratio.width);
        const auto rowBytes = static_cast<std::size_t>(source.width) * static_cast<std::size_t>(sampleBytes);
        if (across == nullptr) {
            return false;
        }
        if (between_.size() < rowBytes) {
            try {
                between_.resize(rowBytes);
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
    }
    const Slope down(source.height, height, ratio.sourceHeight, ratio.height);
    for (int row = first; row < end; ++row) {
        const std::int64_t position = down.at(row);
        const auto upper = static_cast<int>(position >> 16);
        const auto fraction = static_cast<unsigned>(position >> 8) & 255;
        const std::uint8_t* upperRow = source.samples + upper * source.rowBytes;
        std::uint8_t* out = into + (row - first) * intoRowBytes;
        // Down the plane first, into the row's place when it needs no scaling across; a row without weight on
        // the one below is read as it is (the last row has none below it).
        const std::uint8_t* scaledDown = upperRow;
        if (fraction != 0 && upper + 1 < source.height) {
            std::uint8_t* at = across != nullptr ? between_.data() : out;
            if (sampleBytes == 2) {
                blend(reinterpret_cast<const std::uint16_t*>(upperRow),
                      reinterpret_cast<const std::uint16_t*>(upperRow + source.rowBytes),
                      reinterpret_cast<std::uint16_t*>(at), source.width, fraction);
            } else {
                blend(upperRow, upperRow + source.rowBytes, at, source.width, fraction);
            }
            scaledDown = at;
        }
        if (across == nullptr) {
            if (scaledDown != out) {
                std::memcpy(out, scaledDown, static_cast<std::size_t>(width) * sampleBytes);
            }
        } else if (sampleBytes == 2) {
            across->scale(reinterpret_cast<const std::uint16_t*>(scaledDown),
                          reinterpret_cast<std::uint16_t*>(out), 0);
        } else {
            across->scale(scaledDown, out);
        }
    }
    return true;
}

} // namespace tovi::media
