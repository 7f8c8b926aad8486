/*
 * Reads the headers of an MPEG-2 video stream bit by bit and records each syntax element under its
 * name. WalkMpeg2 gives WalkUnits a callback that reads the start code value and picks the reader
 * for that kind of unit. The readers share one piece of state, the vertical size, which sequence
 * headers and sequence extensions set and slice headers need. Units therefore have to be walked in
 * stream order.
 */
#include "mpeg2_header_walker.h"

#include "element_reader.h"

#include <string>

namespace codecstreams {

namespace {

using Reader = ElementReader;

// Reads the 64 one-byte entries in the order the stream carries them; the index in the recorded
// name is that coded position, not a row and column.
void Matrix(Reader& r, const char* name) {
    for (uint32_t i = 0; i < 64; ++i) {
        r.U(std::string(name) + "[" + std::to_string(i) + "]", 8);
    }
}

struct Sequence {
    uint32_t verticalSize = 0;
};

void SequenceHeader(Reader& r, Sequence& sequence) {
    r.U("horizontal_size_value", 12);
    // Plain assignment drops the high bits left by an earlier sequence, so a sequence extension
    // has to come after its header to add its own.
    sequence.verticalSize = r.U("vertical_size_value", 12);
    r.U("aspect_ratio_information", 4);
    r.U("frame_rate_code", 4);
    r.U("bit_rate_value", 18);
    r.U("marker_bit", 1);
    r.U("vbv_buffer_size_value", 10);
    r.U("constrained_parameters_flag", 1);
    if (r.U("load_intra_quantiser_matrix", 1) != 0) {
        Matrix(r, "intra_quantiser_matrix");
    }
    if (r.U("load_non_intra_quantiser_matrix", 1) != 0) {
        Matrix(r, "non_intra_quantiser_matrix");
    }
}

// False for an extension the walker does not read.
bool Extension(Reader& r, Sequence& sequence) {
    switch (r.U("extension_start_code_identifier", 4)) {
    case 1:
        r.U("profile_and_level_indication", 8);
        r.U("progressive_sequence", 1);
        r.U("chroma_format", 2);
        r.U("horizontal_size_extension", 2);
        // The extension carries bits 12 and 13 of the height. For 4320 lines the header holds 224
        // and the extension 1, giving 224 | (1 << 12) = 4320.
        sequence.verticalSize |= r.U("vertical_size_extension", 2) << 12;
        r.U("bit_rate_extension", 12);
        r.U("marker_bit", 1);
        r.U("vbv_buffer_size_extension", 8);
        r.U("low_delay", 1);
        r.U("frame_rate_extension_n", 2);
        r.U("frame_rate_extension_d", 5);
        return true;
    case 2:
        r.U("video_format", 3);
        if (r.U("colour_description", 1) != 0) {
            r.U("colour_primaries", 8);
            r.U("transfer_characteristics", 8);
            r.U("matrix_coefficients", 8);
        }
        r.U("display_horizontal_size", 14);
        r.U("marker_bit", 1);
        r.U("display_vertical_size", 14);
        return true;
    case 3:
        for (const char* matrix : {"intra_quantiser_matrix", "non_intra_quantiser_matrix",
                                   "chroma_intra_quantiser_matrix", "chroma_non_intra_quantiser_matrix"}) {
            if (r.U(std::string("load_") + matrix, 1) != 0) {
                Matrix(r, matrix);
            }
        }
        return true;
    case 8:
        r.U("f_code[0][0]", 4);
        r.U("f_code[0][1]", 4);
        r.U("f_code[1][0]", 4);
        r.U("f_code[1][1]", 4);
        r.U("intra_dc_precision", 2);
        r.U("picture_structure", 2);
        for (const char* flag : {"top_field_first", "frame_pred_frame_dct", "concealment_motion_vectors",
                                 "q_scale_type", "intra_vlc_format", "alternate_scan", "repeat_first_field",
                                 "chroma_420_type", "progressive_frame"}) {
            r.U(flag, 1);
        }
        // The flag brings 20 more bits; the widths below must add up to that for later positions
        // to match.
        if (r.U("composite_display_flag", 1) != 0) {
            r.U("v_axis", 1);
            r.U("field_sequence", 3);
            r.U("sub_carrier", 1);
            r.U("burst_amplitude", 7);
            r.U("sub_carrier_phase", 8);
        }
        return true;
    // The identifier has been consumed by now, but nothing after it is read.
    default:
        return false;
    }
}

void PictureHeader(Reader& r) {
    r.U("temporal_reference", 10);
    const uint32_t type = r.U("picture_coding_type", 3);
    r.U("vbv_delay", 16);
    if (type == 2 || type == 3) {
        r.U("full_pel_forward_vector", 1);
        r.U("forward_f_code", 3);
    }
    if (type == 3) {
        r.U("full_pel_backward_vector", 1);
        r.U("backward_f_code", 3);
    }
    // Each set bit announces one more byte. The clear bit that ends the loop is itself part of the
    // header and is consumed too.
    while (r.U("extra_bit_picture", 1) != 0) {
        r.U("extra_information_picture", 8);
    }
}

void SliceHeader(Reader& r, const Sequence& sequence) {
    // Above 2800 lines the rows outnumber the slice start codes 0x01 to 0xAF: 175 rows of 16 lines
    // make exactly 2800. The three extra bits come before the quantiser scale, so a wrong height
    // would shift every later element.
    if (sequence.verticalSize > 2800) {
        r.U("slice_vertical_position_extension", 3);
    }
    r.U("quantiser_scale_code", 5);
    // A set bit here is intra_slice_flag and starts the intra-slice fields; a clear one is the
    // extra_bit_slice that ends the header.
    EngineDriver& d = r.driver();
    // The name depends on the bit's value, so the bit is read directly and recorded afterwards;
    // its position has to be taken before the read moves on.
    const uint32_t position = d.position();
    const uint32_t flag = d.u(1);
    r.Record(flag != 0 ? "intra_slice_flag" : "extra_bit_slice", flag, position);
    if (flag != 0) {
        r.U("intra_slice", 1);
        r.U("reserved_bits", 7);
        while (r.U("extra_bit_slice", 1) != 0) {
            r.U("extra_information_slice", 8);
        }
    }
}

const char* StartCodeName(uint32_t code) {
    switch (code) {
    case 0x00:
        return "picture_start_code";
    case 0xB3:
        return "sequence_header_code";
    case 0xB5:
        return "extension_start_code";
    case 0xB8:
        return "group_start_code";
    case 0xB7:
        return "sequence_end_code";
    case 0xB2:
        return "user_data_start_code";
    default:
        // 0x00 was handled above, so this range is 0x01 to 0xAF, where the code itself gives the
        // slice's row.
        return code <= 0xAF ? "slice_vertical_position" : "start_code";
    }
}

} // namespace

std::vector<WalkedUnit> WalkMpeg2(EngineDriver& driver) {
    // Lives outside the callback and is captured by reference, so that the height outlasts the
    // unit that set it.
    Sequence sequence;
    return WalkUnits(driver, 0x800, [&](Reader& r, WalkedUnit& unit) {
        const uint32_t code = r.driver().u(8);
        r.Record(StartCodeName(code), code, 0);
        unit.nalType = code;
        unit.parsed = true;
        if (code == 0xB3) {
            SequenceHeader(r, sequence);
        } else if (code == 0xB5) {
            unit.parsed = Extension(r, sequence);
        } else if (code == 0xB8) {
            r.U("time_code", 25);
            r.U("closed_gop", 1);
            r.U("broken_link", 1);
        } else if (code == 0x00) {
            PictureHeader(r);
        } else if (code >= 0x01 && code <= 0xAF) {
            SliceHeader(r, sequence);
        } else if (code != 0xB7) {
            // User data and other codes keep only their start code element. The sequence end code
            // has no fields, so it stays marked as parsed.
            unit.parsed = false;
        }
    });
}

} // namespace codecstreams
