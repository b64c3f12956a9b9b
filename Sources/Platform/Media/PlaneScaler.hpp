#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tovi::media {

// One plane of a YUV picture: samples of one byte, or of two in the machine's byte order.
struct SamplePlane {
    const std::uint8_t* samples = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
    int sampleBytes = 1;
};

// The sizes of a whole picture before and after scaling, counted in a plane's samples: a chroma plane scaled
// from half the luma plane's width to all of it has the picture's width as its own before scaling, twice the
// picture's after. Shrinking places samples by this ratio, so that colour stays on its pixels also where odd
// sizes make the plane's own ratio differ from it.
struct ScaledSizes {
    int sourceWidth = 0;
    int sourceHeight = 0;
    int width = 0;
    int height = 0;
};

// Scales one plane with a bilinear filter, any rows of the result at a time: each row of the result depends
// only on its number and the two sizes, so rows made apart, in bands on several threads, are byte for byte
// those of the whole plane. Samples are taken where libyuv's bilinear filter takes them (centres in line when
// shrinking, the first and last samples kept when growing), weighed in 256ths. Rows of one-byte samples are
// filtered across eight samples a step where the processor has byte shuffles (SSSE3), with the same result.
// One per thread: it keeps a row between its two passes and the sampling of the widths it last met.
class PlaneScaler final {
public:
    PlaneScaler();
    ~PlaneScaler();
    PlaneScaler(const PlaneScaler&) = delete;
    PlaneScaler& operator=(const PlaneScaler&) = delete;

    // Writes rows `first` to `end` - 1 of `source` scaled to `width` × `height` at `into` (where row `first`
    // goes), `intoRowBytes` apart, its samples placed by the ratio of `picture` where the picture shrinks (by
    // the plane's own sizes when `picture` is left out). False, with nothing written, when the sizes or rows
    // are out of range or there is no memory.
    bool rows(const SamplePlane& source, int width, int height, int first, int end, std::uint8_t* into,
              std::ptrdiff_t intoRowBytes, const ScaledSizes& picture = {});

private:
    struct Columns;
    const Columns* columns(int sourceWidth, int width, int pictureSourceWidth, int pictureWidth);

    std::vector<std::uint8_t> between_;             // one row scaled down, not yet across
    std::vector<std::unique_ptr<Columns>> columns_; // the last few pairs of widths, newest first
};

} // namespace tovi::media
