// The validator of host settings: corrects conflicting settings in place and prints its warnings. It
// never refuses; the configurations it cannot correct are found by the configuration load.
#include <cstdint>
#include <initializer_list>

#include "quarn_debuglog.h"
#include "quarn_venc_defaults.h"
#include "quarn_venc_fw_utils.h"

namespace {

bool IsHevc(const VencHostSettings* h) {
    return h->codec == QUARN_VENC_CODEC_HEVC;
}

// Thirteen columns, a threshold used below, therefore means a coded width of 416 for HEVC but 208
// for the other codecs.
uint32_t CtbSize(const VencHostSettings* h) {
    return IsHevc(h) ? 32 : 16;
}

// The output width rounded up to the coding-block size.
uint32_t CodedWidth(const VencHostSettings* h) {
    return QuarnVencAlign(h->outputWidth, CtbSize(h));
}

// The division is exact because CodedWidth is already a multiple of the block size: an HEVC width
// of 1080 becomes 1088, which is 34 columns.
uint32_t Columns(const VencHostSettings* h) {
    return CodedWidth(h) / CtbSize(h);
}

// Touches the first two entries of each row and leaves the other 21 as the presets filled them.
void SetRowStarts(VencTuning& t, int8_t first, int8_t second) {
    for (uint32_t row = 0; row < QUARN_VENC_REG2448_ROWS; ++row) {
        t.reg2448Table[row * QUARN_VENC_REG2448_ROW] = first;
        t.reg2448Table[row * QUARN_VENC_REG2448_ROW + 1] = second;
    }
}

uint32_t Min(uint32_t a, uint32_t b) {
    return a < b ? a : b;
}

// Works in the order inherit, cap, round. A zero P range takes the B value before B is capped, so
// a B range of 160 gives P 160 while B itself ends at 96.
void LimitSearchRanges(VencHostSettings* h) {
    VencTuning& t = h->tuning;
    if (t.pSearchRangeX == 0) {
        t.pSearchRangeX = t.bSearchRangeX;
    }
    if (t.pSearchRangeY == 0) {
        t.pSearchRangeY = t.bSearchRangeY;
    }
    t.pSearchRangeX = Min(t.pSearchRangeX, t.narrowSearch != 0 ? 128 : 192);
    t.pSearchRangeY = Min(t.pSearchRangeY, 48);
    t.bSearchRangeX = Min(t.bSearchRangeX, 96);
    t.bSearchRangeY = Min(t.bSearchRangeY, 32);
    // Vertical ranges between the supported stops go up to 32 or 48; 16 and below, and exactly 32,
    // stay as they are.
    if (t.pSearchRangeY >= 33 && t.pSearchRangeY <= 47) {
        t.pSearchRangeY = 48;
    } else if (t.pSearchRangeY >= 17 && t.pSearchRangeY <= 31) {
        t.pSearchRangeY = 32;
    }
    if (t.bSearchRangeY >= 17 && t.bSearchRangeY <= 31) {
        t.bSearchRangeY = 32;
    }
    // P X: the smallest value of the form 192 - k x step that is not below it.
    const uint32_t step = h->bitDepth10 != 0 ? 48 : 32;
    uint32_t rounded = 192;
    // The first test stops the unsigned subtraction from wrapping at zero. A range of 100 walks
    // 192, 160, 128 and stops at 128 for 8-bit; for 10-bit it stops at 144 because 96 would be too
    // small.
    while (rounded >= step && rounded - step >= t.pSearchRangeX) {
        rounded -= step;
    }
    t.pSearchRangeX = rounded;
    // 10-bit coding goes from 48 straight to 96, while 8-bit has an extra stop at 64. Smaller
    // values are kept.
    if (h->bitDepth10 != 0) {
        if (t.bSearchRangeX >= 49 && t.bSearchRangeX <= 95) {
            t.bSearchRangeX = 96;
        }
    } else if (t.bSearchRangeX >= 65 && t.bSearchRangeX <= 95) {
        t.bSearchRangeX = 96;
    } else if (t.bSearchRangeX >= 33 && t.bSearchRangeX <= 63) {
        t.bSearchRangeX = 64;
    }
}

// Clears the B-frame count and GOP variant only; a caller that wants lowLatency itself off has to
// clear it separately.
void LowLatencyOff(VencHostSettings* h) {
    h->bFrames = 0;
    h->gopVariant = 0;
}

// The tile width of a session that is tiled (step 13), before the last-tile correction.
uint32_t ChooseTileWidth(VencHostSettings* h, uint32_t width) {
    VencTuning& t = h->tuning;
    if (width > 3840) {
        LowLatencyOff(h);
        // GOP code 4 survives above 3840 pixels; any other code becomes 3.
        if (t.gopCodeBase != 4) {
            t.gopCodeBase = 3;
        }
        if (h->lowLatency != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW,
                             "WARNING: Low latency cannot be used for more than 4K.. It is turned off");
            h->lowLatency = 0;
        }
        // 4608 is exactly four tiles of 1152. Wider pictures use 1056, and CorrectLastTile then
        // adjusts for a narrow remainder.
        return width <= 4608 ? 1152 : 1056;
    }
    if (IsHevc(h) || h->lowLatency == 0) {
        // B frames or a GOP variant halve the tile width.
        return h->bFrames == 0 && h->gopVariant == 0 ? 960 : 480;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW,
                     "WARNING: Low latency req: P2ref/B is turned off, only IPPPP is supported");
    LowLatencyOff(h);
    const uint32_t whole = h->hostMultiSliceMode == 2 ? 1920 : 960;
    // Low latency uses one tile up to the limit, then two halves rounded up to 96: a width of 1280
    // gives 640, then 672, leaving a second tile of 608.
    uint32_t tile = width <= whole ? width : QuarnVencAlign(QuarnVencCeilDiv(width, 2), 96);
    if (tile > 960) {
        t.pSearchRangeY = 32;
    }
    // This assigns the range after LimitSearchRanges has run, so it replaces the rounded value
    // instead of capping it.
    if (tile >= 1824) {
        t.pSearchRangeX = 128;
    }
    return tile;
}

// Keeps the last tile at least 256 (HEVC) or 192 pixels wide: small tiles grow by 96, wide ones shrink.
uint32_t CorrectLastTile(const VencHostSettings* h, uint32_t width, uint32_t tile) {
    const uint32_t narrowest = IsHevc(h) ? 256 : 192;
    // The direction is fixed from the starting width, so the loop cannot swing between growing and
    // shrinking.
    const bool grow = tile <= 768;
    for (uint32_t steps = 0; steps < 64; ++steps) {
        tile = Min(tile, width);
        // HEVC at 2080 with tile 960 leaves 160, so the tile shrinks to 864 and leaves 352. H.264
        // at 1008 with tile 480 leaves 48, so it grows to 576 and leaves 432.
        const uint32_t last = width % tile;
        if (last == 0 || last >= narrowest) {
            break;
        }
        if (grow) {
            tile += 96;
        } else if (tile > 96) {
            tile -= 96;
        } else {
            break;
        }
    }
    return Min(tile, width);
}

void ChooseTiles(VencHostSettings* h) {
    const uint32_t width = CodedWidth(h);
    if (width == 0) {
        h->tileWidth = 0;
        return;
    }
    // A still image up to 1920 wide is coded as one tile, bypassing the low-latency and B-frame
    // rules.
    if (h->imageMode != 0 && width <= 1920) {
        h->tileWidth = width;
        return;
    }
    h->tileWidth = CorrectLastTile(h, width, ChooseTileWidth(h, width));
}

void CheckIntraShapes(VencHostSettings* h) {
    VencTuning& t = h->tuning;
    const bool a = t.intraShapeA > 0;
    const bool s16 = t.intraShape16x16 > 0;
    const bool s8 = t.intraShape8x8 > 0;
    const bool d = t.intraShapeD > 0;
    // At most one of these three corrections applies. With IDMD on, 16x16 is mandatory; with it
    // off and all four shapes on, the D shape is the one dropped. The codec limits come
    // afterwards.
    if (!a && !s16 && !s8 && !d) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Warning: None of intra shapes were enabled. Enabling I16x16");
        t.intraShape16x16 = 1;
    } else if (t.idmdDisable == 0 && !s16) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Warning: 16x16 shape is enabled as IDMD is enabled");
        t.intraShape16x16 = 1;
    } else if (t.idmdDisable != 0 && a && s16 && s8 && d) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Warning: Max of 3 shapes when IDMD is disabled");
        t.intraShapeD = 0;
    }
    if (!IsHevc(h)) {
        t.intraShapeA = 0;
    }
    if (h->codec == QUARN_VENC_CODEC_VP8) {
        t.intraShape8x8 = 0;
        t.vp8Check = t.mbRcEnable != 0 || h->rcFrameMode != 0 ? 1 : 0;
    }
}

// Mode 2 is the byte-based one; other slice modes are left alone.
void ByteSlicingOff(VencHostSettings* h) {
    if (h->multiSliceMode == 2) {
        h->multiSliceMode = 0;
    }
}

// Picks the split mode from the pipeline and the picture width, then gives up macroblock rate
// control and byte slicing if the result falls under the pipeline's minimum. It depends on the
// final pipelineMode, so it has to run after the steps that change that.
void LimitSplitMode(VencHostSettings* h) {
    VencTuning& t = h->tuning;
    const uint32_t columns = Columns(h);
    const bool direct = t.mbRcExtra == 0 && h->pipelineMode == 2;
    uint32_t split = t.meSplitMode;
    const uint32_t low = direct ? 4 : 2;
    const uint32_t high = direct ? 8 : 4;
    split = split < low ? low : split > high ? high : split;
    if (columns < 13) {
        split = 2;
        t.mbRcExtra = 1;
    }
    if (h->mode2D != 0) {
        split = 3;
    }
    // Signed on purpose: 2 columns give a limit of -1, which as an unsigned number would be huge.
    // The split > 0 test then ends the loop at zero.
    const int32_t limit = static_cast<int32_t>(columns / 2) - 2;
    while (split > 0 && static_cast<int32_t>(split) > limit) {
        --split;
        if (h->mode2D != 0) {
            t.mbRcEnable = 0;
            ByteSlicingOff(h);
        }
    }
    // Evaluated again because a narrow picture may have set mbRcExtra above, which lowers the
    // minimum from 4 to 2. With 6 columns the split goes from 2 to 1, below even that minimum.
    const bool directNow = h->pipelineMode == 2 && t.mbRcExtra == 0;
    if (split < (directNow ? 4u : 2u)) {
        t.mbRcEnable = 0;
        ByteSlicingOff(h);
    }
    t.meSplitMode = static_cast<uint8_t>(split);
}

} // namespace

void QuarnVencImageDefaults(VencHostSettings* h) {
    VencTuning& t = h->tuning;
    // Any nonzero image mode is replaced from the profile, so a mode of 1 left by an earlier pass
    // is worked out afresh.
    h->imageMode = (h->profile == 2 || h->profile == 4 || h->profile == 8) ? 3 : 2;
    t.pSearchRangeX = 96;
    t.bSearchRangeX = 48;
    SetRowStarts(t, 23, 0);
    t.reg2504Fields[6] = 5;
}

// The step order matters, since later steps read what earlier ones settled: bit depth feeds the
// search rounding, tile width feeds the pipeline choice, and the pipeline feeds the split mode.
void QuarnVencValidateHostSettings(VencHostSettings* h, uint32_t gridEnable) {
    VencTuning& t = h->tuning;
    const bool hevc = IsHevc(h);
    // 1, 2, 3.
    if (h->imageMode != 0) {
        QuarnVencImageDefaults(h);
    }
    if (h->inputKprs == 0) {
        h->kprsConfig[2] = 0;
    }
    if (t.specialMode == 9) {
        for (uint32_t& word : t.memPolicy) {
            word = 0xFFFF5555u;
        }
    }
    if (t.reg2404Mode == 3) {
        t.reg2430Gate = 0;
    } else if (t.reg2404Mode == 1) {
        t.reg2404Mode = 2;
    }
    // 4. Small still images.
    if (h->imageMode == 2 && (h->outputWidth < 640 || h->outputHeight < 480)) {
        h->imageMode = 1;
        t.bSearchRangeX = 192;
        t.pSearchRangeX = 192;
        SetRowStarts(t, 0, 1);
        t.reg2504Fields[6] = 0;
    }
    // 5.
    if (hevc) {
        h->lowLatency = 0;
        // If either pair, 0 and 1 or 3 and 4, is entirely zero, flag 2 is switched on.
        if ((t.reg2430Flags[0] == 0 && t.reg2430Flags[1] == 0) ||
            (t.reg2430Flags[3] == 0 && t.reg2430Flags[4] == 0)) {
            t.reg2430Flags[2] = 1;
        }
        // With 8-bit input both entries become 255. With 10-bit input a host value of 256 or more,
        // such as 700, is kept and a lower one becomes 1023.
        for (uint32_t i : {1u, 3u}) {
            if (h->inputBitDepth10 == 0) {
                t.ppReg2838[i] = 255;
            } else if (t.ppReg2838[i] < 256) {
                t.ppReg2838[i] = 1023;
            }
        }
    }
    // 6, 7.
    if (Columns(h) < 13) {
        h->multiSliceMode = 0;
        t.mbRcEnable = 0;
    }
    if (t.cscMode == 2 && h->inputBitDepth10 == 0) {
        QuarnDiag_Printf(
            QUARN_DBG_LOW,
            "\nWARNING: Input must be 10-bits.. changed to 10-bit.. data encoded will be random\n");
        h->inputBitDepth10 = 1;
    }
    // H.264 and VP8 code in 8 bits here. This has to come before LimitSearchRanges, which takes
    // its rounding step from bitDepth10.
    if (!hevc && t.streamOnlyFrame == 0) {
        if (t.cscMode != 2) {
            h->inputBitDepth10 = 0;
        }
        h->bitDepth10 = 0;
    }
    // 8, 9.
    LimitSearchRanges(h);
    if (t.reg142cX != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "\nWARNING: GMOX support is removed; It is made 0\n");
        t.reg142cX = 0;
    }
    t.reg142cY = t.reg142cY < -2 ? -2 : t.reg142cY > 2 ? 2 : t.reg142cY;
    // 10, 11.
    if (h->multiSliceMode == 0) {
        t.streamingOff = 1;
    } else if (t.streamingOff == 0) {
        h->pipelineMode = 2;
        if (!hevc) {
            h->lowLatency = 1;
        }
    }
    if (t.qpTableEnable != 0) {
        t.rcInitQpI = static_cast<uint8_t>(h->initQpI & 0xFF);
    }
    // 12. The scaler is needed when the output is smaller than the crop.
    t.vpssScaleEnable = 0;
    t.ppFilterSel0 = 0;
    t.ppFilterSel1 = 0;
    const bool rotated = (t.rotateCode & 1) != 0;
    // For a quarter turn a 1920x1080 crop is compared as 1080x1920, so a 1080x1920 output needs no
    // scaler. With the grid enabled a smaller output height alone does not turn it on.
    const uint32_t cropW = rotated ? h->cropHeight : h->cropWidth;
    const uint32_t cropH = rotated ? h->cropWidth : h->cropHeight;
    if (h->outputWidth < cropW || (gridEnable == 0 && h->outputHeight < cropH)) {
        t.vpssScaleEnable = 3;
        t.ppFilterSel0 = 4;
        t.ppFilterSel1 = 4;
    }
    // 13, 14, 15.
    ChooseTiles(h);
    if (h->tileHeight == 0) {
        h->tileHeight = h->outputHeight;
    }
    if (h->rcType == 1) {
        if (h->codec == QUARN_VENC_CODEC_H264 && h->outputWidth <= 1920) {
            // Overrides the tiles just chosen: constant-rate H.264 up to 1920 wide is one tile in
            // direct mode.
            h->tileWidth = CodedWidth(h);
            h->pipelineMode = 2;
            h->lowLatency = 0;
            if (h->outputWidth > 960) {
                t.pSearchRangeY = 32;
            }
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "Disabling Bframes in Case if RC mode set as CBR");
        h->bFrames = 0;
    }
    // 16, 17.
    h->tilesEnable = h->tileWidth < h->outputWidth ? 1 : 0;
    if (h->tileWidth > 960) {
        t.pSearchRangeY = 32;
    }
    if (h->kprsConfig[2] == 1 || h->kprsConfig[1] == 1) {
        h->kprsConfig[3] = 1;
    }
    if (t.irModeCode == 1 || t.irModeCode == 6 || t.irModeCode == 7) {
        t.reg2430Gate = 0;
    }
    h->tileColumns = QuarnVencCeilDiv(h->outputWidth, h->tileWidth);
    h->tileRows = QuarnVencCeilDiv(h->outputHeight, h->tileHeight);
    // 18, 19.
    if (h->imageMode != 0) {
        t.reg1460Flag = 1;
    }
    if (t.streamOnlyFrame != 0 || h->imageMode != 0) {
        h->pipelineMode = 2;
        h->lowLatency = 0;
    }
    if (h->tilesEnable == 0) {
        h->lowLatency = 0;
    }
    const bool h264OrVp8 = h->codec == QUARN_VENC_CODEC_H264 || h->codec == QUARN_VENC_CODEC_VP8;
    // Must follow the tile decision. Low latency was cleared above for untiled sessions, so what
    // remains of it here selects direct mode.
    if (h264OrVp8 && h->tilesEnable != 0) {
        ByteSlicingOff(h);
        if (h->lowLatency == 0) {
            h->pipelineMode = 1;
        } else {
            h->pipelineMode = 2;
            t.mbRcExtra = 1;
        }
        // A macroblock-count slice has to cover at least one row: 120 macroblocks at width 1920.
        if (h->multiSliceMode == 1 && h->sliceSize < CodedWidth(h) / 16) {
            h->sliceSize = CodedWidth(h) / 16;
        }
    }
    if (h->codec == QUARN_VENC_CODEC_VP8 && h->outputWidth <= 960) {
        h->pipelineMode = 2;
        QuarnDiag_Printf(QUARN_DBG_LOW, "change to direct mode for VP8 target_frame_width <= 960!\n");
    }
    // 20, 21, 22, 23.
    CheckIntraShapes(h);
    if (hevc && t.transquantBypassEnabled == 1) {
        t.loopFilterDisable = 1;
    }
    if (h->outputHeight <= 128) {
        t.bSearchRangeY = Min(t.bSearchRangeY, 32);
    }
    LimitSplitMode(h);
    if (h->mode2D != 0) {
        t.regc0cB = 0;
        t.sliceInfoNeeded = 0;
        if (h->multiSliceMode == 2) {
            QuarnDiag_Printf(QUARN_DBG_LOW,
                             "\n Byte based slicing cannot be enabled with 2D; Slicing is turned off");
            h->multiSliceMode = 0;
        }
        if (h->multiSliceMode != 0 && t.mbRcEnable != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "\n 2D + slices + MB RC is not supported; RC is turned off");
            t.mbRcEnable = 0;
        }
    }
    // 24. A crop never given is the whole input.
    if (h->cropWidth == 0 || h->cropHeight == 0) {
        h->cropWidth = h->inputWidth;
        h->cropHeight = h->inputHeight;
    }
    h->lineSizeMode = 1;
    h->kprsExtra = 1;
    // Cleared only now because LimitSplitMode and the slicing checks above still read it.
    h->mode2D = 0;
    t.geometrySelect = 0;
    // The 64-bit product avoids overflow. The limit is 4096 x 2304; a crop larger than that gets
    // one reference frame.
    h->maxNumRefFrames = static_cast<uint64_t>(h->cropWidth) * h->cropHeight > 9437184 ? 1 : 2;
    // From here on the input size is the crop size, and the original input dimensions are no
    // longer held in these fields.
    h->inputWidth = h->cropWidth;
    h->inputHeight = h->cropHeight;
    if (h->codec == QUARN_VENC_CODEC_VP8) {
        h->bFrames = 0;
        if (h->vp8Version > 1) {
            h->vp8Version = 1;
        }
    } else if (h->codec == QUARN_VENC_CODEC_H264 || hevc) {
        h->vp8Version = 0;
    }
    // Needs the final lowLatency value, which the tiling steps above may have cleared.
    t.lowLatencyRef = h->lowLatency == 1 && !hevc && h->imageMode == 0 ? 1 : 0;
    h->tilesEnableCopy = h->tilesEnable;
}
