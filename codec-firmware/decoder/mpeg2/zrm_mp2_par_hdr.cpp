// MPEG-1/MPEG-2 header parsing (ISO/IEC 13818-2, with the MPEG-1 subset of ISO/IEC 11172-2) through the
// header engine's reader: one start code per call, from the picture's current position.
#include <cstring>
#include <initializer_list>

#include "hal_memory.h"
#include "mp2_decoder.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_sys.h"
#include "vdec_messages.h"

namespace {

// PictureStart stops on each nonzero result but looks only for 1, a failed read; with 13 the
// parser has already recorded how the input ended.
constexpr uint32_t kContinue = 0;
constexpr uint32_t kReadFailed = 1;
constexpr uint32_t kNoMoreData = 13;
// A flag in the search result, not a return code of the parser: bit 31 set means that no start
// code was found.
constexpr uint32_t kNoStartCode = 0x80000000u;

// Maps the position in the bitstream to the raster position: the third value, index 2, goes to
// entry 8, the first of the second row.
constexpr uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                 12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
// quantiser_scale of a quantiser_scale_code for q_scale_type 1 (table 7-6 of ISO/IEC 13818-2).
constexpr uint8_t kNonLinearScale[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
                                         24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

uint32_t Reg(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

// A reader failure: the engine's error bit 28, cleared by the read.
struct Bits {
    CceReader* reader;
    // Stays set once a read has failed. Header functions can therefore read all their fields,
    // check once at the end, and must not trust the values before that check.
    bool failed = false;

    uint32_t operator()(uint32_t n) {
        // The status is read after the value, so the error seen belongs to this read or an earlier
        // one not yet cleared.
        const uint32_t value = CceReader_U(reader, n);
        const uint32_t status = hal_reg_read(Reg(reader->core, CCE_REG_STATUS));
        if ((status & CCE_STATUS_PAST_END) != 0) {
            // Left set, the bit would make later reads look failed too.
            hal_reg_write(Reg(reader->core, CCE_REG_STATUS_CLEAR), CCE_STATUS_PAST_END);
            failed = true;
        }
        return value;
    }
};

// 64 matrix values in zigzag order into raster order: 0 repeats the entry before it; as the first value
// it is skipped (intra) or stands for 16 (non-intra).
void ReadMatrix(Bits& u, uint8_t* matrix, bool intra) {
    // Also the value a second zero repeats when the first was zero.
    uint8_t previous = 16;
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t value = u(8);
        if (value == 0) {
            // The values 20, 0, 0, 24 become 20, 20, 20, 24. An intra matrix starting 0, 0 gets 16
            // as its second entry, and its first is replaced below.
            value = i == 0 && !intra ? 16u : previous;
        }
        previous = static_cast<uint8_t>(value);
        matrix[kZigzag[i]] = static_cast<uint8_t>(value);
    }
    // The first intra entry is fixed at 8, whatever was coded. When the picture is programmed, the
    // copy for the pixel engine gets the multiplier for the picture's DC precision there instead.
    if (intra) {
        matrix[0] = 8;
    }
}

// Serves both width and height, with the limits 16 and 1920. A size outside them is replaced by
// the nearer limit and noted as error 2, so parsing goes on with a usable size; a size within them
// leaves an earlier error in place.
uint32_t Clamp(uint32_t size, uint32_t* error) {
    if (size < 16 || size > 1920) {
        *error = 2;
        return size < 16 ? 16u : 1920u;
    }
    return size;
}

// Reads the header as MPEG-1 would have it; a sequence extension after it changes the result to
// MPEG-2. Errors in size or aspect code are recorded without stopping, and a nonzero result is
// returned for a failed read alone.
uint32_t SequenceHeader(Mpeg2Decoder* d, Bits& u) {
    Mpeg2SeqState& s = d->seq;
    s.frameWidth = Clamp(u(12), &s.seqError);
    s.frameHeight = Clamp(u(12), &s.seqError);
    s.aspectCode = u(4);
    if (s.aspectCode == 0 || s.aspectCode > 14) {
        s.seqError = 7;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error: aspect ratio 0x%x out of range", __func__, __LINE__,
                         static_cast<unsigned>(s.aspectCode));
    }
    (void)u(4);  // frame_rate_code
    (void)u(18); // bit_rate_value
    (void)u(12); // marker, vbv_buffer_size_value, constrained_parameters_flag
    // MPEG-1 has no interlaced coding; the sequence extension replaces this with its coded bit.
    s.progressiveSequence = 1;
    // The flag is taken from the stream even when it is 0, so a new sequence without matrices goes
    // back to the defaults instead of keeping those of the sequence before it.
    s.intraLoaded = u(1);
    if (s.intraLoaded != 0) {
        ReadMatrix(u, s.intraMatrix, true);
    }
    s.nonIntraLoaded = u(1);
    if (s.nonIntraLoaded != 0) {
        ReadMatrix(u, s.nonIntraMatrix, false);
    }
    return u.failed ? kReadFailed : kContinue;
}

// Must follow the sequence header, whose 12-bit sizes it extends and whose MPEG-1 setting it
// revokes. Unsupported values get a fallback and an error on the input, and the remaining fields
// are still read.
uint32_t SequenceExtension(Mpeg2Decoder* d, Mpeg2Picture* p, Bits& u) {
    Mpeg2SeqState& s = d->seq;
    s.mpeg1 = 0;
    QuarnDiag_Printf(QUARN_DBG_LOW, "Force mpeg2 to interlace");
    // One escape bit, three profile bits and four level bits. 0x48 gives profile code 4 and level
    // code 8, stored as profile 2 and level 2. The mask drops the escape bit.
    const uint32_t profileLevel = u(8);
    const uint32_t profile = (profileLevel >> 4) & 7u;
    const uint32_t level = profileLevel & 0xFu;
    if (profile == 5 || profile == 4) {
        s.profile = profile == 5 ? 1 : 2;
    } else {
        s.profile = 2;
        s.seqError = 5;
        p->inputError = HFI_ERR_SESSION_UNSUPPORTED_STREAM;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Profile %d\n", __func__, __LINE__,
                         static_cast<int>(profile));
    }
    // Codes 10, 8, 6 and 4 are Low, Main, High 1440 and High in the standard; High 1440 and
    // unknown codes are treated as High.
    switch (level) {
    case 10:
        s.level = 1;
        break;
    case 8:
        s.level = 2;
        break;
    case 4:
        s.level = 4;
        break;
    case 6:
        s.level = 4;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in level of 6 and reset it to high level\n",
                         __func__, __LINE__);
        break;
    default:
        s.level = 4;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Level %d, default to HL\n", __func__, __LINE__,
                         static_cast<int>(level));
        break;
    }
    s.progressiveSequence = u(1);
    const uint32_t chroma = u(2);
    // 1 is 4:2:0, the one chroma format accepted here.
    if (chroma != 1) {
        s.seqError = 6;
        p->inputError = HFI_ERR_SESSION_UNSUPPORTED_STREAM;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported Chroma format %d\n", __func__, __LINE__,
                         static_cast<int>(chroma));
    }
    const uint32_t horizontal = u(2);
    const uint32_t vertical = u(2);
    // The two extension bits go above the 12 bits of the sequence header. A nonzero extension
    // exceeds the limit at once: 1 with a width of 720 gives 4816, which is clamped to 1920 with
    // error 2.
    s.frameWidth = Clamp((horizontal << 12) | (s.frameWidth & 0xFFFu), &s.seqError);
    s.frameHeight = Clamp((vertical << 12) | (s.frameHeight & 0xFFFu), &s.seqError);
    (void)u(29);
    return u.failed ? kReadFailed : kContinue;
}

// True for a value on the list or above the limit; the display extension uses it to pick out
// reserved and unspecified colour codes.
bool Refused(uint32_t value, std::initializer_list<uint32_t> refused, uint32_t above) {
    for (uint32_t r : refused) {
        if (value == r) {
            return true;
        }
    }
    return value > above;
}

// Starts from the defaults, so colour values stay at 1 when the stream has no colour description.
// A value out of range sets error 8, which the caller logs without rejecting the input, unlike
// errors in the sequence header or extension.
uint32_t SequenceDisplay(Mpeg2Decoder* d, Bits& u) {
    Mpeg2SeqState& s = d->seq;
    mpeg2Dec_ResetDisplayValues(&s);
    // Has to come after the reset, which clears it.
    s.displayExtension = 1;
    s.videoFormat = u(3);
    // Codes 6 and 7 are reserved; they are replaced by 5, unspecified.
    if (s.videoFormat > 5) {
        s.seqError = 8;
        s.videoFormat = 5;
    }
    s.colourDescription = u(1);
    if (s.colourDescription != 0) {
        s.colourPrimaries = u(8);
        // A refused code is still stored as read; the error is the sole sign that it was refused.
        // The same holds for the two codes below.
        if (Refused(s.colourPrimaries, {0, 2, 3}, 8)) {
            s.seqError = 8;
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported  ColorPrimaries %u\n", __func__, __LINE__,
                             static_cast<unsigned>(s.colourPrimaries));
        }
        s.transfer = u(8);
        if (Refused(s.transfer, {0, 2, 3}, 10)) {
            s.seqError = 8;
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported TransferChar %u\n", __func__, __LINE__,
                             static_cast<unsigned>(s.transfer));
        }
        s.matrixCoefficients = u(8);
        if (Refused(s.matrixCoefficients, {0, 2, 3}, 7)) {
            s.seqError = 8;
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported MatrixCoeffs %u\n", __func__, __LINE__,
                             static_cast<unsigned>(s.matrixCoefficients));
        }
    }
    s.displayWidth = u(14);
    (void)u(1);
    s.displayHeight = u(14);
    return u.failed ? kReadFailed : kContinue;
}

// Reads the picture type and motion codes and sets the rest to what holds without a picture coding
// extension. That extension, if present, comes later and overwrites these defaults, so the order
// of the two matters.
uint32_t PictureHeader(Mpeg2Decoder* d, Mpeg2Picture* p, Bits& u) {
    (void)u(10); // temporal_reference
    const uint32_t type = u(3);
    // Codes 1, 2, 3 (I, P, B) are stored as 0, 1, 2. Another code, such as 4 for a D picture, is
    // treated as B with error 9.
    if (type >= 1 && type <= 3) {
        p->codingType = static_cast<uint8_t>(type - 1);
    } else {
        p->codingType = kMp2B;
        p->pictureError = 9;
    }
    (void)u(16); // vbv_delay
    // P and B pictures carry a forward code, B pictures a backward one as well. The header has one
    // code per direction, so it is stored for both the horizontal and the vertical component.
    if (p->codingType != kMp2I) {
        p->fullPelForward = static_cast<uint8_t>(u(1));
        const uint8_t code = static_cast<uint8_t>(u(3));
        p->fCode[0][0] = p->fCode[0][1] = code;
    }
    if (p->codingType == kMp2B) {
        p->fullPelBackward = static_cast<uint8_t>(u(1));
        const uint8_t code = static_cast<uint8_t>(u(3));
        p->fCode[1][0] = p->fCode[1][1] = code;
    }
    p->intraDcPrecision = 0;
    p->structure = kMp2Frame;
    p->framePredFrameDct = 1;
    // 0 for MPEG-1 and 3 for an MPEG-2 frame; for a field picture PictureCoding puts 1 or 2 here.
    p->fieldKind = d->seq.mpeg1 != 0 ? 0 : 3;
    // Standard 3 is set by a sequence header and replaced by 4 when its extension follows, so this
    // applies to MPEG-1.
    if (d->base->hwStandard == 3) {
        p->progressiveFrame = 1;
    }
    p->closedGroup = d->seq.closedGop;
    // The toggle still describes the previous picture here, because this picture's coding
    // extension hasn't been read yet: nonzero means that a first field is waiting for its second.
    const bool secondField = d->firstFieldToggle != 0;
    if (p->codingType != kMp2B && !secondField) {
        d->closedGroupFlag = p->codingType == kMp2I && d->seq.closedGop != 0 ? 1 : 0;
    }
    if (p->codingType == kMp2B && d->closedGroupFlag != 0) {
        p->bWithoutForward = 1;
    }
    return u.failed ? kReadFailed : kContinue;
}

// Replaces the defaults of PictureHeader with the coded values and pairs field pictures. The
// pairing state lives in the decoder, as the two fields arrive as separate pictures.
uint32_t PictureCoding(Mpeg2Decoder* d, Mpeg2Picture* p, Bits& u) {
    for (uint32_t i = 0; i < 4; ++i) {
        uint32_t code = u(4);
        // The order is forward horizontal, forward vertical, backward horizontal, backward
        // vertical. The codes 1 to 9 are valid and 15 marks an unused direction; the others are
        // replaced by 1 with error 10.
        if (code == 0 || (code >= 10 && code <= 14)) {
            code = 1;
            p->pictureError = 10;
        }
        p->fCode[i / 2][i % 2] = static_cast<uint8_t>(code);
    }
    p->intraDcPrecision = static_cast<uint8_t>(u(2));
    const uint32_t structure = u(2);
    // 0 is reserved and treated as a frame with error 12; 1 is a top field, 2 a bottom field and 3
    // a frame.
    if (structure == 0) {
        p->structure = kMp2Frame;
        p->pictureError = 12;
    } else {
        p->structure = structure == 3 ? uint8_t{kMp2Frame} : static_cast<uint8_t>(structure);
    }
    // Ten flags in one read, the first coded one in bit 9. Bit 2, the 4:2:0 chroma type, isn't
    // used. Bit 0 announces 20 bits of composite display data, which are read past.
    const uint32_t flags = u(10);
    p->topFieldFirst = (flags >> 9) & 1u;
    p->framePredFrameDct = (flags >> 8) & 1u;
    p->concealmentMv = (flags >> 7) & 1u;
    p->qScaleType = (flags >> 6) & 1u;
    p->intraVlcFormat = (flags >> 5) & 1u;
    p->alternateScan = (flags >> 4) & 1u;
    p->repeatFirstField = (flags >> 3) & 1u;
    p->progressiveFrame = (flags >> 1) & 1u;
    if ((flags & 1u) != 0) {
        (void)u(20);
    }
    if (p->structure != kMp2Frame) {
        p->fieldKind = p->structure;
        // The first field leaves its type for the second, which takes it over and is marked as
        // second; flipping the toggle then completes the pair.
        if (d->firstFieldToggle == 0) {
            d->firstFieldIntra = p->codingType == kMp2I ? 1 : 0;
        } else {
            p->secondField = 1;
            p->firstFieldIntra = d->firstFieldIntra;
        }
        d->firstFieldToggle ^= 1u;
    } else {
        p->fieldKind = d->seq.mpeg1 != 0 ? 0 : 3;
        // A frame picture drops an unpaired first field, so that the next field picture counts as
        // a first one again.
        d->firstFieldToggle = 0;
    }
    return u.failed ? kReadFailed : kContinue;
}

// Unlike in the sequence header, a 0 bit here leaves the present matrix and its flag alone. The
// matrices are kept in the sequence state, so they apply to later pictures until replaced or until
// the next sequence header.
uint32_t QuantMatrix(Mpeg2Decoder* d, Bits& u) {
    Mpeg2SeqState& s = d->seq;
    if (u(1) != 0) {
        ReadMatrix(u, s.intraMatrix, true);
        s.intraLoaded = 1;
    }
    if (u(1) != 0) {
        ReadMatrix(u, s.nonIntraMatrix, false);
        s.nonIntraLoaded = 1;
    }
    return u.failed ? kReadFailed : kContinue;
}

// The number of offsets follows the display time of the picture, one per field or frame shown: an
// interlaced frame has 2, or 3 with a repeated field. It depends on flags that the picture coding
// extension sets. The last pair read is the one that stays.
uint32_t PictureDisplay(Mpeg2Decoder* d, Mpeg2Picture* p, Bits& u) {
    uint32_t offsets;
    if (d->seq.progressiveSequence != 0) {
        offsets = p->repeatFirstField == 0 ? 1 : p->topFieldFirst == 0 ? 2 : 3;
    } else if (p->structure != kMp2Frame) {
        offsets = 1;
    } else {
        offsets = p->repeatFirstField != 0 ? 3 : 2;
    }
    for (uint32_t i = 0; i < offsets; ++i) {
        p->frameCentre[0] = static_cast<int16_t>(u(16));
        (void)u(1);
        p->frameCentre[1] = static_cast<int16_t>(u(16));
        (void)u(1);
    }
    return u.failed ? kReadFailed : kContinue;
}

uint32_t Slice(Mpeg2Decoder* d, Mpeg2Picture* p, Bits& u, uint32_t startCode) {
    // Steps 3 and 4 mean that no slice of this picture has been seen yet. The position kept is
    // that of the slice's start code, counted from the start of the stream; the stream engine gets
    // it in bits.
    if (d->seq.parseStep == 3 || d->seq.parseStep == 4) {
        p->firstSliceByte = startCode;
        p->firstSliceBit = 8 * startCode;
    }
    if (d->seq.frameHeight > 2800) {
        (void)u(3);
    }
    // Mode 0 is data partitioning, where a 7-bit priority breakpoint comes before the quantiser
    // code.
    if (d->seq.scalable != 0 && d->seq.scalableMode == 0) {
        (void)u(7);
    }
    const uint32_t code = u(5);
    // Code 16 adds 24 with the non-linear scale and 32 with the linear one. The rest of the slice
    // isn't parsed here; the next start code search passes over it.
    p->qscaleSum += p->qScaleType != 0 ? kNonLinearScale[code & 31u] : 2 * code;
    ++p->sliceCount;
    // From now on a header that would start something new ends the picture.
    d->seq.parseStep = 5;
    return u.failed ? kReadFailed : kContinue;
}

// Whether a header start code is accepted in the parse step.
bool Accepted(uint32_t step, std::initializer_list<uint32_t> steps) {
    for (uint32_t s : steps) {
        if (s == step) {
            return true;
        }
    }
    return false;
}

} // namespace

// Run for each accepted sequence header and again at the start of a display extension, so that
// values of an earlier sequence don't carry over. 5 is the unspecified video format, and 1 stands
// for BT.709 in the three colour fields.
void mpeg2Dec_ResetDisplayValues(Mpeg2SeqState* seq) {
    seq->displayExtension = 0;
    seq->videoFormat = 5;
    seq->colourDescription = 0;
    seq->colourPrimaries = 1;
    seq->transfer = 1;
    seq->matrixCoefficients = 1;
    seq->displayWidth = 0;
    seq->displayHeight = 0;
}

void mpeg2Dec_SetSequenceDefaults(Mpeg2SeqState* seq) {
    *seq = Mpeg2SeqState{};
    // The size assumed until a sequence header has been parsed.
    seq->frameWidth = 1920;
    seq->frameHeight = 1088;
    seq->word60 = 60;
    seq->word80 = 80;
    seq->profile = 1;
    seq->level = 1;
    // A stream is taken as MPEG-1 until a sequence extension shows otherwise.
    seq->mpeg1 = 1;
    seq->aspectCode = 1;
    mpeg2Dec_ResetDisplayValues(seq);
}

// Lets the engine search from where the reader was loaded and returns the distance to the start
// code found. A timeout gives the same result as an unsuccessful search, so the parser ends the
// input in both cases.
uint32_t vDec_ScSearch(Mpeg2Decoder* decoder, uint32_t bytes, uint32_t slot) {
    CceReader* reader = &decoder->reader;
    // Ten ticks per byte plus 1000000, with a floor of 50000000 and a cap at 32 bits. The floor
    // holds up to 4900000 bytes; 10000000 bytes give 101000000. The 64-bit product keeps a large
    // length from wrapping.
    const uint64_t ticks = uint64_t{10} * bytes + 1000000;
    reader->watchdogTime =
        ticks > 50000000 ? static_cast<uint32_t>(ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : ticks) : 50000000;
    uint32_t result = 0;
    if (!CceReader_LongCommand(reader, CceReader_SearchCommand((slot + 1) << 8),
                               "%s(%d): vDec: WD Timeout expired during SC Search\n", __func__, __LINE__,
                               &result)) {
        return kNoStartCode;
    }
    return result;
}

// Handles one start code and moves parseStep on: 0 at the start, 1 after a sequence header, 2
// after its extension, 3 after a picture header, 4 after its coding extension, 5 within slices, 7
// after a sequence end code and 6 when the picture is complete. The reader must have been loaded
// at p->position, since distances are counted from there.
uint32_t ZrmMp2ParsePicElement(Mpeg2Decoder* d, Mpeg2Picture* p) {
    Mpeg2SeqState& s = d->seq;
    QuarnVideoDecoder* base = d->base;
    const uint32_t left = p->streamLength - p->position;
    const uint32_t found = vDec_ScSearch(d, left, base->taskSlot);
    // The value byte is three bytes after the start of the code and must lie within the stream:
    // with the code at 997 of 1000 bytes it would be at 1000, so the code counts as not found.
    if ((found & kNoStartCode) != 0 || uint64_t{p->position} + found + 3 >= p->streamLength) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Error: no start code found \n");
        p->inputConsumed = 1;
        // The four bytes of a sequence end code are left out of the count: 1000 bytes give 8000
        // bits, or 7968 after an end code.
        p->parsedBits = 8 * p->streamLength - (s.parseStep == 7 ? 32 : 0);
        // The end of the input completes a picture that has slices; in the other steps 0 tells
        // PictureStart that there is no picture.
        s.parseStep = s.parseStep == 5 || s.parseStep == 7 ? 6 : 0;
        p->position = p->streamLength;
        return kNoMoreData;
    }
    const uint32_t startCode = p->position + found;
    // After a sequence end code, whatever start code follows belongs to the next picture, so the
    // position stays on it.
    if (s.parseStep == 7) {
        s.parseStep = 6;
        p->position = startCode;
        return kContinue;
    }
    Bits u{&d->reader};
    // The search leaves the reader behind the prefix, so the first byte read is the start code's
    // value.
    const uint32_t value = u(8);
    if (u.failed) {
        return kReadFailed;
    }
    // A user data block ends where the next start code begins. With its own code at 100 its data
    // starts at 104, and a next code at 150 gives a size of 46.
    if (p->userDataOpen != 0) {
        Mpeg2UserData& entry = p->userData[p->userDataCount - 1];
        entry.size = startCode > entry.start ? startCode - entry.start : 0;
        p->userDataOpen = 0;
    }
    const uint32_t step = s.parseStep;
    const uint32_t errorBefore = s.seqError;
    uint32_t result = kContinue;
    // A header that the step does not accept ends the picture after its slices, else it is skipped.
    auto notAccepted = [&]() {
        // The position is left on the start code, so the header is parsed again as the first
        // element of the next picture.
        if (step == 5) {
            s.parseStep = 6;
            p->position = startCode;
            return true;
        }
        return false;
    };
    bool advance = true;
    if (value == 0x00) {
        // Within steps 3 and 4 a second picture header is passed over; in step 5 it marks the end
        // of the current picture.
        if (Accepted(step, {0, 1, 2})) {
            result = PictureHeader(d, p, u);
            s.parseStep = 3;
        } else {
            advance = !notAccepted();
        }
    } else if (value == 0xB2) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "User data found in bitstream\n");
        if (p->userDataCount < MP2_USER_DATA_ENTRIES) {
            // The data begins after the four bytes of the start code. The size is filled in when
            // the next start code is found.
            p->userData[p->userDataCount++] = Mpeg2UserData{startCode + 4, 0, VDEC_PORT_OUTPUT};
            p->userDataOpen = 1;
        } else {
            // The record has room for a fixed number of entries; later blocks are dropped.
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Mpeg2Dec: user data entry dropped", __func__,
                             __LINE__);
        }
    } else if (value == 0xB3) {
        if (Accepted(step, {0, 1, 2})) {
            result = SequenceHeader(d, u);
            mpeg2Dec_ResetDisplayValues(&s);
            // The MPEG-1 settings hold until a sequence extension changes the standard to 4 and
            // the field layout to 1.
            base->hwStandard = 3;
            base->fieldLayout = 0;
            s.mpeg1 = 1;
            s.seqHeaderSeen = 1;
            s.parseStep = 1;
            if (s.seqError != errorBefore) {
                p->inputError = HFI_ERR_SESSION_UNSUPPORTED_STREAM;
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in sequence header %x\n", __func__, __LINE__,
                                 static_cast<unsigned>(s.seqError));
            }
        } else {
            advance = !notAccepted();
        }
    } else if (value == 0xB5) {
        const uint32_t id = u(4);
        if (u.failed) {
            return kReadFailed;
        }
        // Accepted directly after a sequence header alone. Another step leaves it to the branch
        // for known ids below, which ends the picture after slices and otherwise skips the
        // extension.
        if (id == 1 && step == 1) {
            result = SequenceExtension(d, p, u);
            base->profile = s.profile;
            base->level = s.level;
            base->hwStandard = 4;
            base->fieldLayout = 1;
            s.parseStep = 2;
            if (s.seqError != errorBefore) {
                p->inputError = HFI_ERR_SESSION_UNSUPPORTED_STREAM;
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in sequence header ext %x\n", __func__,
                                 __LINE__, static_cast<unsigned>(s.seqError));
            }
        } else if (id == 2 && Accepted(step, {1, 2})) {
            result = SequenceDisplay(d, u);
            if (s.seqError != errorBefore) {
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in display header ext %x\n", __func__,
                                 __LINE__, static_cast<unsigned>(s.seqError));
            }
        } else if (id == 3 && Accepted(step, {2, 4})) {
            result = QuantMatrix(d, u);
        } else if (id == 5 && Accepted(step, {2, 4})) {
            // Kept for Slice, which has an extra field to read in data partitioning mode.
            s.scalable = 1;
            s.scalableMode = u(2);
            result = u.failed ? kReadFailed : kContinue;
        } else if (id == 7 && Accepted(step, {3, 4})) {
            result = PictureDisplay(d, p, u);
        } else if (id == 8 && step == 3) {
            // Step 4 keeps a second coding extension in the same picture from being applied, which
            // would flip the field toggle twice.
            result = PictureCoding(d, p, u);
            s.parseStep = 4;
        } else if (id == 1 || id == 2 || id == 3 || id == 5 || id == 7 || id == 8) {
            advance = !notAccepted();
        } else {
            QuarnDiag_Printf(QUARN_DBG_LOW, "Warning: extention header (ESC_ID = %02x) is not processed\n",
                             static_cast<unsigned>(id));
        }
    } else if (value == 0xB7) {
        // Ignored unless slices came before it. Step 7 makes the next call look for the start code
        // behind it, so that the picture ends there or at the end of the input.
        if (step == 5) {
            p->flags |= HFI_BUFFERFLAG_CARRIED;
            p->endOfSequence = 1;
            s.endOfSequence = 1;
            s.seqHeaderSeen = 0;
            s.parseStep = 7;
        }
    } else if (value == 0xB8) {
        if (Accepted(step, {0, 1, 2})) {
            (void)u(25);
            s.closedGop = u(1);
            (void)u(1);
            result = u.failed ? kReadFailed : kContinue;
        } else {
            advance = !notAccepted();
        }
    } else if (value >= 0x01 && value <= 0xAF) {
        // Slices before a picture header, in steps 0 to 2, are passed over without being read.
        if (Accepted(step, {3, 4, 5})) {
            result = Slice(d, p, u, startCode);
        }
    } else {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Mpeg2Dec: Unknown start code found..");
    }
    // The position isn't moved after a failed read; PictureStart decides by the step whether the
    // picture can still be used.
    if (result == kReadFailed) {
        return kReadFailed;
    }
    // The start code belongs to the next picture, so the bits read from it must not count as
    // consumed.
    if (!advance) {
        return kContinue;
    }
    // Partly read bytes count as whole ones: 93 bits are 12 bytes. The next search starts behind
    // them.
    const uint32_t consumed = (CceReader_BitPosition(&d->reader) + 7) / 8;
    p->position += consumed;
    if (p->position > p->streamLength) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "CCE Bytes parsed exceeded filled length, nBytesParsed = 0x%x",
                         static_cast<unsigned>(p->position));
        // Keeps the position within the stream, since the remaining length is an unsigned
        // difference that would wrap to a huge value.
        p->position = p->streamLength;
        p->inputConsumed = 1;
        return kNoMoreData;
    }
    return kContinue;
}
