// The H.265 NAL walk through the header engine.
#include "h265_nal_walk.h"
#include "h265_parse_mode.h"

#include "cce_reader.h"
#include "h265_decoder.h"
#include "h265_errors.h"
#include "quarn_debuglog.h"

namespace {

// Steps through a ring buffer of start-code input, hands the units to their parsers and returns
// after a slice segment header that parsed well. Progress is kept in the decoder: readPosition and
// remaining move together, and H265_USED_UP marks a buffer whose bytes are all taken while its
// last slice segment is still open. A segment's length and end position are known only when
// something follows it, so a call first completes the sliceEntry left by the call before. The
// address functions read the active SPS and PPS, which must be set before they are used.
constexpr uint32_t kNoStartCode = 0x80000000u;
constexpr uint32_t kSearchCleanup = 0x10000000u;

// The sum is taken in 64 bits so that a buffer near the top of the address space does not
// overflow. With start 0x1000 and size 0x100, position 0x1120 becomes 0x1020. The size test keeps
// an empty buffer from looping forever.
uint32_t Wrap(const H265Decoder* decoder, uint64_t position) {
    const uint64_t end = uint64_t{decoder->bufferStart} + decoder->bufferSize;
    while (position >= end && decoder->bufferSize != 0) {
        position -= decoder->bufferSize;
    }
    return static_cast<uint32_t>(position);
}

// The forward distance in the ring: from 0x10F0 to 0x1010 in a 0x100-byte buffer is -0xE0 + 0x100
// = 0x20. Equal positions give 0, never a full turn.
uint32_t Distance(const H265Decoder* decoder, uint32_t from, uint32_t to) {
    int64_t length = int64_t{to} - from;
    if (length < 0) {
        length += decoder->bufferSize;
    }
    return static_cast<uint32_t>(length);
}

// position is an address inside the buffer, already wrapped; the reader is given its offset from
// the buffer start.
void Load(H265Decoder* decoder, uint32_t position, uint32_t count) {
    CceReader_Load(&decoder->reader, CCE_MODE_H26X, decoder->bufferStart, decoder->bufferSize,
                   position - decoder->bufferStart, count, decoder->protectedSession,
                   decoder->protectedSession != 0 ? 9u : 0u);
}

// Counts from the position of the latest Load, and a partly read byte counts as used.
uint32_t BytesUsed(const H265Decoder* decoder) {
    return (CceReader_BitPosition(&decoder->reader) + 7) / 8;
}

uint32_t PicSizeInCtbs(const H265Decoder* decoder) {
    const H265Sps* sps = decoder->params.activeSps;
    return uint32_t{sps->PicWidthInCtbsY} * sps->PicHeightInCtbsY;
}

// The previous slice segment ends where the next one's start code is (or the data ends).
void ClosePreviousSlice(H265Decoder* decoder, uint32_t end, uint32_t nextAddress) {
    if (H265SliceEntry* entry = decoder->sliceEntry) {
        const uint32_t length = Distance(decoder, decoder->sliceDataStart, end);
        entry->lengthWord = length;
        entry->endPositionWord = h265DecEndPositionWord(decoder, nextAddress);
        decoder->pictureInputBytes += length;
    }
}

void Consume(H265Decoder* decoder, uint32_t bytes) {
    decoder->readPosition = Wrap(decoder, uint64_t{decoder->readPosition} + bytes);
    // bytes must not exceed remaining, or the subtraction wraps; callers check this first.
    decoder->remaining -= bytes;
    if (decoder->remaining == 0) {
        // 0 would make the next h265DecProcessNAL call return at once, before the last slice
        // segment is closed. The marker lets that call in to do it.
        decoder->remaining = H265_USED_UP;
    }
}

// The bytes of the NAL unit that starts at position, up to the next start code or the data end.
uint32_t UnitBytes(H265Decoder* decoder, uint32_t position, uint32_t available, bool* watchdog) {
    // The search moves the reader away from position and leaves it stopped, so the caller has to
    // Load again before parsing the unit.
    CceReader_Stop(&decoder->reader);
    Load(decoder, position, available);
    uint32_t found = 0;
    *watchdog = !CceReader_LongCommand(&decoder->reader, CceReader_SearchCommand(0),
                                       "%s(%d): core %x cce wd fired\n", __func__, __LINE__, &found);
    CceReader_ClearStatus(&decoder->reader, kSearchCleanup);
    CceReader_Stop(&decoder->reader);
    return (found & kNoStartCode) != 0 || found > available ? available : found;
}

bool IsVcl(uint32_t type) {
    return type <= 9 || (type >= H265_NAL_BLA_W_LP && type <= H265_NAL_CRA);
}

} // namespace

// Finds the tile that holds the CTB, then adds up the CTBs of the tiles before it and those before
// it inside the tile. With columns of 4 and 6 CTBs and rows of 3 and 3, rs 15 is x = 5, y = 1 in
// the second tile: 3 * 4 + 1 * 6 + 5 - 4 = 19.
uint32_t h265CtbAddrRsToTs(const H265Decoder* decoder, uint32_t rs) {
    const H265Sps* sps = decoder->params.activeSps;
    const H265Pps* pps = decoder->params.activePps;
    if (pps->tiles_enabled_flag == 0 || pps->tileSizes == nullptr) {
        return rs;
    }
    const uint32_t width = sps->PicWidthInCtbsY;
    const uint32_t x = rs % width;
    const uint32_t y = rs / width;
    const uint16_t* columns = pps->tileSizes;
    // One array holds both lists in CTBs: the column widths, then directly the row heights.
    const uint16_t* rows = pps->tileSizes + pps->num_tile_columns;
    uint32_t tileX = 0;
    uint32_t columnStart = 0;
    // Stopping at the last column keeps the index inside the list even if the widths do not add up
    // to the picture width.
    while (tileX + 1 < pps->num_tile_columns && x >= columnStart + columns[tileX]) {
        columnStart += columns[tileX++];
    }
    uint32_t tileY = 0;
    uint32_t rowStart = 0;
    while (tileY + 1 < pps->num_tile_rows && y >= rowStart + rows[tileY]) {
        rowStart += rows[tileY++];
    }
    uint32_t ts = rowStart * width; // every tile of the rows above
    // The tiles to the left in the same tile row all have this row's height.
    for (uint32_t i = 0; i < tileX; ++i) {
        ts += uint32_t{rows[tileY]} * columns[i];
    }
    return ts + (y - rowStart) * columns[tileX] + x - columnStart;
}

// The inverse is found by trying each raster address, so a call can cost one forward conversion
// per CTB of the picture. An address without a match gives 0.
uint32_t h265CtbAddrTsToRs(const H265Decoder* decoder, uint32_t ts) {
    const uint32_t size = PicSizeInCtbs(decoder);
    for (uint32_t rs = 0; rs < size; ++rs) {
        if (h265CtbAddrRsToTs(decoder, rs) == ts) {
            return rs;
        }
    }
    return 0;
}

uint32_t h265DecEndPositionWord(const H265Decoder* decoder, uint32_t next) {
    const H265Sps* sps = decoder->params.activeSps;
    const uint32_t size = PicSizeInCtbs(decoder);
    // A following address at 0 (or not after the segment's own) cannot close it: the parser refuses
    // those with error 48, and the picture end stands in for them here.
    if (next == 0 || next > size) {
        next = size;
    }
    const bool tiles = decoder->params.activePps->tiles_enabled_flag != 0;
    // With tiles, the CTB decoded before next is its neighbour in tile scan, not in raster order.
    // With columns 4 and 6 and rows 3 and 3, next = 4 has tile-scan address 12, and address 11 is
    // raster 23, the last CTB of the first tile. The picture end is handled apart because next
    // then lies outside the picture.
    const uint32_t last =
        !tiles || next == size ? next - 1 : h265CtbAddrTsToRs(decoder, h265CtbAddrRsToTs(decoder, next) - 1);
    const uint32_t x = uint32_t{sps->CtbSizeY} * (last % sps->PicWidthInCtbsY);
    const uint32_t y = uint32_t{sps->CtbSizeY} * (last / sps->PicWidthInCtbsY);
    // x / 2 with its low bits cleared is x / 8 placed at bit 2. Column 3, row 2 of 64-sample CTBs
    // gives x = 192 and y = 128, so the word is 16 << 12 | 0x60 = 0x10060.
    return ((y / 8) & 0x3FFu) << 12 | ((x / 2) & 0xFFCu);
}

// The caller sets readPosition and remaining for new data, then calls again for each further
// segment. A return of 0 can also mean that the watchdog fired, which only the reader's errorCode
// tells apart.
uint32_t h265DecProcessNAL(H265Decoder* decoder, uint32_t bufferStart, uint32_t bufferSize) {
    CceReader* reader = &decoder->reader;
    decoder->bufferStart = bufferStart;
    decoder->bufferSize = bufferSize;
    if (decoder->remaining == 0) {
        return 0;
    }
    // Tells whether this call has already met a unit, so that the open segment's length is
    // measured and added to pictureInputBytes only once.
    bool foundUnit = false;
    for (;;) {
        reader->errorCode = 0;
        if (decoder->framedInput != 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No support on LC yet\n", __func__, __LINE__);
            decoder->inputError = H265_INPUT_FRAMED_UNSUPPORTED;
            break;
        }
        if (decoder->remaining == H265_USED_UP) {
            decoder->remaining = 0;
            break;
        }
        // Fewer than four bytes cannot hold a start code and the two-byte NAL header. They still
        // count towards the open segment's length below.
        if (decoder->remaining < 4) {
            break;
        }
        Load(decoder, decoder->readPosition, decoder->remaining);
        uint32_t found = 0;
        reader->watchdogTime = CCE_WATCHDOG_TIME;
        if (!CceReader_LongCommand(reader, CceReader_SearchCommand(0), "%s(%d): core %x cce wd fired\n",
                                   __func__, __LINE__, &found)) {
            reader->errorCode = H265_ERR_WATCHDOG;
            CceReader_Stop(reader);
            return 0;
        }
        if ((found & kNoStartCode) != 0) {
            CceReader_ClearStatus(reader, kSearchCleanup);
            CceReader_Stop(reader);
            break;
        }
        // The seven bits are forbidden_zero_bit and the six-bit type. Header bytes 0x42 0x01 give
        // 0x21 = 33, an SPS, and the last three bits give temporal id 1 - 1 = 0.
        const uint32_t type = CceReader_U(reader, 7) & 0x3Fu;
        (void)CceReader_U(reader, 6); // nuh_layer_id: layers are not told apart
        const uint32_t temporalId = CceReader_U(reader, 3) - 1;
        const uint32_t bytesUsed = BytesUsed(decoder);
        if (bytesUsed > decoder->remaining) {
            CceReader_Stop(reader);
            break;
        }
        if (decoder->sliceEntry != nullptr && !foundUnit && decoder->sliceCount != 0) {
            // The slice segment of the last call ends here; its end position waits for the next one.
            decoder->sliceEntry->lengthWord = Distance(
                decoder, decoder->sliceDataStart, Wrap(decoder, uint64_t{decoder->readPosition} + bytesUsed));
            decoder->pictureInputBytes += decoder->sliceEntry->lengthWord;
        }
        foundUnit = true;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Process NAL type %d byte_parsed %d\n", static_cast<int>(type),
                         static_cast<int>(bytesUsed));
        // By default only the bytes up to the end of the NAL header are consumed; the next search
        // skips the rest of the unit. A parser that succeeds raises this to what it has read.
        uint32_t used = bytesUsed;
        if (IsVcl(type)) {
            h265VspParseSliceHdr(decoder, type, temporalId);
            // An unsupported stream ends the whole walk, while other slice errors drop just this
            // unit. errorCode stays set for the caller.
            if (reader->errorCode == H265_ERR_UNSUPPORTED) {
                CceReader_Stop(reader);
                break;
            }
            if (reader->errorCode != 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "Slice error type %d\n",
                                 static_cast<int>(reader->errorCode));
                CceReader_Drain(reader);
                CceReader_Stop(reader);
                // The walk goes on after this unit's start code: the next search finds the next unit.
                Consume(decoder, bytesUsed);
                continue;
            }
            (void)CceReader_U(reader, 1); // byte_alignment(): alignment_bit_equal_to_one, then zeros
            const uint32_t headerBits = CceReader_BitPosition(reader);
            // Rounds up to whole bytes, counted from the read position. As the alignment bit has
            // been read already, a header that ends on a byte boundary takes one more byte: 80
            // bits become 81, then 88.
            decoder->sliceHeaderBits = (headerBits + 7) / 8 * 8;
            const uint32_t headerBytes = decoder->sliceHeaderBits / 8;
            CceReader_Stop(reader);
            if (headerBytes > decoder->remaining) {
                break;
            }
            decoder->sliceDataStart = Wrap(decoder, uint64_t{decoder->readPosition} + headerBytes);
            // The first segment after a start with no counted slices begins a picture whatever the
            // comparison says.
            const bool newPicture = h265DecIsNewPicture(decoder) || decoder->sliceCount == 0;
            if (decoder->sliceEntry != nullptr && decoder->sliceCount != 0) {
                // The previous segment runs to the end of its picture if a new one begins here,
                // otherwise to the CTB before this segment's address.
                decoder->sliceEntry->endPositionWord = h265DecEndPositionWord(
                    decoder, newPicture ? PicSizeInCtbs(decoder) : decoder->slice.slice_segment_address);
            }
            // The next call searches from the slice data onwards and so finds the unit after this
            // one.
            decoder->readPosition = decoder->sliceDataStart;
            decoder->remaining -= headerBytes;
            if (decoder->remaining == 0) {
                decoder->remaining = H265_USED_UP;
            }
            if (decoder->sliceEntry == nullptr) {
                if (!newPicture) {
                    decoder->slice.slice_segment_address = 0;
                }
                return 1;
            }
            return newPicture ? 1 : 0;
        }
        switch (type) {
        case H265_NAL_SPS:
        case H265_NAL_PPS:
            (void)(type == H265_NAL_SPS ? h265DecParseModeHooks().SpsParseHook(decoder)
                                        : h265DecParseModeHooks().PpsParseHook(decoder));
            // The position is left where it was, so the unit is not consumed when the engine
            // hangs.
            if (reader->errorCode == H265_ERR_WATCHDOG) {
                CceReader_Stop(reader);
                return 0;
            }
            if (reader->errorCode != 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH,
                                 type == H265_NAL_SPS ? "SPS error type %d\n" : "PPS error type %d\n",
                                 static_cast<int>(reader->errorCode));
            } else {
                used = BytesUsed(decoder);
            }
            break;
        case H265_NAL_EOS:
            h265DecEndOfSequence(decoder);
            break;
        case H265_NAL_PREFIX_SEI:
        case H265_NAL_SUFFIX_SEI: {
            // The payloads are read with the reader confined to this NAL unit.
            const uint32_t start = Wrap(decoder, uint64_t{decoder->readPosition} + bytesUsed);
            bool watchdog = false;
            // The search for the unit's end comes first, because the length limits the second Load
            // and is passed to the SEI parser.
            const uint32_t unit = UnitBytes(decoder, start, decoder->remaining - bytesUsed, &watchdog);
            if (watchdog) {
                reader->errorCode = H265_ERR_WATCHDOG;
                return 0;
            }
            Load(decoder, start, unit);
            reader->errorCode = 0;
            decoder->seiPosition = start;
            // The 2 adds the NAL header, which was read before start.
            h265VspParseSei(decoder, type, unit + 2);
            if (reader->errorCode != 0) {
                QuarnDiag_Printf(QUARN_DBG_HIGH, "SEI error type %d\n", static_cast<int>(reader->errorCode));
            } else {
                // The second Load restarted the count at start, so the bytes in front of it are
                // added back.
                used = bytesUsed + BytesUsed(decoder);
            }
            break;
        }
        default: // VPS, AUD, filler and the reserved types
            break;
        }
        if (reader->errorCode != 0) {
            CceReader_Drain(reader);
            QuarnDiag_Printf(QUARN_DBG_HIGH, "Don't update byte_parsed in error case: error_code 0x%x\n",
                             static_cast<unsigned>(reader->errorCode));
        }
        CceReader_Stop(reader);
        // Besides ending the walk at the data end, this keeps the subtraction in Consume from
        // wrapping.
        if (used > decoder->remaining) {
            break;
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "NAL done: byte_parsed %d\n", static_cast<int>(used));
        Consume(decoder, used);
    }
    // End of the data: the current slice segment ends here, and with it the picture.
    const uint32_t end = Wrap(decoder, uint64_t{decoder->readPosition} +
                                           (decoder->remaining == H265_USED_UP ? 0 : decoder->remaining));
    if (decoder->sliceEntry != nullptr && decoder->sliceCount != 0) {
        // If a unit was met in this call, the length was already taken there and only the end
        // position is open. Otherwise nothing followed the segment, and both are set from the data
        // end.
        if (!foundUnit) {
            ClosePreviousSlice(decoder, end, PicSizeInCtbs(decoder));
        } else {
            decoder->sliceEntry->endPositionWord = h265DecEndPositionWord(decoder, PicSizeInCtbs(decoder));
        }
    }
    // Later calls return 0 at once until the caller supplies new data.
    decoder->remaining = 0;
    return 0;
}
