// What an H.265 stream-engine run was given (standard code 9 in 0xC00): the picture's size, CTB size,
// bit depths, tile grid, order counts and slot POCs from its registers, and its 64-byte slice commands
// read from the slice command ring (window 0x1051) at the start offset, their count in bits 20 and up of
// the first command's first word. Reading checks what the engine would otherwise trip over:
// each slice's data inside the bitstream window 0x1061, end positions rising in tile-scan order, and
// tile FIFO values (0xC24 columns, 0xC28 rows) as many as the tile word says, at most 160 each, rising
// from 0 inside the picture.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace codecsim {

class AddressSpace;
struct EngineRun;

struct H265StreamRun {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t ctbSize = 0;
    uint32_t bitDepthLuma = 8;
    uint32_t bitDepthChroma = 8;
    uint32_t tileColumns = 1;
    uint32_t tileRows = 1;
    int32_t poc = 0;
    std::array<int32_t, 16> slotPoc{};
    // The 16 words of each slice command.
    std::vector<std::array<uint32_t, 16>> slices;

    // RefPicList0 and RefPicList1 of a slice command as slots (empty for the lists its type lacks).
    static std::array<std::vector<uint32_t>, 2> sliceLists(const std::array<uint32_t, 16>& command);
    // The slots the slices' reference lists name, in slot order, each once.
    std::vector<uint32_t> referencedSlots() const;
    // "h265 pic=N poc=P size=WxH ctb=C bd=L/C tiles=CxR slices=S refs=P0,P1,..." (POCs of the
    // referenced slots).
    std::string line(uint32_t picture) const;
};

inline constexpr uint32_t H265_STANDARD_CODE = 9;
inline constexpr uint32_t H265_MAX_TILE_FIFO_VALUES = 160;

// True when the run's stream-engine control word names H.265.
bool IsH265StreamRun(const EngineRun& run);
// Reads the run's picture and slice commands; problems go to run.violations. pixelPartner is the pixel
// engine's run of the same core still in progress (single-stage mode: 0xC00 and 0x1408 both carry bit 30),
// or none (two-stage: neither does).
H265StreamRun ReadH265StreamRun(const AddressSpace& memory, EngineRun& run, const EngineRun* pixelPartner);

// The checks of an H.265 pixel-engine run (standard code 9 in 0x1408): the output's four plane windows
// (0x06, 0x16, 0x07, 0x17) declared, each DPB slot i's four regions ((i << 8) | 0x10A6, 0x10B6, 0x10A7,
// 0x10B7) declared at the output's plane offsets and sizes within their own buffer, the weight-table ring
// 0x1072 holding the 0x1464 offset, and the three scaling-list words 0x15A4-0x15AC written.
bool IsH265PixelRun(const EngineRun& run);
void CheckH265PixelRun(EngineRun& run);

} // namespace codecsim
