// Four-character codec tags of the debug prefix, indexed by a session binding's codec index.
#pragma once

#include <array>
#include <cstdint>

inline constexpr uint32_t QUARN_CODEC_TAG_COUNT = 15; // index 15 and above print as index 0

inline constexpr std::array<const char*, 16> kQuarnCodecTags = {
    "unkn", "dxvd", "mp2d", "mp4d", "vc1d", "vp8d", "vp9d", "264d",
    "265d", "mp4e", "263e", "264e", "265e", "vp8e", "vp9e", "heic",
};
