// The H.264 NAL walk through the header engine.
#include "h264_nal_walk.h"

#include "cce_reader.h"
#include "h264_decoder.h"
#include "h264_errors.h"
#include "h264_parse_mode.h"
#include "h264_slice_parser.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

// Walks the NAL units of a circular input buffer, feeding each to its parser until a slice has to
// be decoded or the data runs out. h264DecProcessNAL loads the reader at readPosition, searches
// for a start code, reads the header byte and dispatches; Slice decides whether a slice starts a
// picture, continues one or is skipped. readPosition and remaining carry the walk across calls. A
// slice's length is known only when the next unit or the end of the data is found, so the previous
// slice is closed later, often in the next call.
constexpr const char* kSource = "h264_nal_walk";
constexpr uint32_t kNoStartCode = 0x80000000u;
constexpr uint32_t kSearchCleanup = 0x10000000u;

// Positions are addresses in the circular buffer, and the 64-bit sum keeps them from overflowing
// first. With start 0x1000 and size 0x100, 0x1104 becomes 0x1004. The size test prevents an
// endless loop on an empty buffer.
uint32_t Wrap(const H264Decoder* decoder, uint64_t position) {
    const uint64_t end = uint64_t{decoder->bufferStart} + decoder->bufferSize;
    while (position >= end && decoder->bufferSize != 0) {
        position -= decoder->bufferSize;
    }
    return static_cast<uint32_t>(position);
}

uint32_t SearchParameter(const H264Decoder* decoder) {
    return (decoder->sessionId + 1) * 256;
}

// The reader takes an offset from the buffer start, so position must already be wrapped into the
// buffer.
void Load(H264Decoder* decoder, uint32_t position, uint32_t count) {
    CceReader_Load(&decoder->reader, CCE_MODE_H26X, decoder->bufferStart, decoder->bufferSize,
                   position - decoder->bufferStart, count, decoder->protectedSession, 0);
}

// Counts from the position of the last Load, rounded up to whole bytes: 33 bits give 5.
uint32_t BytesUsed(const H264Decoder* decoder) {
    return (CceReader_BitPosition(&decoder->reader) + 7) / 8;
}

// Packs the zero-based macroblock column from bit 3 and the row from bit 13, nine bits each.
// Column 119 and row 67 give 0x863B8.
uint32_t EndPositionWord(uint32_t column, uint32_t row) {
    return (column & 0x1FFu) << 3 | (row & 0x1FFu) << 13;
}

// The end position of the previous slice when the picture ends with it.
uint32_t PictureEndWord(const H264Decoder* decoder) {
    const H264Sps* sps = decoder->params.activeSps;
    const uint32_t width = sps->PicWidthInMbs;
    // A field has only the rows of one field. prevFieldPic was saved with the slice being closed,
    // so a later header cannot change the result.
    const uint32_t rows = decoder->prevFieldPic != 0 ? sps->PicHeightInMapUnits : sps->FrameHeightInMbs;
    return EndPositionWord(width - 1, rows - 1);
}

// The end position of the previous slice when the slice that starts at firstMb follows it.
uint32_t FollowedEndWord(const H264Decoder* decoder, uint32_t firstMb) {
    const uint32_t width = decoder->params.activeSps->PicWidthInMbs;
    if (decoder->slice.MbaffFrameFlag != 0) {
        // With MBAFF, firstMb counts macroblock pairs, and the end is the lower row of the last
        // pair. Width 120 and firstMb 240 give column 119 and row 3.
        return EndPositionWord((firstMb - 1) % width, 2 * ((2 * firstMb - 1) / (2 * width)) + 1);
    }
    const uint32_t last = firstMb - 1;
    return EndPositionWord(last % width, last / width);
}

// Closes the previous slice of the picture at `end`: its length and the picture's byte count.
void ClosePreviousSlice(H264Decoder* decoder, uint32_t end) {
    int64_t length = int64_t{end} - decoder->sliceDataStart;
    // A negative length means the slice data ran over the end of the circular buffer. In a buffer
    // of 0x1000 bytes, start offset 0xF00 and end offset 0x100 give 0x200.
    if (length < 0) {
        length += decoder->bufferSize;
    }
    decoder->prevSliceLength = static_cast<uint32_t>(length);
    decoder->pictureInputBytes += decoder->prevSliceLength;
    decoder->prevSliceEndRecorded = 1;
    if (H264SliceEntry* entry = decoder->sliceEntry) {
        // The slice is first taken to be the last of its picture. If another slice of the picture
        // follows, Slice replaces this word with the result of FollowedEndWord.
        entry->endPositionWord = PictureEndWord(decoder);
        // The low seven address bits are added, so this length counts from the 128-byte boundary
        // at or below the data.
        entry->lengthWord = decoder->prevSliceLength + (entry->dataAddress & 0x7Fu);
    }
}

// The caller must have checked that bytes does not exceed remaining, as the subtraction is
// unsigned. Data used up exactly gets its own marker, which the walk turns back into 0.
void ConsumeRemaining(H264Decoder* decoder, uint32_t bytes) {
    decoder->remaining -= bytes;
    if (decoder->remaining == 0) {
        decoder->remaining = H264_USED_UP;
    }
}

// The bytes of the NAL unit that starts at position (to the next start code or the end of the data).
uint32_t UnitBytes(H264Decoder* decoder, uint32_t position, uint32_t available, bool* watchdog) {
    CceReader_Stop(&decoder->reader);
    Load(decoder, position, available);
    uint32_t found = 0;
    *watchdog = h264DecTriggerCCECmdScSearch(decoder, SearchParameter(decoder), &found) == 0;
    CceReader_ClearStatus(&decoder->reader, kSearchCleanup);
    CceReader_Stop(&decoder->reader);
    return (found & kNoStartCode) != 0 || found > available ? available : found;
}

// Tells the walk how to go on after a slice: Next looks for the following unit, End drops the rest
// of the data, and Return0 and Return1 leave h264DecProcessNAL with that value.
enum class Step { Next, End, Return0, Return1 };

Step Slice(H264Decoder* decoder, uint32_t type, uint32_t refIdc, uint32_t bytesUsed, uint32_t searchStart) {
    CceReader* reader = &decoder->reader;
    // The start code prefix takes three bytes and the NAL header one, so stepping back four gives
    // the address of the start code.
    decoder->lastStartCode = Wrap(decoder, uint64_t{decoder->readPosition} + bytesUsed - 4);
    h264VspParseSliceHdr(decoder, type, refIdc);
    const uint32_t bits = CceReader_BitPosition(reader);
    CceReader_Stop(reader);
    if (reader->errorCode == H264_ERR_UNSUPPORTED) {
        return Step::End;
    }
    const H264Pps* pps = decoder->slicePps != nullptr ? decoder->slicePps : decoder->params.activePps;
    const bool cabac = pps != nullptr && pps->entropy_coding_mode_flag != 0;
    decoder->sliceBitOffset = cabac ? 0 : bits & 7u;
    // CABAC data starts at the next byte boundary, CAVLC data at the very next bit. After 77 bits,
    // CABAC starts at byte 10 with bit offset 0, and CAVLC at byte 9 with bit offset 5.
    const uint32_t dataBits = cabac ? bits + 7 : bits;
    decoder->sliceDataAddress = Wrap(decoder, uint64_t{decoder->readPosition} + dataBits / 8);
    decoder->sliceDataStart = decoder->sliceDataAddress;
    const uint32_t headerBytes = (bits + 7) / 8;
    if (headerBytes > decoder->remaining) {
        return Step::End;
    }
    // The position moves before the error checks below, so a rejected slice is not parsed again on
    // the next pass.
    decoder->readPosition = Wrap(decoder, uint64_t{decoder->readPosition} + headerBytes);
    ConsumeRemaining(decoder, headerBytes);
    // Only the first slice seen while the new sequence is pending sets the resume point, and it
    // lies before that slice's start code.
    if ((decoder->params.newSequencePending & 1u) != 0 && decoder->newSequenceResume == 0) {
        decoder->newSequenceResume = searchStart;
    }
    if (reader->errorCode != 0) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type %d\n", static_cast<int>(reader->errorCode));
        return Step::Next;
    }
    if (decoder->sliceCount >= H264_MAX_SLICES) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SLICES_NUM_OVERFLOW\n");
        return Step::Next;
    }
    const uint16_t firstMb = decoder->slice.first_mb_in_slice;
    // The caller has to set up a new picture before this slice can be decoded, hence Return1. A
    // first slice that does not begin at macroblock 0 still starts the picture, with the error
    // code left set.
    if (decoder->pictureInProgress == 0 || h264DecIsNewPicture(decoder) != 0) {
        if (firstMb != 0) {
            reader->errorCode = H264_ERR_LOST_FIRST_SLICES;
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_LOST_FIRST_SLICES\n");
        }
        decoder->prevFirstMb = firstMb;
        decoder->prevFieldPic = decoder->slice.field_pic_flag;
        decoder->prevSliceEndRecorded = 0;
        return Step::Return1;
    }
    if (firstMb > decoder->prevFirstMb) {
        if (decoder->sliceEntry != nullptr) {
            decoder->sliceEntry->endPositionWord = FollowedEndWord(decoder, firstMb);
        }
        decoder->prevFirstMb = firstMb;
        decoder->prevFieldPic = decoder->slice.field_pic_flag;
        // This slice is now the open one; its end is recorded once the next unit or the end of the
        // data is reached.
        decoder->prevSliceEndRecorded = 0;
        return Step::Return0;
    }
    // Within a picture first_mb_in_slice must rise, so a repeated or lower value is rejected and
    // the walk continues.
    reader->errorCode = H264_ERR_FIRST_MB;
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type H264_SLICE_FIRST_MB_IN_SLICE\n");
    return Step::Next;
}

} // namespace

// Returns 0 when the watchdog fired and 1 otherwise. A finished search may still have found
// nothing; the no-start-code bit in the result tells that.
uint32_t h264DecTriggerCCECmdScSearch(H264Decoder* decoder, uint32_t parameter, uint32_t* result) {
    return CceReader_LongCommand(&decoder->reader, CceReader_SearchCommand(parameter), "%s(%d): SC WD fired\n",
                                 __func__, __LINE__, result)
               ? 1
               : 0;
}

// Returns 1 when a slice begins a new picture. 0 covers the other endings: a further slice of the
// current picture, the end of the data or sequence, a parser that asks to stop, and a watchdog.
uint32_t h264DecProcessNAL(H264Decoder* decoder, uint32_t bufferStart, uint32_t bufferSize) {
    CceReader* reader = &decoder->reader;
    QUARN_ASSERT(bufferSize != 0, kSource);
    decoder->bufferStart = bufferStart;
    decoder->bufferSize = bufferSize;
    // Taken once at entry: only a picture already in progress can have an open slice for this call
    // to close.
    const bool pictureAtStart = decoder->pictureInProgress != 0;
    if (decoder->pictureInProgress == 0) {
        decoder->slice.mvc.prefixSeen = 0;
    }
    if (decoder->remaining != 0) {
        for (;;) {
            reader->errorCode = 0;
            if (decoder->remaining == H264_USED_UP) {
                // The marker has to become 0 here, because the code at end_of_data adds remaining
                // to the read position.
                decoder->remaining = 0;
                break;
            }
            // Fewer than four bytes cannot hold a start code prefix and a NAL header.
            if (decoder->remaining < 4) {
                break;
            }
            const uint32_t searchStart = decoder->readPosition;
            Load(decoder, decoder->readPosition, decoder->remaining);
            uint32_t found = 0;
            // On a watchdog, readPosition and remaining are left unchanged.
            if (h264DecTriggerCCECmdScSearch(decoder, SearchParameter(decoder), &found) == 0) {
                CceReader_Stop(reader);
                return 0;
            }
            if ((found & kNoStartCode) != 0 || found > decoder->remaining) {
                CceReader_ClearStatus(reader, kSearchCleanup);
                CceReader_ClearStatus(reader, CCE_STATUS_STOPPED);
                CceReader_Stop(reader);
                break;
            }
            const uint32_t header = CceReader_U(reader, 8);
            // The low five bits are the type and the two above them nal_ref_idc: 0x67 gives type
            // 7, an SPS, with nal_ref_idc 3.
            const uint32_t type = header & 0x1Fu;
            const uint32_t refIdc = (header >> 5) & 3u;
            const uint32_t bytesUsed = BytesUsed(decoder);
            if (bytesUsed > decoder->remaining) {
                CceReader_Stop(reader);
                break;
            }
            // Whatever its type, the next unit ends the previous slice. ClosePreviousSlice sets
            // the flag, so the units after it do not count the slice twice.
            if (pictureAtStart && decoder->prevSliceEndRecorded == 0) {
                ClosePreviousSlice(decoder, Wrap(decoder, uint64_t{decoder->readPosition} + bytesUsed));
            }
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Processing NAL type = %d bytes_parsed = %d input_len %d next_nal 0x%x\n",
                             static_cast<int>(type), static_cast<int>(bytesUsed), static_cast<int>(decoder->remaining),
                             static_cast<unsigned>(decoder->readPosition + bytesUsed));
            // Slice extensions are taken as slices only once a subset SPS has been parsed without
            // error; until then they are passed over.
            const bool slice = type == H264_NAL_SLICE || type == H264_NAL_IDR ||
                               (type == H264_NAL_SLICE_EXTENSION && decoder->params.subsetSpsSeen != 0);
            if (slice) {
                switch (Slice(decoder, type, refIdc, bytesUsed, searchStart)) {
                case Step::Next:
                    continue;
                case Step::End:
                    // A break would leave only the switch, so the jump is needed to get out of the
                    // loop as well.
                    goto end_of_data;
                case Step::Return0:
                    return 0;
                case Step::Return1:
                    return 1;
                }
            }
            // By default only the start code and header byte are consumed. After a parse error
            // this stays so, and the next search starts right behind the header.
            uint32_t used = bytesUsed;
            switch (type) {
            case H264_NAL_SPS:
            case H264_NAL_SUBSET_SPS:
            case H264_NAL_PPS: {
                const DecParseModeHooks& hooks = h264DecParseModeHooks();
                uint32_t (*parse)(H264Decoder*) = type == H264_NAL_SPS         ? hooks.SpsParseHook
                                                  : type == H264_NAL_SUBSET_SPS ? hooks.SubsetSpsParseHook
                                                                                : hooks.PpsParseHook;
                // Without a hook the unit is passed over as if its parser had asked to go on.
                const uint32_t goOn = parse != nullptr ? parse(decoder) : 1;
                if (reader->errorCode == H264_ERR_WATCHDOG || goOn == 0) {
                    CceReader_Stop(reader);
                    return 0;
                }
                if (reader->errorCode != 0) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH, type == H264_NAL_PPS ? "PPS error type %d\n" : "SPS error type %d\n",
                                     static_cast<int>(reader->errorCode));
                } else if (type == H264_NAL_SUBSET_SPS) {
                    decoder->params.subsetSpsSeen = 1;
                }
                break;
            }
            case H264_NAL_SEI: {
                // The payloads are read with the reader confined to this NAL unit.
                const uint32_t start = Wrap(decoder, uint64_t{decoder->readPosition} + bytesUsed);
                bool watchdog = false;
                const uint32_t unit = UnitBytes(decoder, start, decoder->remaining - bytesUsed, &watchdog);
                if (watchdog) {
                    return 0;
                }
                decoder->sei.userDataPosition = start;
                Load(decoder, start, unit);
                h264VspParseSei(decoder, unit);
                if (reader->errorCode != 0) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI error type %d\n", static_cast<int>(reader->errorCode));
                } else {
                    // The reader was loaded again behind the header, so the header bytes must be
                    // added: 5 for the header and 20 for the payloads give 25. The other parsers
                    // continue from the first load, where BytesUsed already includes the header.
                    used = bytesUsed + BytesUsed(decoder);
                }
                break;
            }
            case H264_NAL_PREFIX:
                h264VspParsePrefix(decoder, H264_NAL_PREFIX, refIdc);
                if (reader->errorCode != 0) {
                    QuarnDiag_Printf(QUARN_DBG_HIGH, "Prefix error type %d\n", static_cast<int>(reader->errorCode));
                } else {
                    used = BytesUsed(decoder);
                }
                break;
            case H264_NAL_END_OF_SEQUENCE:
                decoder->inputFlags |= H264_INPUT_END_OF_SEQUENCE;
                // The rest of the input is dropped. Returning directly leaves no slice open, since
                // any previous one was closed when this unit was found.
                decoder->remaining = 0;
                CceReader_Stop(reader);
                return 0;
            default:
                break;
            }
            if (type == H264_NAL_SPS || type == H264_NAL_SUBSET_SPS || type == H264_NAL_PPS) {
                if (reader->errorCode == 0) {
                    used = BytesUsed(decoder);
                }
            }
            if (reader->errorCode != 0) {
                CceReader_Drain(reader);
                QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Don't update byte_parsed in error case: error_code 0x%x\n",
                                 __func__, __LINE__, static_cast<unsigned>(reader->errorCode));
            }
            // A parser may have read past the data; this check keeps the unsigned subtraction
            // below from wrapping.
            if (used > decoder->remaining) {
                CceReader_Stop(reader);
                break;
            }
            decoder->remaining -= used;
            CceReader_Stop(reader);
            decoder->readPosition = Wrap(decoder, uint64_t{decoder->readPosition} + used);
        }
    }
end_of_data:
    // The end of the data takes the place of the next start code and so ends a slice that is still
    // open.
    decoder->lastStartCode = Wrap(decoder, uint64_t{decoder->readPosition} + decoder->remaining);
    decoder->remaining = 0;
    if (pictureAtStart && decoder->prevSliceEndRecorded == 0) {
        ClosePreviousSlice(decoder, decoder->lastStartCode);
    }
    return 0;
}
