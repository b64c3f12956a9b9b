#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::testing {

using Bytes = std::vector<std::uint8_t>;

// An H.264 clip that ffmpeg encodes with libx264 for a test, the way a phone would send it: no B-frames, one
// IDR at the start (and every `keyInterval` frames when set), an access unit delimiter before every access
// unit.
struct ClipRequest {
    std::string source = "testsrc2"; // an ffmpeg lavfi source: "testsrc2", "color=c=0x3C3CC8", ...
    int width = 320;
    int height = 240;
    int frames = 3;
    int rate = 30;
    int keyInterval = 0;
    std::string pixelFormat = "yuv420p";
    std::string preset = "ultrafast";
    std::string filter;               // a filter chain between source and encoder ("-vf")
    std::vector<std::string> options; // more ffmpeg output options, such as "-colorspace", "bt709"
};

// The clip's access units in Annex B form, each beginning with its delimiter (00 00 00 01 09 ...).
std::vector<Bytes> encodeClip(const ClipRequest& request);

// The payloads of the video records that carry `accessUnit`, cut the way the sender cuts long ones: pieces of
// exactly 1,048,575 bytes and a shorter last piece.
std::vector<Bytes> videoPieces(const Bytes& accessUnit);

// The record stream of a whole clip, or of any list of records.
Bytes videoRecords(const std::vector<Bytes>& accessUnits);
Bytes record(std::uint8_t kind, const Bytes& payload);

// The NAL units of an Annex B access unit, as offsets and lengths (without start codes).
struct UnitPlace {
    std::size_t offset;
    std::size_t length;
    int type;
};
std::vector<UnitPlace> unitsOf(const Bytes& accessUnit);

// `accessUnit` with every 4-byte start code shortened to 00 00 01.
Bytes withShortStartCodes(const Bytes& accessUnit);

// The fields of a hand-made sequence parameter set (ITU-T H.264 7.3.2.1.1).
struct SequenceFields {
    int profile = 66;
    int level = 30;
    int id = 0;
    int chromaFormat = 1; // written for the high profiles only
    int bitDepth = 8;     // likewise
    bool scalingLists = false;
    int orderType = 0;
    int widthInMacroblocks = 20;
    int heightInMapUnits = 15;
    bool frameMacroblocksOnly = true;
    int cropLeft = 0;
    int cropRight = 0;
    int cropTop = 0;
    int cropBottom = 0;
};

// The SPS NAL unit (header byte, emulation prevention, trailing bits), without start code.
Bytes sequenceParameterSet(const SequenceFields& fields);
// A PPS NAL unit that refers to SPS `sequenceId`.
Bytes pictureParameterSet(int id, int sequenceId);

// The parts one after the other.
Bytes joined(const std::vector<Bytes>& parts);

// NAL units, each after a 4-byte start code.
Bytes annexB(const std::vector<Bytes>& units);

// A whole file's bytes.
std::string fileBytes(const std::string& path);

// The full path of a program on PATH.
std::string toolPath(const std::string& name);

} // namespace tovi::testing
