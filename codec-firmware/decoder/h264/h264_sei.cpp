// H.264 SEI NAL units (clause 7.3.2.3 and Annex D of ITU-T H.264) and the MVC NAL unit header extension
// of prefix NAL units and type-20 slices.
#include <cstring>

#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "h264_nal_walk.h"
#include "memheap.h"
#include "quarn_debuglog.h"
#include "vbuffer.h"

namespace {

// Values of payloadType as h264VspParseSeiPayload receives them; a type without a case there
// leaves the SEI state untouched.
constexpr uint32_t kBufferingPeriod = 0;
constexpr uint32_t kPicTiming = 1;
constexpr uint32_t kPanScanRect = 2;
constexpr uint32_t kFiller = 3;
constexpr uint32_t kUserDataRegistered = 4;
constexpr uint32_t kUserDataUnregistered = 5;
constexpr uint32_t kRecoveryPoint = 6;
constexpr uint32_t kFramePacking = 45;
// Both bounds are inclusive: payloads of 16 and 256 bytes are parsed, 15 and 257 are not.
constexpr uint32_t kUserDataMin = 16;
constexpr uint32_t kUserDataMax = 256;

// Reads just the SPS id of the message and switches the active SPS early, ahead of the slice that
// would otherwise do it. The initial removal delays that follow the id are not kept.
void BufferingPeriod(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264ParamSetStore& params = decoder->params;
    const uint32_t id = CceReader_Ue(reader);
    // The range test must come before the array access. An id out of range and an empty slot end
    // in the same error.
    const H264Sps* sps = id < H264_MAX_SPS ? params.sps[id] : nullptr;
    if (sps == nullptr) {
        reader->errorCode = H264_ERR_SEI_SPS;
        return;
    }
    const uint32_t comparison = h264DecCompareSps(params.activeSps, sps);
    // 0 means the active SPS already matches, so a repeated buffering period does not disturb the
    // sequence.
    if (comparison == 0) {
        return;
    }
    h264DecActivateSps(decoder, sps);
    // A result of 2 marks a new sequence as pending and leaves the decoder's own copies alone
    // here. Other differences only refresh those copies, which must be read after the activation
    // to carry the new values.
    if (comparison == 2) {
        params.newSequencePending |= 1;
    } else {
        decoder->MaxFrameNum = params.activeSps->MaxFrameNum;
        decoder->max_num_ref_frames = params.activeSps->max_num_ref_frames;
        decoder->gaps_in_frame_num_value_allowed_flag =
            params.activeSps->gaps_in_frame_num_value_allowed_flag;
    }
}

// The message does not state its own field widths; they come from the HRD parameters of the active
// SPS, so it cannot be read before one is active. Just the two delays are kept.
void PicTiming(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    const H264Sps* sps = decoder->params.activeSps;
    if (sps == nullptr) {
        reader->errorCode = H264_ERR_SEI_SPS;
        return;
    }
    // Without HRD parameters the message carries no delays; the earlier values and
    // picTimingPresent stay as they were.
    if (sps->vui_parameters_present_flag == 0 ||
        (sps->nal_hrd_parameters_present_flag == 0 && sps->vcl_hrd_parameters_present_flag == 0)) {
        return;
    }
    // When both HRD sets are present, the NAL lengths are used and the VCL ones ignored.
    const bool nal = sps->nal_hrd_parameters_present_flag != 0;
    const uint32_t removal = nal ? sps->nal_cpb_removal_delay_length : sps->vcl_cpb_removal_delay_length;
    const uint32_t output = nal ? sps->nal_dpb_output_delay_length : sps->vcl_dpb_output_delay_length;
    H264SeiState& sei = decoder->sei;
    // A length of 0 bits stores 0 without asking the reader for anything.
    sei.cpb_removal_delay = removal != 0 ? CceReader_U(reader, removal) : 0;
    sei.dpb_output_delay = output != 0 ? CceReader_U(reader, output) : 0;
    sei.picTimingPresent = 1;
}

void PanScanRect(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H264PanScanRect& rect = decoder->sei.panScan;
    // Set before the cancel bit is read, so a cancelling message is reported too. In that case the
    // count, offsets and period below keep their earlier values, and a user must look at cancel
    // first.
    decoder->sei.flags |= H264_SEI_PAN_SCAN;
    rect.pan_scan_rect_id = CceReader_Ue(reader);
    rect.cancel = static_cast<uint8_t>(CceReader_U(reader, 1));
    if (rect.cancel != 0) {
        return;
    }
    const uint32_t countMinus1 = CceReader_Ue(reader);
    // Clamping before the addition keeps the count within 1 to 3, the room in offsets: 0 gives 1,
    // 2 gives 3, 7 gives 3, and 0xFFFFFFFF cannot wrap round to 0.
    rect.count = static_cast<uint8_t>((countMinus1 < 2 ? countMinus1 : 2) + 1);
    for (uint32_t i = 0; i < rect.count; ++i) {
        for (int32_t& offset : rect.offsets[i]) {
            offset = CceReader_Se(reader);
        }
    }
    rect.repetition_period = CceReader_Ue(reader);
}

void RecoveryPoint(H264Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    // None of the SPS's fields is used here; the test merely refuses a recovery point that arrives
    // before any sequence is active.
    if (decoder->params.activeSps == nullptr) {
        reader->errorCode = H264_ERR_SEI_SPS;
        return;
    }
    H264RecoveryPoint& point = decoder->sei.recovery;
    decoder->sei.flags |= H264_SEI_RECOVERY_POINT;
    point.recovery_frame_cnt = CceReader_Ue(reader);
    point.exact_match_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    point.broken_link_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
    point.changing_slice_group_idc = static_cast<uint8_t>(CceReader_U(reader, 2));
}

// frame_packing_arrangement (clause D.1.26).
void FramePacking(H264Decoder* decoder) {
    // The record is allocated by the first message and reused by later ones, so fields that a
    // message does not carry keep the values of the one before.
    CceReader* reader = &decoder->reader;
    H264SeiState& sei = decoder->sei;
    sei.flags |= H264_SEI_FRAME_PACKING;
    if (sei.framePacking == nullptr) {
        sei.framePacking = static_cast<H264FramePacking*>(QuarnHeap_Malloc(sizeof(H264FramePacking)));
        if (sei.framePacking == nullptr) {
            reader->errorCode = H264_ERR_NO_MEMORY;
            return;
        }
        // Clears what the first message may leave out, such as the grid positions, so that they
        // read as 0.
        std::memset(sei.framePacking, 0, sizeof(H264FramePacking));
    }
    H264FramePacking& f = *sei.framePacking;
    f.id = CceReader_Ue(reader);
    f.cancel = CceReader_U(reader, 1);
    // A cancelling message carries neither the arrangement nor the repetition period, but its
    // extension flag still follows and is read below.
    if (f.cancel == 0) {
        f.type = CceReader_U(reader, 7);
        f.quincunx_sampling_flag = CceReader_U(reader, 1);
        f.content_interpretation_type = CceReader_U(reader, 6);
        f.spatial_flipping_flag = CceReader_U(reader, 1);
        f.frame0_flipped_flag = CceReader_U(reader, 1);
        f.field_views_flag = CceReader_U(reader, 1);
        f.current_frame_is_frame0_flag = CceReader_U(reader, 1);
        f.frame0_self_contained_flag = CceReader_U(reader, 1);
        f.frame1_self_contained_flag = CceReader_U(reader, 1);
        // Grid positions are coded only without quincunx sampling and for types other than 5;
        // reading them regardless would take 16 bits belonging to the fields behind them.
        if (f.quincunx_sampling_flag == 0 && f.type != 5) {
            f.frame0_grid_position_x = CceReader_U(reader, 4);
            f.frame0_grid_position_y = CceReader_U(reader, 4);
            f.frame1_grid_position_x = CceReader_U(reader, 4);
            f.frame1_grid_position_y = CceReader_U(reader, 4);
        }
        f.reserved_byte = CceReader_U(reader, 8);
        f.repetition_period = CceReader_Ue(reader);
    }
    f.extension_flag = CceReader_U(reader, 1);
}

// A second payload in one access unit replaces the first, whose buffer goes back to the pool.
void UserDataUnregistered(H264Decoder* decoder, uint32_t payloadSize) {
    // This also clears the flag, so when the parse yields no buffer the access unit reports no
    // unregistered user data.
    h264DecReleaseUserData(decoder);
    decoder->sei.userData = vDec_ParseSeiUserdataPlemx(decoder->userDataPool, &decoder->reader, payloadSize);
    if (decoder->sei.userData != nullptr) {
        decoder->sei.flags |= H264_SEI_USER_DATA_UNREGISTERED;
    }
}

} // namespace

// Can be called repeatedly: with no buffer held it merely clears the flag. Pointer and flag change
// together, so the flag does not outlive the buffer it announces.
void h264DecReleaseUserData(H264Decoder* decoder) {
    if (decoder->sei.userData != nullptr) {
        (void)VBUF_Release(decoder->sei.userData);
        decoder->sei.userData = nullptr;
    }
    decoder->sei.flags &= ~H264_SEI_USER_DATA_UNREGISTERED;
}

// Handles one message. Errors are left in the reader's errorCode, and an unhandled type is not an
// error.
void h264VspParseSeiPayload(H264Decoder* decoder, uint32_t payloadType, uint32_t payloadSize) {
    switch (payloadType) {
    case kBufferingPeriod:
        BufferingPeriod(decoder);
        break;
    case kPicTiming:
        PicTiming(decoder);
        break;
    case kPanScanRect:
        PanScanRect(decoder);
        break;
    case kFiller:
        break;
    case kUserDataRegistered:
        // The enable test comes first, so nothing is recorded while the feature is off. The flag
        // is set only when the recorder reports success with a nonzero result.
        if (decoder->seiT35Enabled != 0 &&
            vDec_RecordSeiPayload(&decoder->seiBuffers[decoder->seiExtradataIndex], &decoder->reader,
                                  decoder->sei.userDataPosition, decoder->bufferStart, decoder->bufferSize,
                                  kUserDataRegistered, payloadSize) != 0) {
            decoder->sei.flags |= H264_SEI_USER_DATA_REGISTERED;
        }
        break;
    case kUserDataUnregistered:
        // The user-data record holds 16 to 256 bytes; other sizes are skipped with the payload.
        if (decoder->seiUserDataEnabled != 0 && payloadSize >= kUserDataMin && payloadSize <= kUserDataMax) {
            UserDataUnregistered(decoder, payloadSize);
        }
        break;
    case kRecoveryPoint:
        RecoveryPoint(decoder);
        break;
    case kFramePacking:
        FramePacking(decoder);
        break;
    default:
        // Types 7 to 18 are logged and ignored; higher ones without a case, such as 19, are
        // ignored silently.
        if (payloadType >= 7 && payloadType <= 18) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "SEI payload type not supported.\n");
        }
        break;
    }
}

void h264VspParseSei(H264Decoder* decoder, uint32_t nalBytes) {
    CceReader_WalkSeiMessages(
        &decoder->reader, nalBytes,
        [](void* context, uint32_t payloadType, uint32_t payloadSize) {
            // The context is the decoder passed as the last argument below; the two must stay the
            // same type, since the cast is not checked.
            h264VspParseSeiPayload(static_cast<H264Decoder*>(context), payloadType, payloadSize);
        },
        decoder);
}

// Fills slice.mvc in one of two ways. Prefix and type-20 units carry the extension and have it
// read; for other units the values are inferred, unless a preceding prefix unit has already
// supplied them, which prefixSeen records.
void h264VspParsePrefix(H264Decoder* decoder, uint32_t nalUnitType, uint32_t nalRefIdc) {
    CceReader* reader = &decoder->reader;
    H264MvcNalHeader& mvc = decoder->slice.mvc;
    if (nalUnitType == H264_NAL_PREFIX || nalUnitType == H264_NAL_SLICE_EXTENSION) {
        if (CceReader_U(reader, 1) != 0) { // svc_extension_flag
            reader->errorCode = H264_ERR_SVC;
            CceReader_Drain(reader);
            return;
        }
        // The order is that of the bitstream. With the flag above, the fields take 1 + 1 + 6 + 10
        // + 3 + 1 + 1 + 1 = 24 bits, so the reserved bit must be consumed too to reach the end of
        // the three-byte extension.
        mvc.non_idr_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        mvc.priority_id = static_cast<uint8_t>(CceReader_U(reader, 6));
        const uint32_t viewId = CceReader_U(reader, 10);
        mvc.temporal_id = static_cast<uint8_t>(CceReader_U(reader, 3));
        mvc.anchor_pic_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        mvc.inter_view_flag = static_cast<uint8_t>(CceReader_U(reader, 1));
        (void)CceReader_U(reader, 1); // reserved_one_bit
        const H264Sps* active = decoder->params.activeSps;
        const bool mvcProfile =
            active != nullptr && (active->profile_idc == 118 || active->profile_idc == 128);
        // The view id counts only under profiles 118 and 128. Otherwise, or without an active SPS,
        // it becomes 0 and the unit belongs to the base view.
        mvc.view_id = static_cast<uint16_t>(mvcProfile ? viewId : 0);
        // With nalRefIdc 0 the unit must be non-IDR and non-anchor; with any other value it must
        // be at least one of non-IDR or anchor.
        if ((nalRefIdc == 0 && mvc.non_idr_flag == 0) || (mvc.anchor_pic_flag != 0 && nalRefIdc == 0) ||
            (mvc.anchor_pic_flag == 0 && mvc.non_idr_flag == 0)) {
            reader->errorCode = H264_ERR_MVC_HEADER;
        }
        // A header that failed does not count as a prefix, although its fields are already stored;
        // the next slice then replaces them with the inferred values.
        if (reader->errorCode == 0 && CceReader_ErrCheck(reader, __func__, __LINE__) &&
            CceReader_ResEmptyCheck(reader, __func__, __LINE__)) {
            mvc.prefixSeen = 1;
        }
        return;
    }
    // Set even after a prefix unit, from the slice's own NAL type and reference idc; the condition
    // groups as (type is a plain slice, or nalRefIdc is 0).
    mvc.non_idr_flag = nalUnitType == H264_NAL_SLICE || nalRefIdc == 0 ? 1 : 0;
    if (mvc.prefixSeen == 0) {
        mvc.priority_id = 0;
        mvc.view_id = 0;
        mvc.temporal_id = 0;
        // An inferred IDR picture is also an anchor picture. Setting prefixSeen afterwards makes
        // later slices keep these values until it is cleared.
        mvc.anchor_pic_flag = mvc.non_idr_flag == 0 && nalRefIdc != 0 ? 1 : 0;
        mvc.inter_view_flag = 1;
        mvc.prefixSeen = 1;
    }
    (void)CceReader_ResEmptyCheck(reader, __func__, __LINE__);
}
