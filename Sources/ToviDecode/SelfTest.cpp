/*
 * Runs an end-to-end check of the mirror path and reports the first failure as text. It encodes
 * eight one-colour 640 × 480 pictures, then splits each AVCC sample into NAL units. It builds a
 * record stream from them and feeds that stream, in 4093-byte pieces, through a RecordReader into
 * a Mirror that writes into a temporary slot file. Every "F" line the Mirror emits is checked
 * against that file by checkPictureLine. Helpers throw SelfTestFailure; selfTest turns it, or any
 * std::exception, into the returned message.
 */
#include "ToviDecode/SelfTest.hpp"

#include "Platform/Process/UniqueFd.hpp"
#include "ToviDecode/Mirror.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/HelperSize.hpp"
#include "ToviVideo/PictureSlots.hpp"
#include "ToviVideo/RecordReader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tovi::decode {

namespace {

using video::Bytes;

constexpr int pictureWidth = 640;
constexpr int pictureHeight = 480;
// The size announced in a size record before frame 5; pictures 5 to 7 are expected at this size.
constexpr int halfWidth = 320;
constexpr int halfHeight = 240;
constexpr int framesPerSecond = 30;
// The size of each feed() piece: a record that crosses a piece boundary reaches the reader in two
// calls.
constexpr std::size_t feedBytes = 4093;
// How far each of the three colour channels of a decoded pixel may stray from the source colour.
constexpr int tolerance = 24;
const std::string times = " \u00D7 ";

// Thrown by the helpers below and caught only in selfTest, which returns `why`.
struct SelfTestFailure {
    std::string why;
};

struct EncodedFrame {
    bool key = false;
    std::vector<Bytes> parameterSets;
    std::vector<Bytes> units; // NAL units without length prefixes

    // Puts `startCode` before every unit, parameter sets first when asked. Two 5- and 7-byte units
    // with a 4-byte code give 20 bytes.
    Bytes annexB(const Bytes& startCode, bool withParameterSets) const {
        Bytes bytes;
        const auto append = [&](const std::vector<Bytes>& list) {
            for (const auto& unit : list) {
                bytes.insert(bytes.end(), startCode.begin(), startCode.end());
                bytes.insert(bytes.end(), unit.begin(), unit.end());
            }
        };
        if (withParameterSets) {
            append(parameterSets);
        }
        append(units);
        return bytes;
    }
};

// An encoder sample as NAL units, or absent when its AVCC lengths run past its end.
std::optional<EncodedFrame> encoded(const media::EncodedSample& sample) {
    EncodedFrame frame;
    frame.key = sample.key;
    frame.parameterSets = sample.parameterSets;
    const Bytes& data = sample.data;
    std::size_t at = 0;
    // Each unit is a 4-byte big-endian length and then its bytes. A tail of one to three bytes is
    // dropped without error. Example: 00 00 00 02 AA BB gives one unit, AA BB.
    while (data.size() - at >= 4) {
        const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                                   std::size_t{data[at + 2]} << 8 | std::size_t{data[at + 3]};
        at += 4;
        // Compared against the remainder rather than computing at + length, so a huge length
        // cannot wrap around.
        if (length > data.size() - at) {
            return std::nullopt;
        }
        frame.units.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                 data.begin() + static_cast<std::ptrdiff_t>(at + length));
        at += length;
    }
    return frame;
}

std::vector<EncodedFrame> encode(media::SelfTestEncoders& encoders) {
    std::int32_t status = 0;
    // `status` is filled by makeEncoder and only shown in the failure message.
    const auto encoder = encoders.makeEncoder(pictureWidth, pictureHeight, framesPerSecond, status);
    if (!encoder) {
        throw SelfTestFailure{encoders.name() + " has no H.264 encoder (" + std::to_string(status) + ")"};
    }
    std::vector<media::EncodedSample> samples;
    for (std::size_t i = 0; i < selfTestColours.size(); ++i) {
        Bytes pixels;
        try {
            // 640 × 480 × 4 = 1,228,800 bytes of BGRA per picture.
            pixels.resize(std::size_t{pictureWidth} * pictureHeight * 4);
        } catch (const std::bad_alloc&) {
            throw SelfTestFailure{"no pixel buffer"};
        }
        const auto& colour = selfTestColours[i];
        for (std::size_t at = 0; at < pixels.size(); at += 4) {
            // The colours are stored blue, green, red, so they are copied straight into B, G, R
            // with opaque alpha.
            pixels[at] = colour[0];
            pixels[at + 1] = colour[1];
            pixels[at + 2] = colour[2];
            pixels[at + 3] = 255;
        }
        const media::PixelBuffer picture{pixels.data(), pictureWidth, pictureHeight, pictureWidth * 4};
        // runSelfTest later requires frames 0 and 5 to come out as key frames and frame 1 not to.
        const bool forceKey = i == 0 || i == 5;
        if (const std::int32_t refused =
                encoder->encode(picture, static_cast<std::int64_t>(i), forceKey, samples);
            refused != 0) {
            throw SelfTestFailure{"the encoder refused a frame (" + std::to_string(refused) + ")"};
        }
    }
    // Flushes the samples the encoder still holds; encode() and complete() both append to
    // `samples`.
    if (const std::int32_t refused = encoder->complete(samples); refused != 0) {
        throw SelfTestFailure{"the encoder gave no frame (" + std::to_string(refused) + ")"};
    }
    std::vector<EncodedFrame> frames;
    for (const auto& sample : samples) {
        auto frame = encoded(sample);
        if (!frame) {
            throw SelfTestFailure{"the encoder gave no frame (-1)"};
        }
        frames.push_back(std::move(*frame));
    }
    return frames;
}

// The length of a frame's parameter sets in Annex B form with 4-byte start codes.
std::size_t parameterSetsEnd(const EncodedFrame& frame) {
    // Example: parameter sets of 10 and 4 bytes give (4 + 10) + (4 + 4) = 22.
    std::size_t length = 0;
    for (const auto& unit : frame.parameterSets) {
        length += 4 + unit.size();
    }
    return length;
}

std::string listed(const std::vector<std::string>& lines) {
    // Example: {"K", "x"} gives ["K", "x"]; quotes inside lines are not escaped.
    std::string text = "[";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        text += (i == 0 ? "\"" : ", \"") + lines[i] + "\"";
    }
    return text + "]";
}

template <typename Number>
std::string listedNumbers(std::initializer_list<Number> numbers) {
    std::string text = "[";
    bool first = true;
    for (const Number number : numbers) {
        text += (first ? "" : ", ") + std::to_string(number);
        first = false;
    }
    return text + "]";
}

// The temporary picture file: made anew, never through a link planted in its place, readable by us alone, and
// removed when the test ends.
class TemporaryPictureFile {
public:
    explicit TemporaryPictureFile(std::int64_t bytes) {
        const char* directory = std::getenv("TMPDIR");
        std::string base = directory != nullptr && *directory != '\0' ? directory : "/tmp";
        // "/tmp/" becomes "/tmp"; a lone "/" is kept.
        if (base.size() > 1 && base.back() == '/') {
            base.pop_back();
        }
        path_ = base + "/tovi-decode-selftest-" + std::to_string(::getpid()) + ".bgra";
        const process::UniqueFd made(
            ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made) {
            throw SelfTestFailure{"can't make " + path_};
        }
        made_ = true;
        // Grows the new file to the full size of the slots so that PictureSlots::map finds it
        // complete.
        if (::ftruncate(made.get(), bytes) != 0) {
            throw SelfTestFailure{"can't make " + path_};
        }
    }
    ~TemporaryPictureFile() {
        // Removes only a file this object made, never one that was already there.
        if (made_) {
            ::unlink(path_.c_str());
        }
    }
    TemporaryPictureFile(const TemporaryPictureFile&) = delete;
    TemporaryPictureFile& operator=(const TemporaryPictureFile&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool made_ = false;
};

std::optional<std::string> runSelfTest(const std::function<void(const std::string&)>& say,
                                       media::SelfTestEncoders& encoders,
                                       media::H264Decompression& decompression) {
    const std::vector<EncodedFrame> frames = encode(encoders);
    // All later checks index frames by picture number, so one sample per picture is required.
    if (frames.size() != selfTestColours.size()) {
        return "the encoder gave " + std::to_string(frames.size()) + " frames of " +
               std::to_string(selfTestColours.size());
    }
    if (!frames[0].key || !frames[5].key || frames[1].key) {
        return "the encoder's key frames are not where they were asked for";
    }
    const TemporaryPictureFile file(video::PictureSlots::fileBytes(pictureWidth, pictureHeight));
    std::unique_ptr<video::PictureSlots> slots;
    try {
        slots = video::PictureSlots::map(file.path(), pictureWidth, pictureHeight, 0);
    } catch (const video::SlotsError& error) {
        return error.what();
    }

    // Frame 5 is sent with 3-byte start codes; every other record uses 4-byte ones.
    const Bytes longStart{0, 0, 0, 1};
    const Bytes shortStart{0, 0, 1};
    Bytes input;
    const auto add = [&](std::uint8_t kind, Bytes payload) {
        const Bytes record = video::HelperRecord{kind, std::move(payload)}.bytes();
        input.insert(input.end(), record.begin(), record.end());
    };
    // First comes frame 1, which is not a key frame, before any parameter sets. The Mirror must
    // answer it with the single "K" line checked below.
    add(video::HelperRecord::video, frames[1].annexB(longStart, false));
    {
        Bytes first = frames[0].annexB(longStart, true);
        // Frame 0's parameter sets come first in annexB, so cutting at their length leaves a
        // record of parameter sets alone.
        first.resize(parameterSetsEnd(frames[0]));
        add(video::HelperRecord::video, std::move(first));
    }
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i == 5) {
            // Frame 5 is preceded by a 320 × 240 size record and carries its parameter sets;
            // pictures 5 to 7 are then checked at half size.
            add(video::HelperRecord::size, video::HelperSize{halfWidth, halfHeight}.payload());
            add(video::HelperRecord::video, frames[i].annexB(shortStart, true));
        } else {
            add(video::HelperRecord::video, frames[i].annexB(longStart, false));
        }
    }

    std::vector<std::string> lines;
    std::optional<std::string> failure;
    int checked = 0;
    const std::string path = file.path();
    // The Mirror writes into the mapped slots and reports through three callbacks: its lines,
    // notes passed on to `say`, and errors, of which only the first is kept.
    Mirror mirror(
        std::move(slots), {pictureWidth, pictureHeight},
        [&](std::string_view text) {
            std::string line(text);
            if (line.starts_with("F ")) {
                // Pictures beyond those sent are only counted; the count is checked at the end.
                if (!failure && static_cast<std::size_t>(checked) < frames.size()) {
                    failure = checkPictureLine(line, checked, path);
                }
                ++checked;
            }
            lines.push_back(std::move(line));
        },
        say,
        [&](const std::string& message) {
            if (!failure) {
                failure = message;
            }
        },
        decompression);
    video::RecordReader reader;
    // Example: 10,000 input bytes are fed as 4093, 4093 and 1814.
    for (std::size_t at = 0; at < input.size(); at += feedBytes) {
        const std::size_t count = std::min(feedBytes, input.size() - at);
        for (const auto& record : reader.feed(std::span(input.data() + at, count))) {
            mirror.take(record);
        }
    }
    // A failure from a picture line or a Mirror error is reported before the stream-level checks.
    if (failure) {
        return failure;
    }
    if (reader.hasPartialRecord()) {
        return "the records did not come out whole";
    }
    if (lines.empty() || lines.front() != "K") {
        return "a picture before any parameter sets asked for no key frame (first line: " +
               (lines.empty() ? std::string("none") : lines.front()) + ")";
    }
    if (std::count(lines.begin(), lines.end(), "K") > 1) {
        return "a key frame was asked for more than once: " + listed(lines);
    }
    // Fewer "F" lines than frames means a picture was lost; more means extra pictures were counted
    // above.
    if (static_cast<std::size_t>(checked) != frames.size()) {
        return std::to_string(checked) + " pictures came of " + std::to_string(frames.size()) +
               " frames: " + listed(lines);
    }
    say("Mirror: self test decoded " + std::to_string(checked) + " pictures of " +
        std::to_string(pictureWidth) + times + std::to_string(pictureHeight) + ", " +
        std::to_string(frames.size() - 5) + " of them at half size");
    return std::nullopt;
}

bool decimal(const std::string& piece, std::int64_t& value) {
    const char* begin = piece.data();
    const char* end = begin + piece.size();
    // from_chars accepts a leading '-' but not '+', so '+' is skipped by hand. "+12" gives 12;
    // "+", "" and "12x" are rejected.
    if (begin != end && *begin == '+') {
        ++begin;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    return begin != end && error == std::errc{} && stop == end;
}

class ReadOnlyFile {
public:
    explicit ReadOnlyFile(const std::string& path)
        : descriptor_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}

    bool isOpen() const { return static_cast<bool>(descriptor_); }

    // Reads exactly `count` bytes at `offset`; false when fewer are there.
    bool readAt(std::int64_t offset, std::uint8_t* into, std::size_t count) const {
        std::size_t done = 0;
        // Loops over short reads, each time continuing at offset + done. EINTR is retried, while
        // end of file (0) or any other error gives false.
        while (done < count) {
            const ssize_t got =
                ::pread(descriptor_.get(), into + done, count - done, offset + static_cast<off_t>(done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

private:
    process::UniqueFd descriptor_;
};

} // namespace

std::optional<std::string> selfTest(const std::function<void(const std::string&)>& say,
                                    media::SelfTestEncoders& encoders,
                                    media::H264Decompression& decompression) {
    // Exceptions other than SelfTestFailure and std::exception are not caught here and reach the
    // caller.
    try {
        return runSelfTest(say, encoders, decompression);
    } catch (const SelfTestFailure& failure) {
        return failure.why;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

std::optional<std::string> checkPictureLine(const std::string& line, int picture, const std::string& file) {
    std::istringstream pieces(line);
    std::string piece;
    pieces >> piece; // "F"
    std::vector<std::int64_t> numbers;
    // Pieces that are not decimal are skipped rather than rejected, so the line must hold exactly
    // four decimal pieces in order: slot, sequence, width, height.
    while (pieces >> piece) {
        std::int64_t number = 0;
        if (decimal(piece, number)) {
            numbers.push_back(number);
        }
    }
    if (numbers.size() != 4) {
        return "not a picture line: " + line;
    }
    const std::int64_t slot = numbers[0];
    const std::int64_t sequence = numbers[1];
    const std::int64_t width = numbers[2];
    const std::int64_t height = numbers[3];
    // Sequences are one-based: picture 0 must carry sequence 1.
    if (sequence != picture + 1) {
        return "picture " + std::to_string(picture + 1) + " has sequence " + std::to_string(sequence);
    }
    // Slots rotate through three. Picture 3 has sequence 4 and so must sit in slot 4 % 3 = 1.
    if (slot != sequence % 3) {
        return "picture " + std::to_string(sequence) + " is in slot " + std::to_string(slot);
    }
    const int expectedWidth = picture < 5 ? pictureWidth : halfWidth;
    const int expectedHeight = picture < 5 ? pictureHeight : halfHeight;
    if (width != expectedWidth || height != expectedHeight) {
        return "picture " + std::to_string(sequence) + " is " + std::to_string(width) + times +
               std::to_string(height) + ", not " + std::to_string(expectedWidth) + times +
               std::to_string(expectedHeight);
    }
    const ReadOnlyFile reading(file);
    if (!reading.isOpen()) {
        return std::string("can't read the picture file");
    }
    // Slots are laid out at the full 640 × 480 stride even when the picture in them is half size.
    const std::int64_t slotStart = slot * video::PictureSlots::slotBytes(pictureWidth, pictureHeight);
    std::uint8_t header[16];
    if (!reading.readAt(slotStart, header, sizeof header)) {
        return std::string("the picture file is too short");
    }
    std::uint32_t read[4];
    for (int i = 0; i < 4; ++i) {
        // The 16-byte slot header is four little-endian 32-bit words: sequence, width, height and
        // row bytes, which equal width × 4.
        read[i] = std::uint32_t{header[i * 4]} | std::uint32_t{header[i * 4 + 1]} << 8 |
                  std::uint32_t{header[i * 4 + 2]} << 16 | std::uint32_t{header[i * 4 + 3]} << 24;
    }
    if (read[0] != sequence || read[1] != width || read[2] != height || read[3] != width * 4) {
        return "slot " + std::to_string(slot) + "'s header is " +
               listedNumbers({read[0], read[1], read[2], read[3]}) + ", not " +
               listedNumbers({sequence, width, height, width * 4});
    }
    const auto& colour = selfTestColours[static_cast<std::size_t>(picture)];
    // Sampled pixels are the centre, bottom-right and top-left. For 320 × 240 the centre (160,
    // 120) lies at 16 + (120 × 320 + 160) × 4 = 154,256 bytes into the slot.
    const std::int64_t points[3][2] = {{width / 2, height / 2}, {width - 1, height - 1}, {0, 0}};
    for (const auto& point : points) {
        const std::int64_t x = point[0];
        const std::int64_t y = point[1];
        std::uint8_t pixel[4];
        if (!reading.readAt(slotStart + 16 + (y * width + x) * 4, pixel, sizeof pixel)) {
            return std::string("the picture file is too short");
        }
        // A pixel passes only when it is fully opaque and every one of B, G, R is within
        // `tolerance`.
        bool near = pixel[3] == 255;
        for (int c = 0; c < 3; ++c) {
            near = near && std::abs(int{pixel[c]} - int{colour[static_cast<std::size_t>(c)]}) <= tolerance;
        }
        if (!near) {
            return "picture " + std::to_string(sequence) + "'s pixel at " + std::to_string(x) + ", " +
                   std::to_string(y) + " is " +
                   listedNumbers({int{pixel[0]}, int{pixel[1]}, int{pixel[2]}, int{pixel[3]}}) +
                   ", not near " + listedNumbers({int{colour[0]}, int{colour[1]}, int{colour[2]}}) +
                   " with alpha 255";
        }
    }
    return std::nullopt;
}

} // namespace tovi::decode
