/*
 * Turns the header engine's status registers into the VP8 frame tag and the VP9 uncompressed
 * header, and holds the small calculations done on their fields. The read functions run a command
 * on the loaded reader, fetch the register words and pass them to the decode functions, which only
 * shift and mask and so touch no hardware. The scale functions use -1 for a factor that cannot be
 * used, and the validity check tests for that value.
 */
#include "vpx_frame_header.h"

#include "hal_memory.h"
#include "vpx_cce.h"

namespace {

constexpr uint32_t kScaleOne = 16384;

// The width must stay below 32, because the mask comes from shifting a 32-bit one; the widest
// field taken here has 19 bits, giving the mask 0x7FFFF.
uint32_t Bits(uint32_t word, uint32_t shift, uint32_t width) {
    return (word >> shift) & ((1u << width) - 1);
}

// The cores' register blocks lie 0x8000 apart, so offset 0x848 of core 1 is read at 0xE0008848.
uint32_t ReadRegister(const CceReader* reader, uint32_t offset) {
    return hal_reg_read(0xE0000000u + reader->core * 0x8000u + offset);
}

} // namespace

void vpxDec_DecodeVp8Tag(uint32_t headerStatus, uint32_t keySizeStatus, Vp8FrameTag* tag) {
    *tag = Vp8FrameTag{};
    tag->nonKey = Bits(headerStatus, 0, 1);
    tag->version = Bits(headerStatus, 1, 3);
    tag->showFrame = Bits(headerStatus, 4, 1);
    tag->firstPartSize = Bits(headerStatus, 5, 19);
    // On other frames the size word is not looked at, and size and scales stay 0 from the reset
    // above.
    if (tag->nonKey == 0) {
        tag->width = Bits(keySizeStatus, 0, 14);
        tag->horizontalScale = Bits(keySizeStatus, 14, 2);
        tag->height = Bits(keySizeStatus, 16, 14);
        tag->verticalScale = Bits(keySizeStatus, 30, 2);
    }
}

void vpxDec_DecodeVp9Header(const uint32_t (&words)[4], Vp9FrameHeader* h) {
    *h = Vp9FrameHeader{};
    const uint32_t flags = words[0];
    const uint32_t refs = words[1];
    h->profileLow = Bits(flags, 0, 1);
    h->showExistingFrame = Bits(flags, 1, 1);
    h->nonKey = Bits(flags, 2, 1);
    h->showFrame = Bits(flags, 3, 1);
    h->errorResilientMode = Bits(flags, 4, 1);
    h->colorSpace = Bits(flags, 5, 3);
    h->renderAndFrameSizeDifferent = Bits(flags, 8, 1);
    h->intraOnly = Bits(flags, 9, 1);
    h->frameToShowMapIdx = Bits(flags, 10, 3);
    h->colorRange = Bits(flags, 13, 1);
    h->subsamplingX = Bits(flags, 14, 1);
    h->subsamplingY = Bits(flags, 15, 1);
    h->reservedBit = Bits(flags, 16, 1);
    h->resetFrameContext = Bits(flags, 17, 2);
    h->profileHigh = Bits(flags, 19, 1);
    h->refreshFrameFlags = Bits(flags, 20, 8);
    h->refreshFrameContext = Bits(flags, 28, 1);
    h->frameParallelDecodingMode = Bits(flags, 29, 1);
    h->frameContextIdx = Bits(flags, 30, 2);
    // Each reference has four bits, the index in the lower three and the sign bias on top. For i =
    // 1 these are bits 4 to 6 and bit 7, with its found flag at bit 13.
    for (uint32_t i = 0; i < 3; ++i) {
        h->refFrameIdx[i] = Bits(refs, 4 * i, 3);
        h->signBias[i] = Bits(refs, 4 * i + 3, 1);
        h->foundRef[i] = Bits(refs, 12 + i, 1);
    }
    h->allowHighPrecisionMv = Bits(refs, 15, 1);
    h->isFilterSwitchable = Bits(refs, 16, 1);
    h->rawInterpolationFilter = Bits(refs, 17, 2);
    // An inter frame that found its size in a reference, or a repeat of an existing frame, leaves
    // all four sizes at 0.
    const bool sized = h->showExistingFrame == 0 && (h->nonKey == 0 || h->intraOnly != 0 ||
                                                     (h->foundRef[0] | h->foundRef[1] | h->foundRef[2]) == 0);
    if (sized) {
        // Sizes are coded minus one, so the word 0x0437077F gives 1920 x 1080.
        h->width = Bits(words[2], 0, 16) + 1;
        h->height = Bits(words[2], 16, 16) + 1;
        h->renderWidth = Bits(words[3], 0, 16) + 1;
        h->renderHeight = Bits(words[3], 16, 16) + 1;
    }
}

bool vpxDec_ReadVp8Tag(CceReader* reader, Vp8FrameTag* tag, uint32_t* bits) {
    const bool ok = vpxDec_RunHeaderCommand(reader, VPX_CCE_CMD_VP8_HEADER, VPX_CCE_VP8_DONE);
    // The registers are decoded even after a failed command, so the caller must go by the result
    // and not by a filled tag.
    vpxDec_DecodeVp8Tag(ReadRegister(reader, VPX_CCE_REG_VP8_HEADER),
                        ReadRegister(reader, VPX_CCE_REG_VP8_KEY_SIZE), tag);
    *bits = CceReader_BitPosition(reader);
    return ok;
}

bool vpxDec_ReadVp9Header(CceReader* reader, Vp9FrameHeader* header, uint32_t* bits) {
    const bool ok = vpxDec_RunHeaderCommand(reader, VPX_CCE_CMD_VP9_HEADER, VPX_CCE_VP9_DONE);
    uint32_t words[4];
    for (uint32_t i = 0; i < 4; ++i) {
        words[i] = ReadRegister(reader, VPX_CCE_REG_VP9_FLAGS + 4 * i);
    }
    vpxDec_DecodeVp9Header(words, header);
    *bits = CceReader_BitPosition(reader);
    return ok;
}

// A valid version gives at least 1, which leaves 0 free to mean an unknown one; the forward path
// refuses the frame on it.
uint32_t vpxDec_Vp8Level(uint32_t version) {
    return version <= 3 ? 1u << version : 0u;
}

uint32_t vpxDec_Vp9InterpolationFilter(uint32_t isFilterSwitchable, uint32_t rawFilter) {
    static constexpr uint32_t kLiteralToFilter[4] = {1, 0, 2, 3};
    return isFilterSwitchable != 0 ? 4u : kLiteralToFilter[rawFilter & 3u];
}

// The product is formed in 64 bits so that it cannot wrap. Equal sizes give 16384, and a 1280
// reference for a 640 frame gives 32768.
int32_t vpxDecVP9ScaleOne(uint32_t referenceSize, uint32_t frameSize) {
    return frameSize == 0 ? -1 : static_cast<int32_t>(uint64_t{referenceSize} * kScaleOne / frameSize);
}

void vpxDecVP9ScaleFactors(int32_t* x, int32_t* y, uint32_t referenceWidth, uint32_t referenceHeight,
                           uint32_t frameWidth, uint32_t frameHeight) {
    const uint64_t rw = referenceWidth;
    const uint64_t rh = referenceHeight;
    const uint64_t w = frameWidth;
    const uint64_t h = frameHeight;
    // One bad dimension spoils both factors. For a 640 x 360 frame a 1280 x 720 reference just
    // passes, while one 1281 wide gives -1 and -1.
    const bool valid = w != 0 && h != 0 && rw <= 2 * w && rh <= 2 * h && w <= 16 * rw && h <= 16 * rh;
    *x = valid ? vpxDecVP9ScaleOne(referenceWidth, frameWidth) : -1;
    *y = valid ? vpxDecVP9ScaleOne(referenceHeight, frameHeight) : -1;
}

bool vpxDecVP9ValidScale(int32_t x, int32_t y) {
    return x != -1 && y != -1;
}
