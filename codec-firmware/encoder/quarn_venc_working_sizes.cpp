/*
 * Works out the buffer sizes and counts of an encode session and stores them in the shared
 * parameter block, reading the tuning block through its pointer. The main calculation runs in a
 * fixed order because later steps reuse earlier results; the bitstream size in particular feeds
 * the second output, may then be replaced for stream-only frames and stills, and is finally copied
 * as the output buffer size. Two further entry points size the pre-processing line buffers, one
 * from the session and one from explicit dimensions, through the same scaling helper.
 */
#include "quarn_venc_working_sizes.h"

#include "quarn_venc_buffer_sizes.h"
#include "quarn_venc_fw_utils.h"

namespace {

constexpr uint32_t kSmallBitstream = 0x63000;
constexpr uint32_t kFullHdSamples = 0x1FA401;      // below: up to 1920 x 1080
constexpr uint32_t kFullHdCodedSamples = 0x1FE001; // below: up to 1920 x 1088

uint32_t Max(uint32_t a, uint32_t b) {
    return a > b ? a : b;
}

bool IsH264(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_H264;
}
bool IsHevc(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_HEVC;
}
bool IsVp8(const VencSharedParam* p) {
    return p->codec == QUARN_VENC_CODEC_VP8;
}

// Small pictures get four bytes per sample until that passes 0x63000, then one: 320x240 gives
// 307,200 bytes, and 640x480 gives 307,200 as well. Constant quality without a raw configuration
// uses one and a half bytes per sample.
uint32_t BitstreamSize(const VencSharedParam* p, uint64_t area) {
    const bool raw = p->rawConfigAddr != 0;
    uint64_t size = 0;
    if (!raw && p->constantQuality != 0) {
        size = area * 3 / 2;
    } else {
        size = 4 * area > kSmallBitstream ? area : 4 * area;
    }
    // With slice delivery a buffer holds one slice's share with headroom: 1920x1080 in 8 slices is
    // 259,200 * 4 = 1,036,800 bytes. The zero test guards the division.
    if (p->sliceDelivery == 1 && p->sliceCount != 0) {
        size = size / p->sliceCount * (raw ? 2 : 4);
    }
    // The ceiling is itself a multiple of 256, so rounding up cannot wrap past 32 bits.
    return QuarnVencAlign256(size > 0xFFFFFF00u ? 0xFFFFFF00u : static_cast<uint32_t>(size));
}

// Needs bitstreamBufSize to be set already. In pipeline mode 1, pipelineExtra 2 with no aux and
// pair processing on gives (2 + 0 + 1) << 1 = 6 buffers.
void SecondOutput(VencSharedParam* p, uint32_t area) {
    if (p->pipelineMode == 1) {
        p->secondOutputCount = (p->pipelineExtra + p->pipelineAux + 1u) << p->enable_pair_process;
        p->secondOutputSize =
            QuarnVencAlign256(area < kFullHdSamples ? 4 * p->bitstreamBufSize : p->bitstreamBufSize);
    } else if (p->lowLatency != 0) {
        p->secondOutputCount = p->enable_pair_process != 0 ? 2 : 1;
        p->secondOutputSize = QuarnVencAlign256(3 * area);
    } else {
        p->secondOutputCount = 0;
        p->secondOutputSize = 0;
    }
    // Replaces the size only; the count chosen above stays.
    if (p->tuning->streamOnlyFrame != 0) {
        p->secondOutputSize = 256;
    }
}

void ExtradataArea(VencSharedParam* p) {
    if (p->extradataAny != 1) {
        p->extradataAreaSize = 0;
        p->extradataAreaAlign = 0;
    } else {
        p->extradataAreaAlign = 32;
        uint32_t size = 24;
        if (p->mbi_dumping_extra_mode != 0x10) {
            // Adds 100 bytes and rounds up to 32, so an offset of 512 gives 640. It reads
            // imageAreaOffset, which must therefore be computed first.
            size = (p->imageAreaOffset + 0x83) & ~31u;
        }
        size += p->extradataLtrInfo != 0 ? 24 : 0;
        size += p->extradataFrameQp != 0 ? 28 : 0;
        size += p->extradataSliceInfo != 0 ? 164 : 0;
        size += p->extradataDebugInfo != 0 ? 68 : 0;
        p->extradataAreaSize = size;
    }
    // Done with or without extradata, and only correct once nothing else changes bitstreamBufSize.
    p->outputBufferSize = p->bitstreamBufSize;
}

// L(x, k) = ((x + 3) >> 2) x k.
uint32_t Line(uint32_t x, uint32_t k) {
    return ((x + 3) >> 2) * k;
}

// Clears addresses along with sizes so that no earlier address stays paired with a window that is
// now unused.
void ClearLineBuffers(VencSharedParam* p) {
    for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
        p->searchWindow[i] = 0;
    }
    for (uint32_t i = 0; i < 2 * QUARN_VENC_SEARCH_WINDOWS; ++i) {
        p->searchWindowAddr[i] = 0;
        p->pairWinAddr[static_cast<uint32_t>(VencPairWin::SearchSecond) + i] = 0;
    }
}

// The scaler's line buffers for a w x h output of an iw x ih input (steps 3 and 4).
void ScaledLineBuffers(const VencSharedParam* p, uint32_t iw, uint32_t ih, uint32_t w, uint32_t h,
                       uint32_t* out) {
    // The caller passes a zeroed array, because out[2] and out[3] are written only on some paths
    // and must otherwise read as absent.
    VencDsRatioFlags ratio = QuarnVencDsRatioFlags(iw, ih, w, h);
    const uint8_t scale = p->tuning->vpssScaleEnable;
    const bool hz = ratio.horizontal || (scale & 4u) != 0;
    const bool vt = ratio.vertical || (scale & 8u) != 0;
    // Without strong vertical reduction one buffer is enough: a width of 960 gives 240 * 32 + 256
    // = 7936 bytes. With it the storage is split in two, and strong horizontal reduction doubles
    // the width of the first.
    if (!vt) {
        out[0] = Line(w, 32) + 256;
    } else if (hz) {
        out[2] = Line(w, 16) + 256;
        out[0] = Line(2 * w, 16) + 256;
    } else {
        out[0] = Line(w, 16) + 256;
        out[2] = Line(w, 16) + 256;
    }
    out[1] = Line(ih, 32) + 64;
    if (hz) {
        out[3] = Line(2 * h, 32) + 64;
    }
}

void StoreScaled(VencSharedParam* p, const uint32_t* words, uint32_t w, uint32_t iw, uint32_t ih,
                 uint32_t h) {
    for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
        p->searchWindow[i] = words[i];
        p->searchWindowTile[i] = words[i];
    }
    // The full-width set is computed again from w, since the words passed in may have been sized
    // for a single tile.
    if (p->tuning->lowLatencyRef != 0) {
        uint32_t wide[QUARN_VENC_SEARCH_WINDOWS] = {};
        ScaledLineBuffers(p, iw, ih, w, h, wide);
        for (uint32_t i = 0; i < QUARN_VENC_SEARCH_WINDOWS; ++i) {
            p->searchWindowWide[i] = wide[i];
        }
    }
}

} // namespace

VencDsRatioFlags QuarnVencDsRatioFlags(uint32_t inWidth, uint32_t inHeight, uint32_t outWidth,
                                       uint32_t outHeight) {
    VencDsRatioFlags f = {};
    // Strictly more than two to one: 3840 to 1920 is not flagged, 3842 to 1920 is.
    f.horizontal = inWidth > 2 * outWidth;
    f.vertical = inHeight > 2 * outHeight;
    f.either = f.horizontal || f.vertical;
    return f;
}

// Returns false only when the buffer counts cannot be worked out. By then the sizes have already
// been written, so a caller must not take them as a sign of success.
bool QuarnVencCalcWorkingSizes(VencSharedParam* p) {
    const VencTuning* t = p->tuning;
    const uint32_t w = p->encWidth;
    const uint32_t h = p->encHeight;
    const uint64_t area = uint64_t{w} * h;
    // Saturates instead of wrapping, so an oversized picture cannot look small to the 32-bit
    // users.
    const uint32_t area32 = area > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(area);
    // 1, 2.
    p->inputYuvSize = encCalcInputYUVBufferSize(p);
    if (p->vpssDsRotation != 0) {
        p->dsYuvSize = encCalcIntermediaYUVBufferSize_vpss_ds_rotation(p, &p->dsPlaneLive);
    }
    if (p->sliceDelivery == 1) {
        // Two output buffers per slice: 8 slices need at least 16. The minimum count is left
        // unchanged on this path.
        p->outputCountActual = Max(p->outputCountActual, 2 * p->sliceCount);
    } else {
        p->outputCountMin = Max(p->outputCountMin, 2);
        p->outputCountActual = Max(p->outputCountActual, p->outputCountMin);
    }
    // 3, 4, 5.
    p->bitstreamBufSize = BitstreamSize(p, area);
    SecondOutput(p, area32);
    // About 64 bytes per 1024 samples, with each dimension padded by 32, plus 384 and rounded to
    // 256: 1920x1080 gives 2119 * 64 = 135,616, then 136,192.
    p->secondOutputReserve =
        IsHevc(p) ? ((((p->outputHeight + 32) * (p->outputWidth + 32)) >> 10) * 64 + 0x27F) & ~255u : 0;
    // 6. Reconstructed pictures.
    if (p->vpssDsRotation != 0) {
        p->rotReconStride =
            QuarnVencReconStride(p->dsAlignWidth, p->lineSizeMode, p->dsAlignedW0, p->bitDepth10, 1, 1);
        p->rotReconStrideA = p->rotReconStride;
        p->rotReconStrideB = p->rotReconStride;
        QuarnVencCalcRotatedReconSize(p);
    }
    p->reconStride = QuarnVencReconStride(p->outputWidth, p->lineSizeMode, w, p->bitDepth10,
                                          t->streamOnlyFrame, p->kprsConfig[1]);
    QuarnVencCalcReconSize(p);
    // Placed after the reconstructed sizes it reads, and after SecondOutput, which used the
    // earlier bitstream size.
    if (t->streamOnlyFrame != 0) {
        p->bitstreamBufSize = p->recon9SizeA;
    }
    // 7, 8, 9, 10, 11.
    const uint32_t mbs = p->mbHigh * p->mbWide;
    if (IsH264(p)) {
        // 1920x1088 has 8160 macroblocks, so (8160 + 32) * 48 = 393,216 bytes.
        p->win_p2b6_size = QuarnVencAlign256((mbs + 32) * 48);
        p->listAuxBufCount = 3;
    } else if (IsVp8(p)) {
        p->win_p2b6_size = QuarnVencAlign256(mbs * 16);
        p->listAuxBufCount = 2u << p->enable_pair_process;
    } else if (IsHevc(p)) {
        p->win_p2b6_size = QuarnVencAlign256(p->blockCount * 64 + 512);
        p->listAuxBufCount = 11;
    } else {
        p->win_p2b6_size = QuarnVencAlign256(mbs * 64);
    }
    p->onchipBSize = 0;
    // Needed for macroblock rate control or slice mode 2, at 16 bytes per pair of block columns: a
    // 960-wide tile gives 240 for HEVC and 480 otherwise.
    if (t->mbRcEnable != 0 || p->sliceModeLive == 2) {
        p->onchipBSize =
            IsHevc(p) ? (((p->tileWidth >> 5) + 1) >> 1) << 4 : (((p->tileWidth >> 4) + 1) >> 1) << 4;
    }
    p->workerScratchSizeB = p->imageMode != 0 ? ((w + 15) >> 4) * 16 + 128 : 0;
    p->winP4b2Size = w * (p->bitDepth10 != 0 ? 10 : 8) + 1024;
    // Both filters must be off before these buffers can go. Otherwise a 960-wide tile needs 7744
    // and 3904 bytes in 8-bit, 9680 and 4880 in 10-bit.
    if (t->saoMode == 0 && t->loopFilterDisable != 0) {
        p->onchipCSize = 0;
        p->onchipDSize = 0;
    } else if (p->bitDepth10 == 0) {
        p->onchipCSize = p->tileWidth * 8 + 64;
        p->onchipDSize = (p->tileWidth >> 1) * 8 + 64;
    } else {
        p->onchipCSize = (p->tileWidth + 8) * 10;
        p->onchipDSize = ((p->tileWidth >> 1) + 8) * 10;
    }
    // 12, 13, 14.
    if (p->imageMode != 0) {
        p->winP2b1Size = ((h + 31) / 32) * 48;
    } else if (IsH264(p)) {
        p->winP2b1Size = ((h + 15) / 16) * 64;
    } else if (IsVp8(p)) {
        p->winP2b1Size = ((h + 15) / 16) * 32;
    } else if (IsHevc(p)) {
        p->winP2b1Size = ((h + 31) / 32) * 48;
    }
    if (IsH264(p)) {
        p->winP4b0Size = w & ~15u;
        p->onchipESize = t->loopFilterDisable != 0 ? 0 : p->tileWidth & ~15u;
    } else if (IsHevc(p)) {
        p->winP4b0Size = (w >> 5) << 6;
        // SAO takes 64 bytes per block column and the loop filter alone 16, so a 960-wide HEVC
        // tile needs 1920 or 480 bytes before the rounding below.
        p->onchipESize = t->saoMode != 0             ? (p->tileWidth >> 5) << 6
                         : t->loopFilterDisable != 0 ? 0
                                                     : (p->tileWidth >> 5) << 4;
    } else {
        p->winP4b0Size = 0;
        p->onchipESize = 0;
    }
    p->winP4b0Size = QuarnVencAlign256(p->winP4b0Size);
    p->onchipESize = QuarnVencAlign256(p->onchipESize);
    p->winP4b1Size = QuarnVencAlign256((h >> 4) * 64 + 256);
    p->winP1b5Size = QuarnVencAlign256(p->blockCount * 16 + 256);
    // 15, 16. Macroblock-information area; still images keep their motion-data areas in the output.
    if (area < kFullHdCodedSamples) {
        p->imageAreaOffset = p->blockCount * (IsHevc(p) ? 1024 : 256) + 512;
    } else {
        p->imageAreaOffset = p->blockCount * (IsHevc(p) ? 144 : 48) + 512;
    }
    if (p->imageMode != 0) {
        // Stills replace the value just set. At 1024x1024 this is 1024 blocks * 80 plus 16,
        // rounded up to 82,176.
        p->imageAreaOffset = (((h + 31) >> 5) * ((w + 31) >> 5) * 80 + 0x10F) & ~255u;
        p->imageAreaSize =
            QuarnVencAlign256(((((h + 7) >> 3) * 2 + 15) >> 4) * ((((w + 7) >> 3) * 2 + 15) & 0xFFFFFFF0u));
        // The output holds two sets of both areas: 2 * (82,176 + 4096) = 172,544 bytes at
        // 1024x1024. This has to precede ExtradataArea, which copies the size.
        p->bitstreamBufSize = 2 * (p->imageAreaOffset + p->imageAreaSize);
        p->imageRegionSize = p->imageMode == 3 ? p->bitstreamBufSize : p->imageAreaOffset;
    }
    // 17, 18, 19.
    p->winP1b9Size = QuarnVencAlign256(p->blockCount * 4 + 256);
    p->winP1b8Size = QuarnVencAlign256((p->blockCount >> 3) + 256);
    p->winP2bBufCount = static_cast<int8_t>(QUARN_VENC_WIN_P2B_BUFS);
    p->win_p2b9_size = p->mbHigh * ((p->mbWide + 3) >> 2) * 16;
    p->winP1b0Size = QuarnVencAlign256((w & ~15u) + 256);
    if (IsH264(p)) {
        p->win_p2b8_size = (((h >> 4) + 7) >> 3) * 16 + 480;
    } else if (IsVp8(p)) {
        p->win_p2b8_size = (((h >> 4) + 7) >> 3) * 16 + 784;
    } else if (IsHevc(p)) {
        p->win_p2b8_size = (((h >> 5) + 7) >> 3) * 16 + 480;
    }
    if (p->tileColumns > 1) {
        p->win_p2b8_size *= p->tileColumns;
    }
    // 20, 21.
    ExtradataArea(p);
    if (IsVp8(p)) {
        // Guards the unsigned subtraction for outputs of 2048 bytes or less. An output of 10,240
        // leaves 8192; a quarter of that plus 2048 gives a first partition of 4096.
        const uint32_t room = p->outputBufferSize > 2048 ? p->outputBufferSize - 2048 : 0;
        p->firstPartitionSize = (room / 4 + 0x8FF) & ~255u;
        p->win_p2b8_size = QuarnVencAlign(p->win_p2b8_size, 128);
        p->winP1b9Size = Max(p->winP1b9Size, 256);
        p->winP1b8Size = Max(p->winP1b8Size, 256);
        p->win_p2b8_size = Max(p->win_p2b8_size, 256);
    }
    // 22.
    p->headerCmdBufSize = 0x8000;
    p->frameCmdListSize = p->imageMode != 0 ? 0x8000 : 0x2000;
    p->ppCmdListSize = p->imageMode != 0 ? 0 : 0x800;
    uint32_t minInputs = 0;
    if (!QuarnVencCalcBufferCounts(p, &minInputs)) {
        return false;
    }
    p->inputCountMin = minInputs;
    // This session kind gets exactly 8 input buffers, whatever was computed or requested.
    if (p->sessionKind == 2) {
        p->inputCountMin = 8;
        p->inputCountActual = 8;
    } else {
        p->inputCountActual = Max(p->inputCountActual, p->inputCountMin);
    }
    p->reconCountCopy = p->reconCount;
    return true;
}

void QuarnVencCalcPreprocLineBuffers(VencSharedParam* p) {
    const VencTuning* t = p->tuning;
    // Line buffers normally span one tile; stream-only frames and untiled blocks with no tile
    // width use the whole output width.
    const uint32_t w = (p->tileWidth != 0 && t->streamOnlyFrame == 0) ? p->tileWidth : p->outputWidth;
    const uint32_t h = p->outputHeight;
    const uint32_t ih = p->inputHeight;
    const uint32_t iw = p->inputWidth;
    ClearLineBuffers(p);
    if (p->imageMode != 0) {
        // Stills size their buffers from quarter dimensions and ignore the scaler: a width of 1920
        // gives q = 480 and a first window of 4096 bytes.
        const uint32_t q = p->encWidth >> 2;
        const uint32_t eh = p->encHeight;
        p->searchWindow[0] = Line(2 * q, 16) + 256;
        p->searchWindow[1] = Line(eh, 16) + 64;
        p->searchWindow[2] = Line(q, 16) + 256;
        p->searchWindow[3] = Line(2 * (eh >> 2), 16) + 64;
        return;
    }
    // With neither scaler active the windows stay at the zeros just written. Dynamic downscaling
    // alone needs only the first two.
    if (t->vpssScaleEnable == 0) {
        if (t->dynDownscaleEnable == 0) {
            return;
        }
        p->searchWindow[0] = p->searchWindowTile[0] = Line(w, 32) + 256;
        p->searchWindow[1] = p->searchWindowTile[1] = Line(ih, 32) + 64;
        if (t->lowLatencyRef != 0) {
            p->searchWindowWide[1] = Line(ih, 32) + 64;
            p->searchWindowWide[0] = Line(p->outputWidth, 32) + 256;
        }
        return;
    }
    uint32_t words[QUARN_VENC_SEARCH_WINDOWS] = {};
    ScaledLineBuffers(p, iw, ih, w, h, words);
    // The words are for the tile width while the width passed here is the full output's, which
    // StoreScaled uses for the wide set.
    StoreScaled(p, words, p->outputWidth, iw, ih, h);
}

void QuarnVencCalcPreprocLineBuffersDs(VencSharedParam* p, int16_t inWidth, int16_t inHeight,
                                       int16_t outWidth, int16_t outHeight, int16_t /*first*/,
                                       int16_t enabled) {
    ClearLineBuffers(p);
    if (enabled == 0) {
        return;
    }
    // Going through uint16_t keeps dimensions above 32,767 positive; a direct cast would
    // sign-extend them into huge values.
    const auto iw = static_cast<uint32_t>(static_cast<uint16_t>(inWidth));
    const auto ih = static_cast<uint32_t>(static_cast<uint16_t>(inHeight));
    const auto w = static_cast<uint32_t>(static_cast<uint16_t>(outWidth));
    const auto h = static_cast<uint32_t>(static_cast<uint16_t>(outHeight));
    uint32_t words[QUARN_VENC_SEARCH_WINDOWS] = {};
    ScaledLineBuffers(p, iw, ih, w, h, words);
    // Here both widths are the same, so the wide set, when present, equals the tile set.
    StoreScaled(p, words, w, iw, ih, h);
}
