// Plane layouts, reconstructed-picture sizes, the still-image pyramid and the buffer counts.
#include "quarn_venc_buffer_sizes.h"

#include "quarn_debuglog.h"

namespace {

uint32_t Align(uint32_t x, uint32_t m) {
    return QuarnVencAlign(x, m);
}
uint32_t Ceil(uint32_t x, uint32_t m) {
    return QuarnVencCeilDiv(x, m);
}
// Takes a 64-bit size, so callers can pass an unwrapped product of two 32-bit numbers. 0xFFFFF000
// is the largest multiple of 4096 that 32 bits hold. Anything above it saturates to 0xFFFFFFFF
// instead of wrapping round to a small size.
uint32_t Align4K(uint64_t x) {
    return x > 0xFFFFF000u ? 0xFFFFFFFFu : QuarnVencAlign4K(static_cast<uint32_t>(x));
}

// Callers pass their own __func__, so the log names the size function that rejected the format.
void Unsupported(const char* function) {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Input Plane Format!\n", function, __LINE__);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "\n");
}

// The format is unsigned, so this range starts at 0 and one comparison is enough.
bool TwoPlane(uint32_t format) {
    return format <= QUARN_VENC_FORMAT_TWO_PLANE_LAST;
}
bool Rgba(uint32_t format) {
    return format >= QUARN_VENC_FORMAT_RGBA_FIRST && format <= QUARN_VENC_FORMAT_RGBA_LAST;
}

// A stride within the plane's maximum.
bool StrideFits(uint32_t stride, const VencPlaneConstraint& c) {
    return stride <= c.maxStride;
}

// The 8-bit metadata planes of a w x h picture: {stride, scanlines} of luma, then of chroma.
void MetaPlanes8(uint32_t w, uint32_t h, uint32_t* out) {
    // For 1920 x 1080, luma gives ceil(1920/32) = 60, stride 64, and ceil(1080/8) = 135, 144
    // scanlines. Chroma halves both dimensions first: ceil(960/16) = 60, stride 64, and
    // ceil(540/8) = 68, 80 scanlines.
    out[0] = Align(Ceil(w, 32), 64);
    out[1] = Align(Ceil(h, 8), 16);
    out[2] = Align(Ceil(Ceil(w, 2), 16), 64);
    out[3] = Align(Ceil(Ceil(h, 2), 8), 16);
}

// The 10-bit metadata planes; chromaHeight is the height the chroma scanlines are taken from.
void MetaPlanes10(uint32_t w, uint32_t h, uint32_t chromaHeight, uint32_t* out) {
    // For 1920 x 1080, luma gives ceil(1920/48) = 40, stride 64, and ceil(1080/4) = 270, 272
    // scanlines. Chroma scanlines depend on what the caller passes: a chromaHeight of 540 gives
    // 144, while the downscale/rotation path passes the full height and gets 272.
    out[0] = Align(Ceil(w, 48), 64);
    out[1] = Align(Ceil(h, 4), 16);
    out[2] = Align(Ceil(Ceil(w, 2), 24), 64);
    out[3] = Align(Ceil(chromaHeight, 4), 16);
}

// Sizes of an input or intermediate picture of layout [luma metadata][luma][chroma metadata][chroma].
struct PictureSizes {
    uint32_t luma, chroma, lumaMeta, chromaMeta;
    // Widening the first operand makes the whole sum 64-bit, so callers can detect a total above
    // 32 bits before they narrow it.
    uint64_t total() const { return uint64_t{luma} + chroma + lumaMeta + chromaMeta; }
};

// Turns strides and rows into byte sizes, shared by the input picture and the intermediate picture
// so that both follow one rounding rule. meta holds {stride, scanlines} of the luma metadata, then
// of the chroma metadata, and is ignored when withMeta is false.
PictureSizes SizePicture(uint32_t format, uint32_t lumaStride, uint32_t lumaRows, uint32_t chromaStride,
                         uint32_t chromaRows, const uint32_t* meta, bool withMeta) {
    const uint64_t luma = uint64_t{lumaStride} * lumaRows;
    uint64_t chroma = uint64_t{chromaStride} * chromaRows;
    // The stride and rows describe one chroma plane, and this format has two of equal size. Both
    // are counted in the single chroma size.
    if (format == QUARN_VENC_FORMAT_THREE_PLANE) {
        chroma *= 2;
    }
    PictureSizes s = {};
    s.lumaMeta = withMeta ? Align4K(uint64_t{meta[0]} * meta[1]) : 0;
    s.chromaMeta = withMeta ? Align4K(uint64_t{meta[2]} * meta[3]) : 0;
    // Only two-plane pictures with metadata have their pixel planes rounded up to 4 KB. In the
    // other cases the exact product is kept, and one that exceeds 32 bits saturates at 0xFFFFFFFF.
    const bool round = withMeta && TwoPlane(format);
    s.luma = round ? Align4K(luma) : (luma > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(luma));
    s.chroma = round ? Align4K(chroma) : (chroma > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(chroma));
    return s;
}

} // namespace

// Fills in the plane limits that encCalcActualPlaneInfo and its downscale/rotation variant align
// to, so it has to run before them unless the limits are already marked valid. The adjustments are
// layered: base values, then 10-bit, then the HEIC grid, each overwriting what came before.
void QuarnVencDefaultPlaneConstraints(VencHostSettings* h, uint32_t sessionKind) {
    // Limits already marked valid are kept untouched, including in the 10-bit and HEIC grid cases
    // below.
    if (h->planeConstraintsValid == 1) {
        return;
    }
    const bool metaPlanes = h->kprsConfig[2] != 0;
    // Session kind 2 gets the wider 256-byte multiple only when the input has no metadata planes.
    const bool k2 = sessionKind == 2 && !metaPlanes;
    VencPlaneConstraint& c0 = h->planeConstraints[0];
    VencPlaneConstraint& c1 = h->planeConstraints[1];
    c0 = {k2 ? 256u : 128u, 16384, 32, 256};
    c1 = {k2 ? 256u : 128u, 16384, metaPlanes ? 32u : 16u, 256};
    // Both conditions are needed: 10-bit input with inputKprs at 0 keeps the base limits. The
    // 256-byte stride multiple matches the 256-byte units in which encCalcActualPlaneInfo builds
    // such strides.
    if (h->inputBitDepth10 != 0 && h->inputKprs != 0) {
        c0.scanlineMultiple = 16;
        c0.strideMultiple = 256;
        c1.strideMultiple = 256;
        if (metaPlanes) {
            c1.scanlineMultiple /= 2;
        }
    }
    // This comes last so that the grid wins over the 10-bit values. Chroma gets 256 scanlines
    // against 512 for luma because its plane has half the rows.
    if (h->heicGridEnable != 0) {
        c0.strideMultiple = 512;
        c0.scanlineMultiple = 512;
        c0.bufferAlignment = 512;
        c1.strideMultiple = 512;
        c1.scanlineMultiple = 256;
    }
}

// Derives strides, scanlines and metadata dimensions from the input size and the plane limits,
// which must already be set. The result is false for an unsupported format, and for two-plane or
// RGBA input that breaks a limit. The fields are written before the limits are checked, so after
// false they may hold a rejected layout.
bool encCalcActualPlaneInfo(VencHostSettings* h) {
    // A layout already marked as actual is accepted as it stands, with no alignment or range
    // check.
    if (h->inputInfoActual == 1) {
        return true;
    }
    const uint32_t w = h->inputWidth;
    const uint32_t ht = h->inputHeight;
    const uint32_t wc = Ceil(w, 2);
    const uint32_t hc = Ceil(ht, 2);
    const VencPlaneConstraint& c0 = h->planeConstraints[0];
    const VencPlaneConstraint& c1 = h->planeConstraints[1];
    const bool metaPlanes = h->kprsConfig[2] != 0;
    uint32_t meta[4] = {};
    const uint32_t format = h->inputFormat;
    if (TwoPlane(format)) {
        bool valid = (w % 2) == 0 && (ht % 2) == 0;
        // Format 4 needs more than even dimensions: the width must be a multiple of 4 and the
        // height a multiple of 8. 1920 x 1080 passes, since 1080 = 8 x 135.
        if (format == 4) {
            valid = valid && (w % 4) == 0 && (ht % 8) == 0;
        }
        h->plane0Stride = Align(w, c0.strideMultiple);
        h->plane0Height = Align(ht, c0.scanlineMultiple);
        // The chroma stride comes from the full width, because the two half-width components share
        // one plane. Only the rows are halved.
        h->plane1Stride = Align(w, c1.strideMultiple);
        h->plane1Height = Align(hc, c1.scanlineMultiple);
        if (h->inputBitDepth10 != 0) {
            // Plain 10-bit input stores each sample in two bytes, hence 2 * w. It has no metadata,
            // so the four metadata fields are cleared and the function returns before the packed
            // stride below can replace this one.
            if (h->inputKprs == 0 && !metaPlanes) {
                h->plane0Stride = Align(2 * w, c0.strideMultiple);
                h->plane1Stride = Align(2 * w, c1.strideMultiple);
                h->plane0MetaStride = h->plane0MetaHeight = h->plane1MetaStride = h->plane1MetaHeight = 0;
                return valid && StrideFits(h->plane0Stride, c0) && StrideFits(h->plane1Stride, c1);
            }
            // Packed 10-bit rows take 256 bytes for every started group of 192 samples. A width of
            // 1920 needs 10 groups, or 2560 bytes, where the two-byte form needs 3840.
            const uint32_t units = Ceil(w, 192);
            h->plane0Stride = Align(256 * units, c0.strideMultiple);
            h->plane1Stride = Align(256 * units, c1.strideMultiple);
        }
        if (metaPlanes) {
            if (h->inputBitDepth10 != 0) {
                MetaPlanes10(w, ht, hc, meta);
            } else {
                MetaPlanes8(w, ht, meta);
            }
        }
        // Without metadata planes meta is still all zero, so these writes also clear values left
        // by an earlier configuration.
        h->plane0MetaStride = meta[0];
        h->plane0MetaHeight = meta[1];
        h->plane1MetaStride = meta[2];
        h->plane1MetaHeight = meta[3];
        return valid && StrideFits(h->plane0Stride, c0) && StrideFits(h->plane1Stride, c1);
    }
    if (Rgba(format)) {
        // Four bytes per pixel in a single plane, so the plane 1 stride and height are set to
        // zero.
        h->plane0Stride = Align(4 * w, c0.strideMultiple);
        h->plane0Height = Align(ht, c0.scanlineMultiple);
        h->plane1Stride = 0;
        h->plane1Height = 0;
        if (metaPlanes) {
            // One metadata unit covers 16 x 4 pixels here: 1920 x 1080 gives stride 128 (from 120)
            // and 272 scanlines (from 270).
            h->plane0MetaStride = Align(Ceil(w, 16), 64);
            h->plane0MetaHeight = Align(Ceil(ht, 4), 16);
            h->plane1MetaStride = 0;
            h->plane1MetaHeight = 0;
        }
        return StrideFits(h->plane0Stride, c0);
    }
    if (format == QUARN_VENC_FORMAT_THREE_PLANE) {
        h->plane0Stride = Align(w, c0.strideMultiple);
        h->plane0Height = Align(ht, c0.scanlineMultiple);
        // Each chroma component has its own plane, so the stride starts from the half width,
        // unlike the two-plane case.
        h->plane1Stride = Align(wc, c1.strideMultiple);
        h->plane1Height = Align(hc, c1.scanlineMultiple);
        if (metaPlanes) {
            MetaPlanes8(w, ht, meta);
            h->plane0MetaStride = meta[0];
            h->plane0MetaHeight = meta[1];
            h->plane1MetaStride = meta[2];
            h->plane1MetaHeight = meta[3];
        }
        return true;
    }
    Unsupported(__func__);
    return false;
}

// Lays the input planes out in one buffer, records the offsets and returns the total. A return of
// 0 means failure, either an unsupported format or a total above 32 bits. In the second case the
// offsets have already been stored and must not be used.
uint32_t encCalcInputYUVBufferSize(VencSharedParam* p) {
    const uint32_t format = p->inputFormat;
    if (!TwoPlane(format) && !Rgba(format) && format != QUARN_VENC_FORMAT_THREE_PLANE) {
        Unsupported(__func__);
        return 0;
    }
    const uint32_t meta[4] = {p->plane0MetaStride, p->plane0MetaHeight, p->plane1MetaStride,
                              p->plane1MetaHeight};
    const PictureSizes s = SizePicture(format, p->plane0Stride, p->plane0Height, p->plane1Stride,
                                       p->plane1Height, meta, p->kprsConfig[2] != 0);
    // Each offset is the sum of the parts before it. With metadata, 8-bit 1920 x 1080 two-plane
    // input with stride 1920 and 1088 + 544 rows has luma metadata 12288, luma 2088960, chroma
    // metadata 8192 and chroma 1044480. Luma then starts at 12288, chroma metadata at 2101248 and
    // chroma at 2109440, and the total is 3153920.
    p->lumaOffset = s.lumaMeta;
    p->chromaMetaOffset = s.lumaMeta + s.luma;
    p->chromaOffset = s.lumaMeta + s.luma + s.chromaMeta;
    p->chromaOffsetCopy = p->chromaOffset;
    p->extPlaneOffset = 0;
    p->extPlaneSize0 = s.lumaMeta;
    p->extPlaneSize1 = s.chromaMeta;
    p->lumaPlaneSize = s.luma;
    p->chromaPlaneSize = s.chroma;
    const uint64_t total = s.total();
    return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

// Does the work of encCalcActualPlaneInfo for a picture of the caller's size w x ht, writing to
// out and leaving h unchanged. Metadata dimensions are computed whatever kprsConfig[2] says,
// because the matching size function counts metadata unconditionally. An unsupported format
// returns false with out untouched.
bool encCalcActualPlaneInfo_vpss_ds_rotation(VencHostSettings* h, VencPlaneInfo* out, uint32_t w,
                                             uint32_t ht) {
    const uint32_t wc = Ceil(w, 2);
    const uint32_t hc = Ceil(ht, 2);
    const VencPlaneConstraint& c0 = h->planeConstraints[0];
    const VencPlaneConstraint& c1 = h->planeConstraints[1];
    uint32_t meta[4] = {};
    const uint32_t format = h->inputFormat;
    bool valid = true;
    if (TwoPlane(format)) {
        valid = (h->inputWidth % 2) == 0 && (h->inputHeight % 2) == 0;
        if (format == 4) {
            valid = valid && (w % 4) == 0 && (ht % 8) == 0;
        }
        out->lumaStride = Align(w, c0.strideMultiple);
        out->lumaScanlines = Align(ht, c0.scanlineMultiple);
        out->chromaStride = Align(w, c1.strideMultiple);
        out->chromaScanlines = Align(hc, c1.scanlineMultiple);
        // The depth tested is bitDepth10, not the input's inputBitDepth10, and 10-bit here always
        // takes the packed 256-bytes-per-192-samples stride. There is no two-byte form on this
        // path.
        if (h->bitDepth10 != 0) {
            const uint32_t units = Ceil(w, 192);
            out->lumaStride = Align(256 * units, c0.strideMultiple);
            out->chromaStride = Align(256 * units, c1.strideMultiple);
            MetaPlanes10(w, ht, ht, meta);
        } else {
            MetaPlanes8(w, ht, meta);
        }
        valid = valid && StrideFits(out->lumaStride, c0) && StrideFits(out->chromaStride, c1);
    } else if (Rgba(format)) {
        out->lumaStride = Align(4 * w, c0.strideMultiple);
        out->lumaScanlines = Align(ht, c0.scanlineMultiple);
        out->chromaStride = 0;
        out->chromaScanlines = 0;
        // Only the luma entries are set. The chroma entries stay 0, so the chroma metadata size
        // also comes out as 0.
        meta[0] = Align(Ceil(w, 16), 64);
        meta[1] = Align(Ceil(ht, 4), 16);
        valid = StrideFits(out->lumaStride, c0);
    } else if (format == QUARN_VENC_FORMAT_THREE_PLANE) {
        out->lumaStride = Align(w, c0.strideMultiple);
        out->lumaScanlines = Align(ht, c0.scanlineMultiple);
        out->chromaStride = Align(wc, c1.strideMultiple);
        out->chromaScanlines = Align(hc, c1.scanlineMultiple);
        MetaPlanes8(w, ht, meta);
    } else {
        Unsupported(__func__);
        return false;
    }
    out->lumaMetaStride = meta[0];
    out->lumaMetaScanlines = meta[1];
    out->chromaMetaStride = meta[2];
    out->chromaMetaScanlines = meta[3];
    return valid;
}

// Sizes the picture described by encCalcActualPlaneInfo_vpss_ds_rotation, in the same plane order
// as the input buffer. As there, 0 reports an unsupported format or a total above 32 bits, and the
// stored offsets are then meaningless.
uint32_t encCalcIntermediaYUVBufferSize_vpss_ds_rotation(VencSharedParam* p, const VencDsPlaneLive* plane) {
    const uint32_t format = p->inputFormat;
    if (!TwoPlane(format) && !Rgba(format) && format != QUARN_VENC_FORMAT_THREE_PLANE) {
        Unsupported(__func__);
        return 0;
    }
    const uint32_t meta[4] = {plane->lumaMetaStride, plane->lumaMetaScanlines, plane->chromaMetaStride,
                              plane->chromaMetaScanlines};
    // The last argument is true, so metadata is counted even when the input itself carries none.
    const PictureSizes s = SizePicture(format, plane->lumaStride, plane->lumaScanlines, plane->chromaStride,
                                       plane->chromaScanlines, meta, true);
    p->dsLumaOffset = s.lumaMeta;
    p->dsLumaEnd = s.lumaMeta + s.luma;
    p->dsChromaOffset = s.lumaMeta + s.luma + s.chromaMeta;
    p->dsChromaOffsetCopy = p->dsChromaOffset;
    p->dsExtOffset = 0;
    p->dsExtSize0 = s.lumaMeta;
    p->dsExtSize1 = s.chromaMeta;
    p->dsLumaSize = s.luma;
    p->dsChromaSize = s.chroma;
    const uint64_t total = s.total();
    return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

// Picks one of three strides. 8-bit uses one byte per sample; 10-bit that is linear and has no
// metadata uses two; other 10-bit is packed and is derived from cw instead of w. For example, cw =
// 1080 gives ceil(1080/192) = 6 groups, a stride of 1536.
uint32_t QuarnVencReconStride(uint32_t w, uint32_t /*mode*/, uint32_t cw, uint32_t tenBit, uint32_t linear,
                              uint32_t meta) {
    if (tenBit == 0) {
        return Align(w, 128);
    }
    if (linear != 0 && meta == 0) {
        return Align(Align(2 * w, 128), 256);
    }
    return 256 * Ceil(cw, 192);
}

namespace {

// Chroma stride and rows of a reconstructed picture by byte 0 of kprsConfig.
void ReconChroma(uint8_t chromaFormat, uint32_t stride, uint32_t height, uint32_t* chromaStride,
                 uint32_t* chromaRows) {
    // Rows are rounded to 32 in both the luma and chroma counts: a height of 1080 gives 1088 full
    // rows, or 544 when chroma has half the height.
    const uint32_t rows = Align(height, 32);
    switch (chromaFormat) {
    // Half the rows at the luma stride, as in 4:2:0 with interleaved chroma.
    case 1:
        *chromaStride = stride;
        *chromaRows = Align(Ceil(height, 2), 32);
        return;
    // All the rows at the luma stride, as in 4:2:2.
    case 2:
        *chromaStride = stride;
        *chromaRows = rows;
        return;
    // All the rows at twice the luma stride, as in 4:4:4.
    case 3:
        *chromaStride = 2 * stride;
        *chromaRows = rows;
        return;
    // Any other value, 0 included, means no chroma plane, so the callers compute a chroma size of
    // 0.
    default:
        *chromaStride = 0;
        *chromaRows = 0;
    }
}

// The metadata part of a raw stream-only reconstruction: align4K(a x b + 256).
uint32_t RawMetaPart(uint32_t stride, uint32_t rows, bool tenBit) {
    // Works from the stride rounded to 256, not from the picture width. Stride 1920 with 1088 rows
    // becomes 2048: 8-bit gives 64 x 144 + 256 = 9472, rounded to 12288, and 10-bit gives 64 x 272
    // + 256 = 17664, rounded to 20480.
    const uint32_t s = Align(stride, 256);
    const uint32_t a = tenBit ? Align(Ceil(s, 48), 64) : Align(Ceil(s, 32), 64);
    const uint32_t b = tenBit ? Align(Ceil(rows, 4), 16) : Align(Ceil(rows, 8), 16);
    return Align4K(uint64_t{a} * b + 256);
}

// The two metadata parts (luma, chroma) of a w x h reconstruction.
void MetaParts(uint32_t w, uint32_t h, bool tenBit, uint32_t* m0, uint32_t* m1) {
    uint32_t meta[4];
    if (tenBit) {
        // Chroma scanlines come from half the height here, as for 10-bit input pictures.
        MetaPlanes10(w, h, Ceil(h, 2), meta);
    } else {
        MetaPlanes8(w, h, meta);
    }
    *m0 = Align4K(uint64_t{meta[0]} * meta[1]);
    *m1 = Align4K(uint64_t{meta[2]} * meta[3]);
}

} // namespace

// Sizes one reconstructed picture as luma, chroma, then metadata, unlike input buffers, where
// metadata precedes each plane. reconStride must be set beforehand, and tuning must point to a
// valid block unless the image-mode return is taken.
void QuarnVencCalcReconSize(VencSharedParam* p) {
    // Cleared first so that the early return below reports no reconstruction buffer rather than an
    // old size.
    p->reconSize = 0;
    // Image mode always computes the pyramid. With inputKprs set nothing more is sized; otherwise
    // the normal reconstruction is computed as well.
    if (p->imageMode != 0) {
        QuarnVencCalcImagePyramid(p);
        if (p->inputKprs != 0) {
            return;
        }
    }
    const VencTuning* t = p->tuning;
    const bool raw = p->rawConfigUsed != 0;
    const uint32_t s = p->reconStride;
    const uint32_t w = p->outputWidth;
    const uint32_t h = p->outputHeight;
    const uint32_t r = Align(h, 32);
    uint32_t chromaStride = 0;
    uint32_t chromaRows = 0;
    ReconChroma(p->kprsConfig[0], s, h, &chromaStride, &chromaRows);
    const uint32_t y = Align4K(uint64_t{s} * r);
    const uint32_t c = Align4K(uint64_t{chromaStride} * chromaRows);
    uint32_t m0 = 0;
    uint32_t m1 = 0;
    // The raw stream-only case uses one stride-based part size for both luma and chroma metadata,
    // and either kprsConfig byte enables it. The other branch sizes the two parts separately from
    // the picture dimensions and looks only at kprsConfig[1].
    if (raw && t->streamOnlyFrame != 0) {
        if (p->kprsConfig[1] != 0 || p->kprsConfig[2] != 0) {
            m0 = m1 = RawMetaPart(s, r, p->bitDepth10 != 0 || p->inputBitDepth10 != 0);
        }
    } else if (p->kprsConfig[1] != 0) {
        MetaParts(w, h, p->bitDepth10 != 0 || (raw && p->inputBitDepth10 != 0), &m0, &m1);
    }
    // Raw configurations reserve three parts of the luma metadata size, others just the two actual
    // parts. With m0 = 12288 and m1 = 8192 that is 36864 bytes against 20480.
    p->reconSize = y + c + (raw ? 3 * m0 : m0 + m1);
    p->reconLumaOffset = 0;
    p->reconChromaOffset = y;
    p->reconMetaOffset0 = y + c;
    p->reconMvOffset = y + c;
    p->reconMetaOffset1 = y + c + m0;
    p->reconLumaSize = y;
    p->reconLumaSizeCopy = y;
    p->reconChromaSize = c;
    p->reconMvSize = m0;
    p->reconMetaSize1 = m1;
    p->reg3864Lo = s;
    p->reg3864Hi = s;
    p->reconLumaRows = r;
    p->reconChromaRows = chromaRows;
    p->reconSetSize = 0;
    p->recon9SizeA = p->reconSize;
    // With more than one reference set in stream-only mode, room is made for five reconstructions
    // whatever the number of sets. Otherwise reconSetSize stays 0 and recon9SizeA covers one
    // picture.
    if (t->streamOnlyFrame != 0 && t->refBufferSets > 1) {
        p->reconSetSize = p->reconSize;
        p->recon9SizeA = 5 * p->reconSize;
    }
}

// The counterpart of QuarnVencCalcReconSize for a picture turned by 90 degrees. It keeps the luma,
// chroma, metadata order, relies on rotReconStride being set beforehand, and computes neither a
// pyramid nor multiple sets.
void QuarnVencCalcRotatedReconSize(VencSharedParam* p) {
    const bool raw = p->rawConfigUsed != 0;
    const uint32_t s = p->rotReconStride;
    // Width and height swap roles: a 1920 x 1080 output is sized with 1920 rows, and 1080 is its
    // width.
    const uint32_t hr = p->outputWidth;
    const uint32_t wr = p->outputHeight;
    const uint32_t r = Align(hr, 32);
    uint32_t chromaStride = 0;
    uint32_t chromaRows = 0;
    ReconChroma(p->kprsConfig[0], s, hr, &chromaStride, &chromaRows);
    const uint32_t y = Align4K(uint64_t{s} * r);
    const uint32_t c = Align4K(uint64_t{chromaStride} * chromaRows);
    uint32_t m = 0;
    // Every raw configuration takes the stride-based metadata size here, without the stream-only
    // condition of the unrotated path.
    if (raw && (p->kprsConfig[1] != 0 || p->kprsConfig[2] != 0)) {
        m = RawMetaPart(s, r, p->bitDepth10 != 0 || p->inputBitDepth10 != 0);
    } else if (!raw && p->kprsConfig[1] != 0) {
        uint32_t m1 = 0;
        // The separate chroma size m1 is dropped. Both parts are given the luma size m, so the
        // second begins at y + c + m.
        MetaParts(wr, hr, p->bitDepth10 != 0, &m, &m1);
    }
    // Two metadata parts, plus a third for raw configurations.
    p->rotReconSize = y + c + 2 * m + (raw ? m : 0);
    p->recon9SizeB = p->rotReconSize;
    p->rotReconLumaOffset = 0;
    p->rotReconChromaOffset = y;
    p->rotReconLumaSize = y;
    p->rotReconLumaSizeCopy = y;
    p->rotReconMetaOffset0 = y + c;
    p->rotReconMvOffset = y + c;
    p->rotReconMetaOffset1 = y + c + m;
    p->rotReconMetaSize = m;
    p->rotReconMvSize = m;
    p->rotReconChromaSize = c;
    p->rotReconLumaRows = r;
    p->rotReconChromaRows = chromaRows;
    p->rotReconStrideA = s;
    p->rotReconStrideB = s;
}

// Describes a picture in which each plane follows its own metadata: luma metadata at 0, luma at m,
// chroma metadata at y + m, chroma at y + 2m. Both metadata parts use the luma size.
void QuarnVencPlaneLayout(uint32_t w, uint32_t h, uint32_t chromaFormat, uint32_t withMeta, uint32_t tenBit,
                          VencPlaneLayout* out) {
    const uint32_t lumaStride = Align(w, 128);
    const uint32_t lumaRows = Align(h, 32);
    // No 4 KB rounding is needed: the stride is a multiple of 128 and the rows a multiple of 32,
    // so the product is already a multiple of 4096.
    const uint32_t y = lumaStride * lumaRows;
    uint32_t chromaStride = 0;
    uint32_t chromaRows = 0;
    switch (chromaFormat) {
    case 1:
        chromaStride = Align(w, 128);
        chromaRows = Align(Ceil(h, 2), 32);
        break;
    case 2:
        chromaStride = Align(w, 128);
        chromaRows = lumaRows;
        break;
    case 3:
        chromaStride = 256 * Ceil(w, 128);
        chromaRows = lumaRows;
        break;
    default:
        break;
    }
    const uint32_t c = Align4K(uint64_t{chromaStride} * chromaRows);
    uint32_t m = 0;
    if (withMeta != 0) {
        m = tenBit != 0 ? Align4K(uint64_t{Align(Ceil(w, 48), 64)} * Align(Ceil(h, 4), 16))
                        : Align4K(uint64_t{Align(Ceil(w, 32), 64)} * Align(Ceil(h, 8), 16));
    }
    *out = {y + c + 2 * m, m, y + 2 * m, 0, y + m, lumaRows, chromaRows};
}

// Builds the chain of reduced luma pictures for still images; outside image mode it leaves the
// fields as they are.
void QuarnVencCalcImagePyramid(VencSharedParam* p) {
    if (p->imageMode == 0) {
        return;
    }
    const uint32_t aw = Align(p->outputWidth, 8);
    const uint32_t ah = Align(p->outputHeight, 8);
    p->imageAlignedWidth = aw;
    p->imageAlignedHeight = ah;
    // Reserves 8 bytes for each whole 16 x 16 block of the encoded size, so 1920 x 1088 gives 120
    // x 68 x 8 = 65280.
    p->workerScratchSizeA = Align((p->encWidth >> 4) * (p->encHeight >> 4) * 8, 256);
    auto even = [](uint32_t x) { return (x + 1) & ~1u; };
    // Aligning to 8 first makes the quarter size exact and even, so level 0 needs no rounding.
    uint32_t w = aw / 4;
    uint32_t h = ah / 4;
    for (uint32_t level = 0; level < QUARN_VENC_PYRAMID_LEVELS; ++level) {
        if (level > 0) {
            // Each level halves the previous one, rounding up and then to an even number. From
            // 1920 x 1080 the first levels are 480 x 270, 240 x 136 (135 made even) and 120 x 68.
            w = even(Ceil(w, 2));
            h = even(Ceil(h, 2));
        }
        p->pyramidWidth[level] = w;
        p->pyramidHeight[level] = h;
        VencPlaneLayout layout = {};
        // Chroma format 0 and no metadata, so the total is luma alone: 480 x 270 takes 512 x 288 =
        // 147456 bytes.
        QuarnVencPlaneLayout(w, h, 0, 0, p->bitDepth10, &layout);
        p->pyramidSize[level] = layout.total;
        p->pyramidMetaSize[level] = layout.metaSize;
        p->pyramidChromaOffset[level] = layout.chromaOffset;
        p->pyramidMetaOffset0[level] = layout.lumaMetaOffset;
        p->pyramidMetaOffset1[level] = layout.chromaMetaOffset;
        p->pyramidWidth16[level] = Align(w, 16);
        p->pyramidHeight16[level] = Align(h, 16);
        p->pyramidStride[level] = Align(w, 128);
    }
}

// Derives how many reconstruction buffers to allocate and the least number of input buffers. The
// GOP code sets a base, the codec may override it, and the extras are added last. An unknown GOP
// code returns false before any output is written, and this applies to VP8 and VP9 too, although
// their counts are fixed.
bool QuarnVencCalcBufferCounts(VencSharedParam* p, uint32_t* minInputs) {
    uint32_t recon = 0;
    uint32_t held = 0;
    switch (p->gopCode) {
    case 0:
    case 12:
        recon = 1;
        held = 1;
        break;
    case 1:
    case 3:
    case 4:
    case 9:
    case 10:
    case 13:
    case 14:
        recon = 3;
        held = 1;
        break;
    case 2:
        // The inputs held grow with the run of B frames, since those wait for a later picture. Two
        // B frames hold 3 inputs and need 3 reconstructions; none hold 1 and need 2.
        held = p->bFrames + 1;
        recon = p->bFrames != 0 ? 3 : 2;
        break;
    case 8:
        recon = 5;
        held = 8;
        break;
    case 11:
        recon = 2;
        held = 1;
        break;
    case 15:
        recon = 4;
        held = 4;
        break;
    case 16:
    case 17:
        recon = 3;
        held = p->bFrames + 1;
        break;
    default:
        return false;
    }
    if (p->codec == QUARN_VENC_CODEC_VP8) {
        held = 1;
        recon = 4;
    } else if (p->codec == QUARN_VENC_CODEC_VP9) {
        held = 1;
        recon = 9;
    } else if (p->gopCode == 11) {
        // Starts from one reference, and layer structure 1 replaces it by a count based on the
        // temporal layers. Three layers give 2 for HEVC and for the other codecs handled here;
        // four give 2 for HEVC and 4 for the others.
        uint32_t r = recon - 1;
        if (p->layerStructure == 1) {
            if (p->codec == QUARN_VENC_CODEC_HEVC) {
                r = (p->temporalLayers + 1u) >> 1;
            } else {
                r = p->temporalLayers < 4 ? (p->temporalLayers > 2 ? p->temporalLayers - 1u : 1u)
                                          : p->temporalLayers;
            }
        }
        // Long-term references come on top. The sum is kept modulo 256 to fit the 8-bit field, and
        // recon is taken from the stored value plus one buffer for the picture being coded.
        p->maxNumRefFrames = static_cast<uint8_t>((r + p->ltrCount) % 256);
        recon = p->maxNumRefFrames + 1u;
    } else if (p->rawConfigUsed == 0) {
        p->maxNumRefFrames = static_cast<uint8_t>(recon - 1);
    }
    // Added after maxNumRefFrames is fixed, so the extra reconstruction buffer does not count as a
    // reference.
    if (p->enable_pair_process != 0) {
        ++held;
        ++recon;
    }
    *minInputs = p->pipelineExtra + p->pipelineAux + held + (p->imageMode != 0 ? 1u : 0u);
    // Debug extradata adds one reconstruction buffer per output buffer. The minimum input count is
    // already stored and does not change.
    if (p->extradataDebugInfo == 1) {
        recon += p->outputCountActual;
    }
    p->reconCount = recon;
    return true;
}
