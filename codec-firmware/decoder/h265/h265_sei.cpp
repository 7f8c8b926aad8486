// H.265 SEI payloads through the header engine.
#include "h265_sei.h"

#include <cstring>

#include "cce_reader.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "hal_memory.h"
#include "memheap.h"
#include "quarn_debuglog.h"
#include "vbuffer.h"

namespace {

constexpr uint32_t kUserDataRegistered = 4;
constexpr uint32_t kUserDataUnregistered = 5;
constexpr uint32_t kFramePacking = 45;
constexpr uint32_t kMasteringDisplay = 137;
constexpr uint32_t kColourRemap = 142;
constexpr uint32_t kContentLightLevel = 144;
constexpr uint32_t kAlternativeTransfer = 147;

// A record of the session, allocated (zero-filled) the first time its payload comes.
template <typename T> T* Record(H265Decoder* decoder, T*& record) {
    // The pointer is taken by reference, so a new record lands in the decoder's SEI state. Later
    // payloads overwrite it in place, and a field they do not carry keeps its earlier value.
    if (record == nullptr) {
        record = static_cast<T*>(QuarnHeap_Malloc(sizeof(T)));
        if (record == nullptr) {
            // The error code is set here, so callers need only return on null.
            decoder->reader.errorCode = H265_ERR_NO_MEMORY;
            return nullptr;
        }
        std::memset(record, 0, sizeof(T));
    }
    return record;
}

void MasteringDisplay(H265Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H265MasteringDisplay* m = Record(decoder, decoder->sei.masteringDisplay);
    if (m == nullptr) {
        return;
    }
    // Set after the null check, so a failed allocation never flags a record that does not exist.
    decoder->sei.mask |= H265_SEI_MASTERING_DISPLAY;
    for (uint32_t c = 0; c < 3; ++c) {
        m->display_primaries_x[c] = CceReader_U(reader, 16);
        m->display_primaries_y[c] = CceReader_U(reader, 16);
    }
    m->white_point_x = CceReader_U(reader, 16);
    m->white_point_y = CceReader_U(reader, 16);
    m->max_display_mastering_luminance = CceReader_U(reader, 32);
    m->min_display_mastering_luminance = CceReader_U(reader, 32);
}

void FramePacking(H265Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H265FramePacking* f = Record(decoder, decoder->sei.framePacking);
    if (f == nullptr) {
        return;
    }
    decoder->sei.mask |= H265_SEI_FRAME_PACKING;
    f->id = CceReader_Ue(reader);
    f->cancel = CceReader_U(reader, 1);
    // A cancelling message carries no arrangement fields. They keep their old values, and parsing
    // goes on with the upsampled aspect ratio flag, which follows in both cases.
    if (f->cancel == 0) {
        f->type = CceReader_U(reader, 7);
        f->quincunx_sampling_flag = CceReader_U(reader, 1);
        f->content_interpretation_type = CceReader_U(reader, 6);
        f->spatial_flipping_flag = CceReader_U(reader, 1);
        f->frame0_flipped_flag = CceReader_U(reader, 1);
        f->field_views_flag = CceReader_U(reader, 1);
        f->current_frame_is_frame0_flag = CceReader_U(reader, 1);
        f->frame0_self_contained_flag = CceReader_U(reader, 1);
        f->frame1_self_contained_flag = CceReader_U(reader, 1);
        // Grid positions are coded only without quincunx sampling and for types other than 5
        // (temporal interleaving). Reading them in the other cases would shift every later field
        // by 16 bits.
        if (f->quincunx_sampling_flag == 0 && f->type != 5) {
            for (uint32_t& position : f->grid) {
                position = CceReader_U(reader, 4);
            }
        }
        f->reserved_byte = CceReader_U(reader, 8);
        f->persistence_flag = CceReader_U(reader, 1);
    }
    f->upsampled_aspect_ratio_flag = CceReader_U(reader, 1);
}

// One LUT of colour_remap_info: false when it has more points than the record holds.
bool RemapLut(CceReader* reader, uint32_t codedDepth, uint32_t targetDepth, uint32_t* count, uint32_t* coded,
              uint32_t* target) {
    const uint32_t numValMinus1 = CceReader_U(reader, 8);
    // The count is at most 256 here, so the addition cannot wrap. The check comes before any store
    // because the coded and target arrays hold H265_REMAP_LUT_POINTS entries each.
    if (numValMinus1 + 1 > H265_REMAP_LUT_POINTS) {
        return false;
    }
    // LUT values are coded in whole bytes, so the depth is rounded up: 8 bits stay 8, while 10
    // bits give (10 + 7) / 8 * 8 = 16.
    const uint32_t codedBits = (codedDepth + 7) / 8 * 8;
    const uint32_t targetBits = (targetDepth + 7) / 8 * 8;
    if (numValMinus1 == 0) {
        // No LUT: the identity between the two ends.
        *count = 2;
        coded[0] = target[0] = 0;
        // For an input depth of 8 and an output depth of 10 the two points are 0 to 0 and 255 to
        // 1023.
        coded[1] = (1u << codedDepth) - 1;
        target[1] = (1u << targetDepth) - 1;
        return true;
    }
    *count = numValMinus1 + 1;
    for (uint32_t i = 0; i <= numValMinus1; ++i) {
        coded[i] = CceReader_U(reader, codedBits);
        target[i] = CceReader_U(reader, targetBits);
    }
    return true;
}

// Reads in bitstream order: the signal description, three LUTs before the matrix, the matrix, then
// three LUTs after it. A bad depth or an oversized LUT ends the parse with H265_ERR_LIMIT and
// leaves the rest of the record as it was.
void ColourRemap(H265Decoder* decoder) {
    CceReader* reader = &decoder->reader;
    H265ColourRemap* r = Record(decoder, decoder->sei.colourRemap);
    if (r == nullptr) {
        return;
    }
    decoder->sei.mask |= H265_SEI_COLOUR_REMAP;
    r->colour_remap_id = CceReader_Ue(reader);
    r->cancel = CceReader_U(reader, 1);
    // The mask bit is already set, so a cancel still shows as a received message. Everything past
    // the id and the cancel flag is left over from before.
    if (r->cancel != 0) {
        return;
    }
    r->persistence_flag = CceReader_U(reader, 1);
    r->video_signal_info_present_flag = CceReader_U(reader, 1);
    if (r->video_signal_info_present_flag != 0) {
        r->full_range_flag = CceReader_U(reader, 1);
        r->primaries = CceReader_U(reader, 8);
        r->transfer_function = CceReader_U(reader, 8);
        r->matrix_coefficients = CceReader_U(reader, 8);
    }
    r->input_bit_depth = CceReader_U(reader, 8);
    r->output_bit_depth = CceReader_U(reader, 8);
    // Depths of 8 to 16 keep the LUT value widths at 8 or 16 bits and the shifts in RemapLut
    // within range, so this must come before the first LUT.
    if (r->input_bit_depth < 8 || r->input_bit_depth > 16 || r->output_bit_depth < 8 ||
        r->output_bit_depth > 16) {
        reader->errorCode = H265_ERR_LIMIT;
        return;
    }
    for (uint32_t c = 0; c < 3; ++c) {
        if (!RemapLut(reader, r->input_bit_depth, r->output_bit_depth, &r->pre_lut_num_val[c],
                      r->pre_lut_coded_value[c], r->pre_lut_target_value[c])) {
            reader->errorCode = H265_ERR_LIMIT;
            return;
        }
    }
    r->matrix_present_flag = CceReader_U(reader, 1);
    if (r->matrix_present_flag != 0) {
        r->log2_matrix_denom = CceReader_U(reader, 4);
        for (auto& row : r->coeffs) {
            for (int32_t& coefficient : row) {
                coefficient = CceReader_Se(reader);
            }
        }
    } else {
        // Without a coded matrix the record gets the identity in fixed point: 1 << 10 is 1024, and
        // 1024 / 2^10 is 1.0 on the diagonal.
        r->log2_matrix_denom = 10;
        for (uint32_t i = 0; i < 3; ++i) {
            for (uint32_t j = 0; j < 3; ++j) {
                r->coeffs[i][j] = i == j ? 1 << 10 : 0;
            }
        }
    }
    // The matrix result is already at the output depth, so both sides of these LUTs use it.
    for (uint32_t c = 0; c < 3; ++c) {
        if (!RemapLut(reader, r->output_bit_depth, r->output_bit_depth, &r->post_lut_num_val[c],
                      r->post_lut_coded_value[c], r->post_lut_target_value[c])) {
            reader->errorCode = H265_ERR_LIMIT;
            return;
        }
    }
}

// What the message callback needs beyond the walker's own arguments. It lives on the stack of
// h265VspParseSei, so it must not be kept after the walk.
struct SeiContext {
    H265Decoder* decoder;
    uint32_t nalUnitType;
};

// Copies the payload into a buffer of the user-data pool. A second payload in one access unit replaces the
// first, whose buffer goes back first: the pool would otherwise lose one buffer per such access unit.
void UserDataUnregistered(H265Decoder* decoder, uint32_t payloadSize) {
    H265SeiState& sei = decoder->sei;
    h265DecReleaseUserData(decoder);
    VbufHandle* handle = nullptr;
    uint32_t data = 0;
    VBUF_New(decoder->userDataPool, &handle, &data);
    // Success is judged by the handle. Running out of buffers drops the message without an error
    // code, so decoding goes on; the earlier payload is already gone by then.
    if (handle == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI user data dropped: no free user-data buffer\n");
        return;
    }
    auto* bytes = hal_fw_ptr_as<uint8_t>(data);
    // The size is not checked here: the caller admits 16 to 256 bytes and has made sure the pool
    // exists. A reader error stops the copy.
    for (uint32_t i = 0; i < payloadSize && decoder->reader.errorCode == 0; ++i) {
        bytes[i] = static_cast<uint8_t>(CceReader_U(&decoder->reader, 8));
    }
    sei.userData = handle;
    sei.userDataBytes = payloadSize;
    sei.mask |= H265_SEI_USER_DATA_UNREGISTERED;
}

// Records where the payload lies for the picture's output extradata. The first payload of an access unit
// starts the buffer afresh: what it still holds belongs to no picture (an access unit that made none).
void RecordUserDataRegistered(H265Decoder* decoder, uint32_t payloadSize) {
    VDecSeiBuffer& buffer = decoder->seiBuffers[decoder->seiExtradataIndex];
    if ((decoder->sei.mask & H265_SEI_USER_DATA_REGISTERED) == 0) {
        buffer.count = 0;
    }
    // The mask bit follows a nonzero result. Until one comes, the next registered payload of the
    // access unit zeroes the count again.
    if (vDec_RecordSeiPayload(&buffer, &decoder->reader, decoder->seiPosition, decoder->bufferStart,
                              decoder->bufferSize, kUserDataRegistered, payloadSize) != 0) {
        decoder->sei.mask |= H265_SEI_USER_DATA_REGISTERED;
    }
}

} // namespace

// Clears the handle, the size and the mask bit together, so they cannot disagree and a second call
// finds nothing to release.
void h265DecReleaseUserData(H265Decoder* decoder) {
    H265SeiState& sei = decoder->sei;
    if (sei.userData != nullptr) {
        (void)VBUF_Release(sei.userData);
    }
    sei.userData = nullptr;
    sei.userDataBytes = 0;
    sei.mask &= ~H265_SEI_USER_DATA_UNREGISTERED;
}

void h265VspParseSeiPayload(H265Decoder* decoder, uint32_t nalUnitType, uint32_t payloadType,
                            uint32_t payloadSize) {
    CceReader* reader = &decoder->reader;
    // Suffix SEI messages are dropped here, before their payload type is looked at.
    if (nalUnitType != H265_NAL_PREFIX_SEI) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI payload type %d not supported. nal_unit_type= %d\n",
                         static_cast<int>(payloadType), static_cast<int>(nalUnitType));
        return;
    }
    switch (payloadType) {
    case kMasteringDisplay:
        MasteringDisplay(decoder);
        break;
    case kUserDataRegistered:
        if (decoder->seiT35Enabled != 0) {
            RecordUserDataRegistered(decoder, payloadSize);
        }
        break;
    case kUserDataUnregistered:
        // The lower bound is the length of the UUID that opens this payload. A message outside the
        // range is ignored, and user data already held stays, because the release happens inside
        // the call.
        if (decoder->userDataPool != nullptr && payloadSize >= H265_USER_DATA_MIN &&
            payloadSize <= H265_USER_DATA_MAX) {
            UserDataUnregistered(decoder, payloadSize);
        }
        break;
    case kFramePacking:
        FramePacking(decoder);
        break;
    case kColourRemap:
        ColourRemap(decoder);
        break;
    case kContentLightLevel:
        // These two values sit directly in the SEI state, so this case needs no allocation.
        decoder->sei.mask |= H265_SEI_CONTENT_LIGHT_LEVEL;
        decoder->sei.max_content_light_level = CceReader_U(reader, 16);
        decoder->sei.max_pic_average_light_level = CceReader_U(reader, 16);
        break;
    case kAlternativeTransfer:
        decoder->sei.mask |= H265_SEI_ALTERNATIVE_TRANSFER;
        decoder->sei.preferred_transfer_characteristics = CceReader_U(reader, 8);
        QuarnDiag_Printf(QUARN_DBG_LOW, "SEI: preferred_transfer_characteristics %d\n",
                         static_cast<int>(decoder->sei.preferred_transfer_characteristics));
        break;
    default:
        QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI payload type %d not supported. nal_unit_type= %d \n",
                         static_cast<int>(payloadType), static_cast<int>(nalUnitType));
        break;
    }
}

void h265VspParseSei(H265Decoder* decoder, uint32_t nalUnitType, uint32_t nalBytes) {
    SeiContext context{decoder, nalUnitType};
    // The lambda captures nothing; its state travels through the void pointer.
    CceReader_WalkSeiMessages(
        &decoder->reader, nalBytes,
        [](void* c, uint32_t payloadType, uint32_t payloadSize) {
            auto* sei = static_cast<SeiContext*>(c);
            h265VspParseSeiPayload(sei->decoder, sei->nalUnitType, payloadType, payloadSize);
        },
        &context);
}

void h265DecFreeSei(H265Decoder* decoder) {
    // The user-data buffer goes back first, since the reset at the end would lose its handle.
    h265DecReleaseUserData(decoder);
    H265SeiState& sei = decoder->sei;
    for (void* record : {static_cast<void*>(sei.framePacking), static_cast<void*>(sei.masteringDisplay),
                         static_cast<void*>(sei.colourRemap)}) {
        if (record != nullptr) {
            QuarnHeap_Free(record);
        }
    }
    // Nulls the record pointers as well, so a repeated call frees nothing twice and Record would
    // allocate afresh.
    sei = H265SeiState{};
}
