/*
 * Keeps the version and fuse words in memory and answers identity questions from them, so the
 * registers are read just once, in QuarnHwLatch. Until an identity is recorded both words are 0
 * and every family or step test is false. The frame-size limit and the per-core session counters
 * are separate state set by their own callers.
 */
#include "quarn_hwver.h"

#include "hal_memory.h"

namespace {

uint32_t g_versionRegister = 0;
uint32_t g_fuses = 0;
uint32_t g_frameSizeLimit = 0;
uint32_t g_coreLoad[QUARN_NUM_CORES] = {};

// A step number counts only within the family: 0x4044001F splits into family 0x40440000 and step
// 31, while the same low half under another family matches nothing.
bool IsFamilyStep(uint32_t step) {
    return QuarnHwIsFamily() && QuarnHwGetStep() == step;
}

} // namespace

void QuarnHwLatch() {
    const uint32_t version = hal_reg_read(QUARN_HW_VERSION_REG);
    QuarnHwSetIdentity(version, hal_reg_read(QUARN_HW_FUSE_REG));
}

void QuarnHwSetIdentity(uint32_t versionRegister, uint32_t fuses) {
    g_versionRegister = versionRegister;
    g_fuses = fuses;
}

uint32_t QuarnHwGetVersion() {
    return g_versionRegister & 0xFFFF0000u;
}
uint32_t QuarnHwGetStep() {
    return g_versionRegister & 0xFFFFu;
}
uint32_t QuarnHwGetFuses() {
    return g_fuses;
}
bool QuarnHwIsFamily() {
    return QuarnHwGetVersion() == QUARN_HW_FAMILY;
}
bool QuarnHwIsStep11() {
    return IsFamilyStep(QUARN_HW_STEP_11);
}
bool QuarnHwIsStep266() {
    return IsFamilyStep(QUARN_HW_STEP_266);
}
bool QuarnHwIsStep522() {
    return IsFamilyStep(QUARN_HW_STEP_522);
}
bool QuarnHwIsStep1034() {
    return IsFamilyStep(QUARN_HW_STEP_1034);
}
bool QuarnHwUsesDxDispatch() {
    return IsFamilyStep(QUARN_HW_STEP_11) || IsFamilyStep(QUARN_HW_STEP_31);
}

// With fuse word 0x2 the decoder domain gives 1 and the encoder domain 0. Other codecs and other
// domains give 0.
uint32_t QuarnIsCodecFuseDisabled(uint32_t codec, uint32_t domain) {
    if (codec != 0x2000) {
        return 0;
    }
    if (domain == QUARN_DOMAIN_DECODER) {
        return (g_fuses & QUARN_FUSE_HEVC_DECODE_DISABLED) != 0 ? 1 : 0;
    }
    if (domain == QUARN_DOMAIN_ENCODER) {
        return (g_fuses & QUARN_FUSE_HEVC_ENCODE_DISABLED) != 0 ? 1 : 0;
    }
    return 0;
}

void QuarnHwSetFrameSizeLimit(uint32_t macroblocksPerFrame) {
    g_frameSizeLimit = macroblocksPerFrame;
}
uint32_t QuarnHwGetFrameSizeLimit() {
    return g_frameSizeLimit;
}

// A frame exactly at the limit is accepted: 120 x 68 is 8160, which passes a limit of 8160 and
// exceeds 8159. While the limit is still 0, every non-empty frame exceeds it.
bool QuarnFrameExceedsHwLimit(uint32_t widthInMacroblocks, uint32_t heightInMacroblocks) {
    // 64-bit product: two 16-bit-plus dimensions from a bitstream must not wrap below the limit.
    return static_cast<uint64_t>(widthInMacroblocks) * heightInMacroblocks > g_frameSizeLimit;
}

void QuarnCoreLoadInc(uint32_t core) {
    if (core < QUARN_NUM_CORES) {
        ++g_coreLoad[core];
    }
}

void QuarnCoreLoadDec(uint32_t core) {
    // An unmatched decrement stops at 0 instead of wrapping to the largest count.
    if (core < QUARN_NUM_CORES && g_coreLoad[core] != 0) {
        --g_coreLoad[core];
    }
}

uint32_t QuarnCoreLoadGet(uint32_t core) {
    return core < QUARN_NUM_CORES ? g_coreLoad[core] : 0;
}
