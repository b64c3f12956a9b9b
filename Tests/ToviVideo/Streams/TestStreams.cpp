/*
 * Builds H.264 test input and the helper-record stream that carries it. A bit writer packs fields
 * most significant bit first with Exp-Golomb codes and wraps them into NAL units with emulation
 * prevention; the sequence and picture parameter sets are written this way. encodeClip instead has
 * ffmpeg encode a real clip and splits the output at access unit delimiters. The remaining helpers
 * frame units with start codes, find the units inside an access unit, cut access units into pieces
 * and wrap bytes as records of a kind byte, a big-endian length and the payload.
 */
#include "TestStreams.hpp"

#include "Subprocess.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace tovi::testing {

namespace {

// The largest piece videoPieces cuts an access unit into, 2^20 − 1 bytes.
constexpr std::size_t pieceBytes = 1'048'575;

bool delimiterAt(const Bytes& bytes, std::size_t at) {
    // True where a four-byte start code 00 00 00 01 is followed by a NAL header of type 9, an
    // access unit delimiter. The bounds check comes first, so the lookahead never reads past the
    // end.
    return at + 5 <= bytes.size() && bytes[at] == 0 && bytes[at + 1] == 0 && bytes[at + 2] == 0 &&
           bytes[at + 3] == 1 && (bytes[at + 4] & 0x1F) == 9;
}

class BitWriter {
public:
    // Writes the low `count` bits of `value`, highest first.
    void bits(std::uint32_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            bit((value >> i) & 1u);
        }
    }
    void bit(std::uint32_t value) {
        // A new byte is started whenever the last one is full; used_ counts the bits already set
        // in it, from 0 to 7.
        if (used_ == 0) {
            bytes_.push_back(0);
        }
        bytes_.back() |= static_cast<std::uint8_t>(value << (7 - used_));
        used_ = (used_ + 1) % 8;
    }
    void unsignedCode(std::uint32_t value) {
        // For value + 1 with n + 1 significant bits, writes n zeros and then those bits: 3 becomes
        // 4 = 100 and is written 00100, and 0 is written as a single 1.
        const std::uint64_t coded = std::uint64_t{value} + 1;
        int length = 0;
        while ((coded >> (length + 1)) != 0) {
            ++length;
        }
        bits(0, length);
        for (int i = length; i >= 0; --i) {
            bit(static_cast<std::uint32_t>((coded >> i) & 1u));
        }
    }
    void signedCode(int value) {
        // Maps a positive k to 2k − 1 and a zero or negative k to −2k, so 2 becomes 3 and −1
        // becomes 2, then writes that as an unsigned code.
        unsignedCode(value > 0 ? 2u * static_cast<std::uint32_t>(value) - 1
                               : 2u * static_cast<std::uint32_t>(-value));
    }

    // Trailing bits, emulation prevention, and the NAL header in front.
    Bytes unit(std::uint8_t header) {
        // The stop bit; the rest of its byte is already zero. It is added to the writer's own
        // bytes, so a second call would add another.
        bit(1);
        Bytes out{header};
        int zeros = 0;
        for (const std::uint8_t byte : bytes_) {
            // After two zero bytes, any byte from 0 to 3 gets a 3 in front and the zero count
            // starts over, so 00 00 01 comes out as 00 00 03 01.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    Bytes bytes_;
    int used_ = 0;
};

} // namespace

Bytes sequenceParameterSet(const SequenceFields& fields) {
    BitWriter writer;
    // Profile, eight zero constraint bits, level and the parameter set id, in the order of the
    // H.264 sequence parameter set.
    writer.bits(static_cast<std::uint32_t>(fields.profile), 8);
    writer.bits(0, 8);
    writer.bits(static_cast<std::uint32_t>(fields.level), 8);
    writer.unsignedCode(static_cast<std::uint32_t>(fields.id));
    // Only these high profiles carry chroma format, bit depths and scaling lists.
    if (fields.profile == 100 || fields.profile == 110 || fields.profile == 122 || fields.profile == 244) {
        writer.unsignedCode(static_cast<std::uint32_t>(fields.chromaFormat));
        if (fields.chromaFormat == 3) {
            writer.bit(0);
        }
        // Luma and chroma bit depth are both written as bitDepth − 8, followed by a zero
        // transform-bypass flag.
        writer.unsignedCode(static_cast<std::uint32_t>(fields.bitDepth - 8));
        writer.unsignedCode(static_cast<std::uint32_t>(fields.bitDepth - 8));
        writer.bit(0);
        writer.bit(fields.scalingLists ? 1 : 0);
        if (fields.scalingLists) {
            // Six 4×4 lists of 16 entries, then two 8×8 lists of 64, or six of them when the
            // chroma format is 3.
            const int lists = fields.chromaFormat == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i) {
                writer.bit(1);
                // A flat list written out in full: first delta 8, then zeros.
                const int size = i < 6 ? 16 : 64;
                writer.signedCode(8);
                for (int j = 1; j < size; ++j) {
                    writer.signedCode(0);
                }
            }
        }
    }
    writer.unsignedCode(0); // log2_max_frame_num_minus4
    writer.unsignedCode(static_cast<std::uint32_t>(fields.orderType));
    // Order type 0 writes a picture order count field of 2, type 1 writes a fixed cycle of two
    // offsets, and type 2 writes nothing more.
    if (fields.orderType == 0) {
        writer.unsignedCode(2);
    } else if (fields.orderType == 1) {
        writer.bit(0);
        writer.signedCode(-1);
        writer.signedCode(2);
        writer.unsignedCode(2);
        writer.signedCode(3);
        writer.signedCode(-4);
    }
    writer.unsignedCode(1); // max_num_ref_frames
    writer.bit(0);
    // Width and height are stored minus one.
    writer.unsignedCode(static_cast<std::uint32_t>(fields.widthInMacroblocks - 1));
    writer.unsignedCode(static_cast<std::uint32_t>(fields.heightInMapUnits - 1));
    writer.bit(fields.frameMacroblocksOnly ? 1 : 0);
    // Streams that are not frame-only add a zero adaptive frame/field flag.
    if (!fields.frameMacroblocksOnly) {
        writer.bit(0);
    }
    writer.bit(1); // direct_8x8_inference_flag
    // Cropping is written only when some offset is nonzero, and then all four, in left, right,
    // top, bottom order.
    const bool crop =
        fields.cropLeft != 0 || fields.cropRight != 0 || fields.cropTop != 0 || fields.cropBottom != 0;
    writer.bit(crop ? 1 : 0);
    if (crop) {
        for (const int value : {fields.cropLeft, fields.cropRight, fields.cropTop, fields.cropBottom}) {
            writer.unsignedCode(static_cast<std::uint32_t>(value));
        }
    }
    writer.bit(0); // no VUI
    // 0x67 is a reference NAL header of type 7, a sequence parameter set.
    return writer.unit(0x67);
}

// Writes a CAVLC picture parameter set with one slice group, no weighted prediction, zero
// quantiser offsets and the deblocking control flag set; 0x68 marks NAL type 8.
Bytes pictureParameterSet(int id, int sequenceId) {
    BitWriter writer;
    writer.unsignedCode(static_cast<std::uint32_t>(id));
    writer.unsignedCode(static_cast<std::uint32_t>(sequenceId));
    writer.bit(0); // entropy_coding_mode_flag
    writer.bit(0);
    writer.unsignedCode(0); // num_slice_groups_minus1
    writer.unsignedCode(0);
    writer.unsignedCode(0);
    writer.bit(0);
    writer.bits(0, 2);
    writer.signedCode(0);
    writer.signedCode(0);
    writer.signedCode(0);
    writer.bit(1);
    writer.bit(0);
    writer.bit(0);
    return writer.unit(0x68);
}

Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Prefixes each unit with a four-byte start code.
Bytes annexB(const std::vector<Bytes>& units) {
    Bytes bytes;
    for (const auto& unit : units) {
        bytes.insert(bytes.end(), {0, 0, 0, 1});
        bytes.insert(bytes.end(), unit.begin(), unit.end());
    }
    return bytes;
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string toolPath(const std::string& name) {
    // Returns the first executable `name` in the PATH folders, or in /usr/bin and /bin when PATH
    // is unset, and throws when none is found.
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error(name + " is not installed (scripts/setup installs it)");
}

std::vector<Bytes> encodeClip(const ClipRequest& request) {
    const std::string size = std::to_string(request.width) + "x" + std::to_string(request.height);
    // A source that already has options gets size and rate appended after ':', and one without
    // options starts them with '='. With width 640, height 480 and rate 30, "testsrc" becomes
    // "testsrc=size=640x480:rate=30".
    const std::string separator = request.source.find('=') == std::string::npos ? "=" : ":";
    // aud=1 puts a delimiter before every access unit, which the split below relies on.
    std::string params = "aud=1:scenecut=0";
    // With no key interval given, keyint is frames + 1, longer than the clip, so no key frame
    // follows the first.
    params += ":keyint=" + std::to_string(request.keyInterval > 0 ? request.keyInterval : request.frames + 1);
    std::vector<std::string> arguments = {
        "-hide_banner", "-loglevel",
        "error",        "-nostdin",
        "-f",           "lavfi",
        "-i",           request.source + separator + "size=" + size + ":rate=" + std::to_string(request.rate),
        "-frames:v",    std::to_string(request.frames),
        "-threads",     "1",
        "-c:v",         "libx264",
        "-preset",      request.preset,
        "-bf",          "0",
        "-pix_fmt",     request.pixelFormat,
        "-x264-params", params};
    if (!request.filter.empty()) {
        arguments.insert(arguments.end(), {"-vf", request.filter});
    }
    arguments.insert(arguments.end(), request.options.begin(), request.options.end());
    arguments.insert(arguments.end(), {"-f", "h264", "-"});
    Subprocess::Options options;
    options.arguments = arguments;
    const auto result = Subprocess::run(toolPath("ffmpeg"), options);
    // Fails on a nonzero status or on empty output, passing on ffmpeg's error text.
    if (result.status != 0 || result.output.empty()) {
        throw std::runtime_error("ffmpeg could not make the clip: " + result.error);
    }
    const Bytes stream(result.output.begin(), result.output.end());
    std::vector<Bytes> units;
    std::size_t start = 0;
    // Starting at 1 keeps the delimiter at offset 0 from closing an empty unit, and reaching the
    // end closes the last one. With delimiters at 0 and 100 in 250 bytes, the units are bytes 0–99
    // and 100–249.
    for (std::size_t at = 1; at <= stream.size(); ++at) {
        if (at == stream.size() || delimiterAt(stream, at)) {
            units.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(start),
                               stream.begin() + static_cast<std::ptrdiff_t>(at));
            start = at;
        }
    }
    return units;
}

std::vector<Bytes> videoPieces(const Bytes& accessUnit) {
    // Cuts whole 1,048,575-byte pieces and then the remainder, which is empty when the size is an
    // exact multiple. 2,000,000 bytes give 1,048,575 and 951,425; 1,048,575 bytes give a full
    // piece and an empty one; an empty unit gives one empty piece.
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    if (accessUnit.size() >= pieceBytes) {
        for (; accessUnit.size() - at >= pieceBytes; at += pieceBytes) {
            pieces.emplace_back(accessUnit.begin() + static_cast<std::ptrdiff_t>(at),
                                accessUnit.begin() + static_cast<std::ptrdiff_t>(at + pieceBytes));
        }
    }
    pieces.emplace_back(accessUnit.begin() + static_cast<std::ptrdiff_t>(at), accessUnit.end());
    return pieces;
}

Bytes record(std::uint8_t kind, const Bytes& payload) {
    // Kind byte, then the payload length most significant byte first, then the payload; a 300-byte
    // payload gives the kind followed by 00 00 01 2C.
    Bytes bytes{kind};
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

Bytes videoRecords(const std::vector<Bytes>& accessUnits) {
    Bytes stream;
    for (const auto& unit : accessUnits) {
        // Each piece becomes a record of kind 1, so one access unit can span several records.
        for (const auto& piece : videoPieces(unit)) {
            const Bytes one = record(1, piece);
            stream.insert(stream.end(), one.begin(), one.end());
        }
    }
    return stream;
}

std::vector<UnitPlace> unitsOf(const Bytes& accessUnit) {
    std::vector<UnitPlace> places;
    std::vector<std::size_t> starts;
    // Scans for three-byte start codes, which also match the tail of a four-byte one, and skips
    // past each so its bytes are not scanned again.
    for (std::size_t i = 0; i + 3 <= accessUnit.size(); ++i) {
        if (accessUnit[i] == 0 && accessUnit[i + 1] == 0 && accessUnit[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    for (std::size_t k = 0; k < starts.size(); ++k) {
        // A unit ends three bytes before the next start, and trailing zero bytes are trimmed,
        // which drops the extra zero of a four-byte code; units left empty are skipped. For 00 00
        // 00 01 09 F0 00 00 00 01 67, the first unit runs from byte 4 up to byte 6 and has type 9.
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : accessUnit.size();
        while (end > starts[k] && accessUnit[end - 1] == 0) {
            --end;
        }
        if (end > starts[k]) {
            // The type is the low five bits of the unit's first byte.
            places.push_back({starts[k], end - starts[k], accessUnit[starts[k]] & 0x1F});
        }
    }
    return places;
}

Bytes withShortStartCodes(const Bytes& accessUnit) {
    // Rewrites the access unit with a three-byte start code before each unit, which drops
    // four-byte codes and trailing zeros.
    Bytes shortened;
    shortened.reserve(accessUnit.size());
    for (const auto& place : unitsOf(accessUnit)) {
        shortened.insert(shortened.end(), {0, 0, 1});
        shortened.insert(shortened.end(), accessUnit.begin() + static_cast<std::ptrdiff_t>(place.offset),
                         accessUnit.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
    }
    return shortened;
}

} // namespace tovi::testing
