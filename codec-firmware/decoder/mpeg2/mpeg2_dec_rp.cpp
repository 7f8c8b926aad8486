// The MPEG-1/MPEG-2 reverse path on the backward-path task: finished pictures into display order (a
// bidirectional picture at once, an intra or predicted one held until the next of its kind), reference
// release, output delivery with the extradata records, and the sequence-changed event of a flush record.
#include <cstring>

#include "hal_memory.h"
#include "mp2_decoder.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "vdec_messages.h"
#include "vdec_output_delivery.h"

namespace {

constexpr const char* kSource = "mpeg2_dec_rp";
// Matched against base->decodeOrder in mpeg2Dec_RunReversePath; a match sends pictures in arrival
// order, without the held slot.
constexpr uint32_t kDecodeOrder = 0x1000002;

bool HasData(const Mpeg2Picture* p) {
    return p->noData == 0 && p->filledLength != 0;
}

bool Marked(const Mpeg2Picture* p) {
    return p->markTarget != 0 || p->markData != 0;
}

// A picture that was parsed but not decoded still goes out when it carries the end of stream or a
// mark, since either would be lost with the record. With decode 0, no mark and no eos the result
// is false, and callers give the buffer back without a message.
bool Deliverable(const Mpeg2Picture* p) {
    return (HasData(p) && p->decode != 0) || p->eos != 0 || Marked(p);
}

// The slot is passed by reference so that it can be cleared here; a second drain then finds null
// and cannot drop the same count twice.
void ReleaseReference(Mpeg2Decoder* d, VbufHandle*& reference) {
    if (reference != nullptr) {
        (void)vDec_ReleaseOutputBuffer(d->base, reference);
        reference = nullptr;
    }
}

void Deliver(Mpeg2Decoder* d, Mpeg2Picture* p) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "MPEG2 Decoder: Deliver Output Frame %d to Host",
                     static_cast<int>(p->number));
    mpeg2Dec_deliverOutput(d, p, 1);
}

// The held picture goes out (when it should) and both references are released.
void DrainHeld(Mpeg2Decoder* d) {
    if (Mpeg2Picture* held = d->heldPicture) {
        // A pending end of stream forces the held picture out even if nothing else makes it
        // deliverable, because the end is reported in an output message.
        if (Deliverable(held) || d->eosPending != 0) {
            Deliver(d, held);
        } else if (held->output != nullptr) {
            (void)vDec_ReleaseOutputBuffer(d->base, held->output);
        }
        mpeg2Dec_ReleaseRecord(d, held);
        d->heldPicture = nullptr;
    }
    d->eosPending = 0;
    ReleaseReference(d, d->refForward);
    ReleaseReference(d, d->refBackward);
}

// releaseAfter is the old forward reference that UpdateReferences pushed out for this picture. In
// the decode order I0 P3 B1 B2 P6 it is I0 when P6 arrives. I0 was sent out when P3 came in, and
// B1 and B2 have returned their counts, so this release should be the last one.
void ReleaseDisplaced(Mpeg2Decoder* d, Mpeg2Picture* p) {
    if (p->releaseAfter != nullptr) {
        const uint32_t left = vDec_ReleaseOutputBuffer(d->base, p->releaseAfter);
        // A count above zero means a buffer that should be finished still has a holder, so the
        // reference accounting is broken.
        if (left != 0) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VBUF_ReleaseAndDetachBuf returned non-zero ref cnt",
                             __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        p->releaseAfter = nullptr;
    }
}

// The references a bidirectional picture took, released after its output.
void RemoveFrameReferences(Mpeg2Decoder* d, Mpeg2Picture* p) {
    if (p->codingType != kMp2B) {
        return;
    }
    if (p->bRefs[0] == nullptr && p->bRefs[1] == nullptr && HasData(p)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): MPEG2Decoder: B frame with no valid forward ref!",
                         __func__, __LINE__);
    }
    for (VbufHandle*& reference : p->bRefs) {
        if (reference != nullptr) {
            (void)vDec_ReleaseOutputBuffer(d->base, reference);
            reference = nullptr;
        }
    }
}

// Turns decode order into display order with one held picture. For I0 P3 B1 B2 P6, I0 is held and
// nothing is shown, P3 takes the slot and shows I0, B1 and B2 are shown on arrival, and P6 shows
// P3, giving I0 B1 B2 P3. The shown record is released here; the held one stays with heldPicture
// until it is displaced or drained.
void ReorderAndSend(Mpeg2Decoder* d, Mpeg2Picture* r) {
    ReleaseDisplaced(d, r);
    Mpeg2Picture* show = nullptr;
    const bool anchor = HasData(r) && r->codingType != kMp2B;
    // An end-of-stream record without data takes the held slot as a reference picture would, so
    // the picture held before it is shown first. A record without data or eos is shown at once.
    const bool eosMarker = !HasData(r) && r->eos != 0;
    if (anchor || eosMarker) {
        show = d->heldPicture;
        d->heldPicture = r;
        // A record that ends the stream is not kept back for a later flush: it follows the picture it
        // displaced at once.
        if (r->eos != 0) {
            d->eosPending = 1;
        }
    } else {
        show = r;
    }
    Mpeg2Picture* held = d->heldPicture;
    if (show != nullptr && held != nullptr && show != held) {
        // The held picture is displayed after the one being shown, so the end-of-stream mark moves
        // to it. If B2 carries the end while P3 is held, B2 goes out plain and P3 leaves with the
        // flag in the drain below. With nothing held, the shown picture keeps its own flag.
        if (show->eos != 0) {
            show->eos = 0;
            show->flags &= ~HFI_BUFFERFLAG_EOS;
            held->eos = 1;
            held->flags |= HFI_BUFFERFLAG_EOS;
            d->eosPending = 1;
        }
        // A bidirectional arrival moves this flag on to the held picture; a displaced reference
        // picture keeps it.
        if ((show->flags & HFI_BUFFERFLAG_CARRIED) != 0 && r->codingType == kMp2B) {
            show->flags &= ~HFI_BUFFERFLAG_CARRIED;
            held->flags |= HFI_BUFFERFLAG_CARRIED;
        }
    }
    if (show != nullptr) {
        if (show->output != nullptr && Deliverable(show)) {
            Deliver(d, show);
        } else if (show->output != nullptr) {
            (void)vDec_ReleaseOutputBuffer(d->base, show->output);
        }
        RemoveFrameReferences(d, show);
        mpeg2Dec_ReleaseRecord(d, show);
    }
    // Set by an arriving record that ends the stream or by the move above; draining now keeps the
    // last picture from waiting for a successor that will not come.
    if (d->eosPending != 0) {
        DrainHeld(d);
    }
}

// Draining comes first so that pictures of the old sequence reach the host ahead of the
// sequence-changed event. The event takes its size, reason and colour format from the record,
// which is therefore released at the end.
void FlushRecord(Mpeg2Decoder* d, Mpeg2Picture* record) {
    QuarnVideoDecoder* base = d->base;
    DrainHeld(d);
    VDecSeqChangeValues values{};
    values.record1003009 = base->fieldLayout == 0 ? 1u : 0u;
    // The crop carries the new picture size.
    values.cropWidth = record->frameWidth;
    values.cropHeight = record->frameHeight;
    for (uint32_t& colour : values.colour) {
        colour = 2;
    }
    vDec_SendSequenceChangedMsg(base, record->flushReason, base->primaryOutputEnabled,
                                record->flushColorFormat, &values, 1,
                                vDec_Req(base, VDecBufferKind::Output).minCount);
    d->waitingContinue = 1;
    mpeg2Dec_ReleaseRecord(d, record);
}

// Clamps at zero because the subtraction is unsigned: size 100 and used 120 would otherwise wrap
// to a huge room.
uint32_t Room(uint32_t size, uint32_t used) {
    return used < size ? size - used : 0;
}

// The checksum record: the picture's sizes, then the first field's (or the frame's) four plane checksums
// and the second field's. The short form has them in two runs of four; the long form of the hardware
// steps with the larger checksum block opens each field with the word 1 and spaces its four at a stride
// of eight words.
template <typename Record> void WriteChecksum(const Mpeg2Picture* p, uint32_t port, Record& record) {
    uint32_t checksum[316 / 4] = {0x700000F,
                                  80,
                                  VDEC_EXTRADATA_VERSION,
                                  port,
                                  0,
                                  0,
                                  p->frameWidth,
                                  p->frameHeight,
                                  p->widthMbs * 16,
                                  p->heightMbs * 16};
    // record copies this many words out of the array, so the payload must not exceed its 79 words.
    // The short form is 21 words: 13 leading words plus two runs of four.
    const uint32_t words = vDec_ChecksumPayload() / 4;
    uint32_t second[4] = {};
    // misrs[1] is filled when the second field of a pair is decoded; with field 0 the second set
    // goes out as zeros.
    if (p->field != 0) {
        std::memcpy(second, p->misrs[1], sizeof second);
    }
    constexpr uint32_t kFirst = 13; // word 18 of the record, counted from its size word
    if (words == 21) {
        std::memcpy(&checksum[kFirst], p->misrs[0], 16);
        std::memcpy(&checksum[kFirst + 4], second, 16);
    } else {
        // The first block opens at word 13 with values at 14, 22, 30 and 38; the second opens 33
        // words on, at 46, with values at 47, 55, 63 and 71.
        checksum[kFirst] = 1;
        checksum[kFirst + 33] = 1;
        for (uint32_t i = 0; i < 4; ++i) {
            checksum[kFirst + 1 + 8 * i] = p->misrs[0][i];
            checksum[kFirst + 34 + 8 * i] = second[i];
        }
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "FBD MISRs %x %x %x %x | %x %x %x %x",
                     static_cast<unsigned>(p->misrs[0][0]), static_cast<unsigned>(p->misrs[0][1]),
                     static_cast<unsigned>(p->misrs[0][2]), static_cast<unsigned>(p->misrs[0][3]),
                     static_cast<unsigned>(second[0]), static_cast<unsigned>(second[1]),
                     static_cast<unsigned>(second[2]), static_cast<unsigned>(second[3]));
    record(0x200000, VDEC_EXTRADATA_CHECKSUM, checksum, words);
}

// Extradata records of a delivered picture, behind the user-data records already written.
uint32_t WriteExtradata(Mpeg2Decoder* d, const Mpeg2Picture* p, uint32_t area, uint32_t areaSize,
                        uint32_t port) {
    QuarnVideoDecoder* base = d->base;
    const uint32_t mask = base->extradataMask;
    uint32_t used = p->extradataOffset;
    if (base->protectionMode != 1) {
        vDec_WriteExtradataEnd(area, areaSize, used, port);
    }
    // Appends one record, or skips it whole when its mask bit is off or it does not fit; used is
    // captured by reference and moves past what was written. The five header words take 20 bytes,
    // so two data words need 28. A skipped record does not stop a smaller one after it.
    auto record = [&](uint32_t bit, uint32_t type, const uint32_t* data, uint32_t words) {
        const uint32_t size = 20 + 4 * words;
        if ((mask & bit) == 0 || Room(areaSize, used) < size) {
            return;
        }
        auto* out = static_cast<uint32_t*>(hal_fw_ptr(area + used));
        const uint32_t header[5] = {size, VDEC_EXTRADATA_VERSION, port, type, 4 * words};
        std::memcpy(out, header, sizeof header);
        std::memcpy(out + 5, data, 4 * words);
        used += size;
    };
    const bool second = port == VDEC_PORT_OUTPUT2;
    uint32_t interlace = 1;
    // The value depends on the port. With fieldKind 3 and topFieldFirst set, the first output gets
    // 8 and the second 2; hwStandard 4 then adds 0x20, giving 0x28 and 0x22.
    if (p->fieldKind != 0) {
        const bool top = p->fieldKind == 1 || (p->fieldKind == 3 && p->topFieldFirst != 0);
        interlace = second ? (top ? 2u : 4u) : (top ? 8u : 0x10u);
    }
    if (p->hwStandard == 4) {
        interlace |= 0x20;
    }
    const uint32_t interlaceData[2] = {interlace, base->constraints[second ? 1 : 0].colorFormat};
    record(0x4, 2, interlaceData, 2);
    // Shares its outer type with the checksum record; the first payload word, 0x7F100003 here and
    // 0x700000F there, tells them apart.
    const uint32_t aspect[6] = {0x7F100003, 20, VDEC_EXTRADATA_VERSION, port, p->aspect[0], p->aspect[1]};
    record(0x800, VDEC_EXTRADATA_CHECKSUM, aspect, 6);
    WriteChecksum(p, port, record);
    record(0x2000000, 0xD, p->display, 7);
    record(0x400, 0x7F100001, &p->errorMbs, 1);
    record(0x8000, 0xF, &p->averageQp, 1);
    const uint32_t bits[2] = {p->parsedBits, p->firstSliceBit};
    record(0x10000, 0x10, bits, 2);
    uint32_t stats[14];
    std::memcpy(stats, p->stats, sizeof stats);
    record(0x800000, 0x19, stats, 14);
    uint32_t flags = 0;
    // The extradata flag is returned only when this closing record fits, so the message does not
    // announce a list without an end.
    if (Room(areaSize, used) >= 24) {
        const uint32_t closing[6] = {24, VDEC_EXTRADATA_VERSION, port, 0, 0, 0};
        std::memcpy(hal_fw_ptr(area + used), closing, sizeof closing);
        used += 24;
        flags = HFI_BUFFERFLAG_EXTRADATA;
    }
    // The records were written by the CPU, so the range is cleaned before the message hands the
    // buffer to the host.
    QuarnCache_CleanRange(area, used);
    return flags;
}

uint32_t PictureType(const Mpeg2Picture* p) {
    if (!HasData(p)) {
        return 0;
    }
    switch (p->codingType) {
    case kMp2I:
        return 1;
    case kMp2P:
        return 2;
    case kMp2B:
        return 4;
    default:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported VOP type", __func__, __LINE__);
        return 0;
    }
}

} // namespace

// Sends up to two messages, one per enabled output whose buffer is present, and clears each handle
// it has dealt with so the same buffer is not sent again. The common fields are filled first
// because the second message starts as a copy of the first.
void mpeg2Dec_deliverOutput(Mpeg2Decoder* d, Mpeg2Picture* p, uint32_t withExtradata) {
    QuarnVideoDecoder* base = d->base;
    VDecOutputDoneMsg message{};
    message.size = sizeof message;
    message.type = HFI_MSG_SESSION_OUTPUT_DONE;
    message.sessionId = base->sessionId;
    message.timestampHigh = p->timestampHigh;
    message.timestampLow = p->timestampLow;
    QuarnDiag_Printf(QUARN_DBG_LOW, "FW MPEG2d FBDtime %x pFrame->nTimeStampHi %x pFrame->nTimeStampLo %x\n",
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(p->timestampHigh), static_cast<unsigned>(p->timestampLow));
    uint32_t flags = p->flags;
    if (p->decodeError != 0 || p->dataCorrupt != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Data corrupt flag set due to frame errorCode %d\n",
                         static_cast<int>(p->decodeError));
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    if (p->inputError != 0) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "Data corrupt flag set due to frame input err %d\n",
                         static_cast<int>(p->inputError));
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    message.markTarget = p->markTarget;
    message.markData = p->markData;
    message.inputTag = p->inputTag;
    message.firstFieldInputTag = p->firstFieldTag;
    message.pictureType = PictureType(p);
    // With a nonzero fieldLayout the length covers two fields, so a fieldSize of 1000 reports 2000
    // bytes; a record without data reports 0.
    const uint32_t filled = HasData(p) ? (base->fieldLayout != 0 ? 2 * p->fieldSize : p->fieldSize) : 0;
    const bool intraWithData = HasData(p) && p->codingType == kMp2I;
    if (base->primaryOutputEnabled != 0 && p->output != nullptr) {
        const uint32_t extradataSize = vDec_DescribeOutputBuffer(&message, p->output);
        const uint32_t extradata = message.extradataBuffer;
        message.filledLength = filled;
        message.width = p->frameWidth;
        message.height = p->frameHeight;
        flags |= HFI_BUFFERFLAG_READONLY | (intraWithData ? HFI_BUFFERFLAG_SYNCFRAME : 0u);
        if (withExtradata != 0 && base->extradataEnabled[0] != 0 && extradata != 0) {
            flags |= WriteExtradata(d, p, extradata, extradataSize, VDEC_PORT_OUTPUT);
        }
        // Comes after the extradata is written, while the buffer is still held. True means no
        // holder remains, so the read-only flag goes; a picture kept as a reference stays
        // read-only.
        if (vDec_DetachDeliveredOutput(base, p->output, 0)) {
            flags &= ~HFI_BUFFERFLAG_READONLY;
        }
        message.flags = flags;
        QuarnDiag_Printf(
            QUARN_DBG_PERF,
            "FW MPEG2d : OX Session %x, FBD msg %x, Addr %x, InputTag %x, OutputTag %x nFlags...",
            static_cast<unsigned>(base->sessionId), static_cast<unsigned>(HFI_MSG_SESSION_OUTPUT_DONE),
            static_cast<unsigned>(message.packetBuffer), static_cast<unsigned>(p->inputTag),
            static_cast<unsigned>(message.outputTag));
        QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
    } else if (p->output != nullptr) {
        (void)VBUF_Release(p->output);
    }
    // The reference slots keep their own handle and count, so clearing this one does not disturb
    // prediction.
    p->output = nullptr;
    if (base->secondOutputEnabled != 0 && p->output2 != nullptr) {
        VDecOutputDoneMsg second = message;
        const uint32_t extradataSize = vDec_DescribeOutputBuffer(&second, p->output2);
        const uint32_t extradata = second.extradataBuffer;
        const PlaneLayout& l = p->layout[1];
        second.stream = 1;
        // As on the first output: a record without a picture (end of stream alone) fills nothing.
        second.filledLength =
            HasData(p) ? l.planeSize[0] + l.planeSize[1] + l.planeSize[2] + l.planeSize[3] : 0u;
        second.width = base->output2Width;
        second.height = base->output2Height;
        QuarnDiag_Printf(QUARN_DBG_LOW, "mp2_Decoder: FBD output2 returned : Width=%d, Height=%d",
                         static_cast<int>(second.width), static_cast<int>(second.height));
        uint32_t flags2 =
            p->flags | HFI_BUFFERFLAG_READONLY | (intraWithData ? HFI_BUFFERFLAG_SYNCFRAME : 0u);
        if (p->inputError != 0) {
            QuarnDiag_Printf(QUARN_DBG_LOW, "Data corrupt flag for output2 set due to frame input err %d\n",
                             static_cast<int>(p->inputError));
            flags2 |= HFI_BUFFERFLAG_DATACORRUPT;
        }
        if (withExtradata != 0 && base->extradataEnabled[1] != 0 && extradata != 0) {
            flags2 |= WriteExtradata(d, p, extradata, extradataSize, VDEC_PORT_OUTPUT2);
        }
        // Nothing else holds a second-output buffer.
        if (!vDec_DetachDeliveredOutput(base, p->output2, 1)) {
            QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Ref count for Output2 buffer is not 0. Asserting.",
                             __func__, __LINE__);
            QUARN_ASSERT(false, kSource);
        }
        second.flags = flags2;
        QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&second));
        p->output2 = nullptr;
    }
}

void mpeg2Dec_RunReversePath(Mpeg2Decoder* d) {
    QuarnVideoDecoder* base = d->base;
    uint32_t address = 0;
    while (vsys_queue_Pop(&d->reorderQueue, &address) != 0) {
        Mpeg2Picture* r = mpeg2Dec_RecordAt(address);
        if (r->flushReason != 0) {
            FlushRecord(d, r);
            continue;
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "MPEG2 Decoder: Number %d in ReversePath!",
                         static_cast<int>(r->number));
        // In decode order each record is delivered, its counts returned and the record released in
        // one pass. The displaced reference is released after the output here, whereas
        // ReorderAndSend does it first.
        if (base->decodeOrder == kDecodeOrder) {
            if (r->output != nullptr && Deliverable(r)) {
                Deliver(d, r);
            } else if (r->output != nullptr) {
                (void)vDec_ReleaseOutputBuffer(base, r->output);
            }
            RemoveFrameReferences(d, r);
            ReleaseDisplaced(d, r);
            mpeg2Dec_ReleaseRecord(d, r);
        } else {
            ReorderAndSend(d, r);
        }
    }
}

// The same drain as for a flush record but without the event; with nothing held it still clears
// the pending end and the references.
void mpeg2Dec_ReverseDrain(Mpeg2Decoder* d) {
    DrainHeld(d);
}
