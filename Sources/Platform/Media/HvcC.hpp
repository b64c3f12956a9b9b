#pragma once

#include "Platform/Media/VideoEncoder.hpp"

#include <optional>

namespace tovi::media {

// The HEVC decoder configuration record ("hvcC", ISO/IEC 14496-15 8.3.3.1) for a stream whose NAL units are
// led by 4-byte lengths: profile, tier, level, chroma format and bit depths read from the first sequence
// parameter set, then complete arrays of the video, sequence and picture parameter sets. Nothing when a kind
// of set is missing or the sequence parameter set cannot be read.
std::optional<Bytes> makeHvcC(const ParameterSets& sets);

} // namespace tovi::media
