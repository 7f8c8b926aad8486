// Hardware identity of the video core: version predicates, fuses, the frame-size limit and the per-core
// session load counters.
#pragma once

#include <cstdint>

inline constexpr uint32_t QUARN_HW_VERSION_REG = 0xE00E0000u;
inline constexpr uint32_t QUARN_HW_FUSE_REG = 0xE00E0008u;

inline constexpr uint32_t QUARN_HW_FAMILY = 0x40440000u;
inline constexpr uint32_t QUARN_HW_STEP_11 = 11;
inline constexpr uint32_t QUARN_HW_STEP_31 = 31;
inline constexpr uint32_t QUARN_HW_STEP_266 = 0x10A;
inline constexpr uint32_t QUARN_HW_STEP_522 = 0x20A;
inline constexpr uint32_t QUARN_HW_STEP_1034 = 0x40A;

// Fuse bits.
inline constexpr uint32_t QUARN_FUSE_REDUCED_RESOLUTION = 1u << 0;
inline constexpr uint32_t QUARN_FUSE_HEVC_DECODE_DISABLED = 1u << 1;
inline constexpr uint32_t QUARN_FUSE_HEVC_ENCODE_DISABLED = 1u << 2;
inline constexpr uint32_t QUARN_FUSE_SECOND_LIMIT_SET = 1u << 12;

inline constexpr uint32_t QUARN_NUM_CORES = 2;

// Session domains as the capability records and the fuse check name them.
inline constexpr uint32_t QUARN_DOMAIN_ENCODER = 1;
inline constexpr uint32_t QUARN_DOMAIN_DECODER = 2;

// Latches the version and fuse registers; the core controller calls it once at initialisation.
void QuarnHwLatch();
// Records a version register value and a fuse word as QuarnHwLatch would have read them.
void QuarnHwSetIdentity(uint32_t versionRegister, uint32_t fuses);

[[nodiscard]] uint32_t QuarnHwGetVersion(); // the family word
[[nodiscard]] uint32_t QuarnHwGetStep();
[[nodiscard]] uint32_t QuarnHwGetFuses();
[[nodiscard]] bool QuarnHwIsFamily();
[[nodiscard]] bool QuarnHwIsStep11();
[[nodiscard]] bool QuarnHwIsStep266();
[[nodiscard]] bool QuarnHwIsStep522();
[[nodiscard]] bool QuarnHwIsStep1034();
[[nodiscard]] bool QuarnHwUsesDxDispatch();

// 1 when the fuses disable `codec` for `domain` (only H.265 can be fused off), else 0.
[[nodiscard]] uint32_t QuarnIsCodecFuseDisabled(uint32_t codec, uint32_t domain);

// Maximum 16x16 macroblocks per frame; set by the capability builder.
void QuarnHwSetFrameSizeLimit(uint32_t macroblocksPerFrame);
[[nodiscard]] uint32_t QuarnHwGetFrameSizeLimit();
[[nodiscard]] bool QuarnFrameExceedsHwLimit(uint32_t widthInMacroblocks, uint32_t heightInMacroblocks);

// Number of sessions working on each core. A core number outside the cores is ignored (reads 0).
void QuarnCoreLoadInc(uint32_t core);
void QuarnCoreLoadDec(uint32_t core);
[[nodiscard]] uint32_t QuarnCoreLoadGet(uint32_t core);
