// The AMD64 layout of the SMM save-state map that a processor writes at SMBASE + 0xFC00 when it enters SMM
// and loads back at RSM (offsets from the start of the map, 0x400 bytes).
#pragma once

#include <cstdint>

namespace simvm::save_state {

inline constexpr std::uint64_t kSize = 0x400;
inline constexpr std::uint32_t kSegmentSelector[6] = {0x200, 0x210, 0x220,
                                                      0x230, 0x240, 0x250}; // ES CS SS DS FS GS
inline constexpr std::uint32_t kGdtrLimit = 0x264, kGdtrBase = 0x268;
inline constexpr std::uint32_t kLdtrSelector = 0x270, kLdtrLimit = 0x274, kLdtrBase = 0x278;
inline constexpr std::uint32_t kIdtrLimit = 0x284, kIdtrBase = 0x288;
inline constexpr std::uint32_t kTrSelector = 0x290;
inline constexpr std::uint32_t kIoTrap = 0x2C0;
inline constexpr std::uint32_t kEfer = 0x2D0;
inline constexpr std::uint32_t kRevision = 0x2FC;
inline constexpr std::uint32_t kSmBase = 0x300;
inline constexpr std::uint32_t kCr4 = 0x348, kCr3 = 0x350, kCr0 = 0x358, kDr7 = 0x360, kDr6 = 0x368;
inline constexpr std::uint32_t kRflags = 0x370, kRip = 0x378;
inline constexpr std::uint32_t kR15 = 0x380, kR14 = 0x388, kR13 = 0x390, kR12 = 0x398, kR11 = 0x3A0,
                               kR10 = 0x3A8;
inline constexpr std::uint32_t kR9 = 0x3B0, kR8 = 0x3B8, kRdi = 0x3C0, kRsi = 0x3C8, kRbp = 0x3D0,
                               kRsp = 0x3D8;
inline constexpr std::uint32_t kRbx = 0x3E0, kRdx = 0x3E8, kRcx = 0x3F0, kRax = 0x3F8;

// I/O trap word bits.
inline constexpr std::uint32_t kIoInput = 1u << 0;
inline constexpr std::uint32_t kIoValid = 1u << 1;
inline constexpr std::uint32_t kIoByte = 1u << 4;
inline constexpr std::uint32_t kIoWord = 1u << 5;

inline constexpr std::uint32_t kDefaultRevision = 0x30064;

} // namespace simvm::save_state
