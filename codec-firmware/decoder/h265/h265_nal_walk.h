// The H.265 NAL walk: an input buffer (a ring) from start code to start code through the header engine,
// parameter sets and SEI to their parsers, and a stop after each slice segment header.
#pragma once

#include <cstdint>

struct H265Decoder;

// The stream engine's view of one slice segment, measured by the walk (the slice command's words).
struct H265SliceEntry {
    uint32_t dataAddress;
    uint32_t lengthWord;
    uint32_t endPositionWord; // bits 12-21 the last CTB's row in units of 8, bits 2-11 its column
};

// Input-done error of a buffer the walk cannot read: framed NAL units (the framing flag of the NAL
// stream format) are not start-code input.
inline constexpr uint32_t H265_INPUT_FRAMED_UNSUPPORTED = 0x100B;

// Walks from the read position: 1 after a slice segment that begins a picture (or any slice segment when
// no slice entry is given), 0 after another one or when the data ends.
uint32_t h265DecProcessNAL(H265Decoder* decoder, uint32_t bufferStart, uint32_t bufferSize);
// CtbAddrRsToTs and CtbAddrTsToRs (clause 6.5.1) of the active parameter sets.
[[nodiscard]] uint32_t h265CtbAddrRsToTs(const H265Decoder* decoder, uint32_t rs);
[[nodiscard]] uint32_t h265CtbAddrTsToRs(const H265Decoder* decoder, uint32_t ts);
// The end-position word of a slice segment followed by the one that starts at raster address next.
[[nodiscard]] uint32_t h265DecEndPositionWord(const H265Decoder* decoder, uint32_t next);
