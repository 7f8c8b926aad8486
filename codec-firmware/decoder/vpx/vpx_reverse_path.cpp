/*
 * Finishes frame records in the order the reorder queue hands them over. For each record
 * vpxDec_RunReversePath first drops the references it replaced, then sends one kind of message:
 * output done, input done or sequence changed. It then releases the record, and once the queue is
 * empty it wakes the other decoding steps. Delivery fills one message for the main output and
 * reuses it as the base for the second output. VP8 slots hold output buffers while VP9 slots hold
 * frame records, so releasing and detaching differ between the two.
 */
#include "vpx_reverse_path.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_msg.h"
#include "vdec_output_delivery.h"
#include "vpx_prob_buffers.h"
#include "vpx_vp9_slots.h"

namespace {

constexpr const char* kSource = "vpx_reverse_path";
constexpr uint32_t kHiddenFrame = 0x20000000;
constexpr uint32_t kNotLastOfInput = 0x400;
constexpr uint32_t kKeyPicture = 1;
constexpr uint32_t kInterPicture = 2;
constexpr uint32_t kColourDescriptionBit = 1u << 24; // of the session's extradata mask
constexpr uint32_t kColourDescriptionBytes = 36;
constexpr uint32_t kColourDescriptionType = 0x14;
constexpr uint32_t kClosingBytes = 24;

// A handle of a release list: VP9 lists hold frame-info records, VP8 lists output buffers.
void Release(VpxDecoder* d, VbufHandle*& handle) {
    // The VP9 branch clears the handle, so the output-buffer release below runs for VP8 only.
    // Empty entries of a list pass through both tests untouched.
    if (handle != nullptr && vpxDec_IsVp9(d)) {
        vpxDec_ReleaseVp9Reference(d, handle);
        handle = nullptr;
    }
    if (handle != nullptr) {
        QuarnDiag_Printf(
            QUARN_DBG_LOW,
            "Dynamic Buffer(Vpx): (Reverse Path) Releasing pCurFrameInfo->apReleaseBufHandle[%d] num "
            "buffers %d  buffer 0x%x, refcnt=%d\n",
            0, static_cast<int>(d->base->outputsHeld), static_cast<unsigned>(handle->data),
            static_cast<int>(VBUF_GetRefCount(handle)));
        (void)vDec_ReleaseOutputBuffer(d->base, handle);
        handle = nullptr;
    }
}

// Size and bit depth come from the marker record, while the output buffer count is the session's
// current requirement.
void SendSequenceChanged(VpxDecoder* d, const VpxFrameInfo* marker) {
    QuarnVideoDecoder* base = d->base;
    VDecSeqChangeValues values{};
    values.packedLow = static_cast<uint16_t>(marker->bitDepthCode);
    values.packedHigh = static_cast<uint16_t>(marker->bitDepthCode);
    values.record1003009 = 1;
    values.cropWidth = marker->width;
    values.cropHeight = marker->height;
    values.colour[3] = vpxDec_IsVp9(d) ? 8u : 3u;
    vDec_SendSequenceChangedMsg(base, marker->markerState, 0, 0, &values, 3,
                                vDec_Req(base, VDecBufferKind::Output).actualCount);
}

// The extradata records of a delivered picture: the picture information the session asked for, the
// colour description (record 0x14) and the closing record. Returns the output flag it earns (0x40 once
// the closing record is written).
uint32_t WriteExtradata(const VpxDecoder* d, const VpxFrameInfo* f, uint32_t area, uint32_t areaSize,
                        uint32_t port) {
    const QuarnVideoDecoder* base = d->base;
    // Cursor and remaining move together through the writers below, so each record starts where
    // the last one ended and the space left is known before the next.
    uint32_t cursor = area;
    uint32_t remaining = areaSize;
    VDecExtradataPicture picture{};
    picture.word7F100001 = f->errorMbs;
    picture.words10[0] = f->endBitPosition;
    // The header length is in bytes and is turned into bits, the unit of the end position beside
    // it: 10 bytes give 80.
    picture.words10[1] = 8 * f->headerLength;
    (void)vDec_WriteOptionalExtradata(base, &picture, &cursor, &remaining, port);
    if ((base->extradataMask & kColourDescriptionBit) != 0 && remaining >= kColourDescriptionBytes) {
        // VP8 content is always 4:2:0.
        const bool vp9 = vpxDec_IsVp9(d);
        const uint32_t colour[4] = {f->colorSpace, f->colorRange, vp9 ? f->vp9.subsamplingX : 1u,
                                    vp9 ? f->vp9.subsamplingY : 1u};
        (void)vDec_AppendExtradata(&cursor, &remaining, port, kColourDescriptionType, colour, sizeof colour);
    }
    uint32_t flags = 0;
    // With fewer than 24 bytes left there is no closing record, and the returned 0 keeps the
    // extradata flag off the message.
    if (remaining >= kClosingBytes) {
        const uint32_t closing[6] = {kClosingBytes, VDEC_EXTRADATA_VERSION, port, 0, 0, 0};
        std::memcpy(hal_fw_ptr(cursor), closing, sizeof closing);
        cursor += kClosingBytes;
        flags = HFI_BUFFERFLAG_EXTRADATA;
    }
    // Only the bytes from the start of the area to the cursor were written, so only those are
    // cleaned to memory.
    QuarnCache_CleanRange(area, cursor - area);
    return flags;
}

void SendOutputDone(const QuarnVideoDecoder* base, const VDecOutputDoneMsg& message) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "FBD %d, time %x, Addr %x, InputTag %x, OutputTag %x, nFlags %x",
                     static_cast<int>(message.stream), static_cast<unsigned>(message.timestampLow),
                     static_cast<unsigned>(message.packetBuffer), static_cast<unsigned>(message.inputTag),
                     static_cast<unsigned>(message.outputTag), static_cast<unsigned>(message.flags));
    QuarnHostDriver_SendSessionMsg(base->hostDriver, reinterpret_cast<const uint32_t*>(&message));
}

// The second output of a delivered frame: its own buffer, size and extradata, the frame's flags except
// the reference flag (nothing keeps a second-output buffer).
void DeliverSecondOutput(const VpxDecoder* d, VpxFrameInfo* f, const VDecOutputDoneMsg& first,
                         uint32_t flags) {
    QuarnVideoDecoder* base = d->base;
    // Timestamps, tags, mark data and picture type are the same for both outputs, so the copy
    // keeps them; buffer, stream, size, length and flags are set anew below.
    VDecOutputDoneMsg second = first;
    const uint32_t extradataSize = vDec_DescribeOutputBuffer(&second, f->output2);
    second.stream = 1;
    // A frame can have a picture and still have produced no second output; its buffer then goes
    // back with length 0.
    const bool produced = vpxDec_HasPicture(f) && f->secondOutput != 0;
    second.filledLength = produced ? f->planeBytes2 : 0;
    second.width = f->output2Width;
    second.height = f->output2Height;
    if (base->extradataEnabled[1] != 0 && second.extradataBuffer != 0) {
        flags |= WriteExtradata(d, f, second.extradataBuffer, extradataSize, VDEC_PORT_OUTPUT2);
    }
    // No slot keeps this buffer, so the detach has to drop its last count. A count left over means
    // broken bookkeeping and stops at the assertion.
    if (!vDec_DetachDeliveredOutput(base, f->output2, 1)) {
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): Ref count for Output2 buffer is not 0. Asserting.",
                         __func__, __LINE__);
        QUARN_ASSERT(false, kSource);
    }
    f->output2 = nullptr;
    // Set late because the extradata writer above may have added its flag.
    second.flags = flags;
    SendOutputDone(base, second);
}

} // namespace

void vpxDec_deliverOutput(VpxDecoder* d, VpxFrameInfo* f) {
    QuarnVideoDecoder* base = d->base;
    VDecOutputDoneMsg message{};
    message.size = sizeof message;
    message.type = HFI_MSG_SESSION_OUTPUT_DONE;
    message.sessionId = base->sessionId;
    message.timestampHigh = f->input.timestampHigh;
    message.timestampLow = f->input.timestampLow;
    message.markTarget = f->input.markTarget;
    message.markData = f->input.markData;
    message.inputTag = f->input.inputTag;
    const bool picture = vpxDec_HasPicture(f);
    message.pictureType = picture ? (f->keyFrame != 0 ? kKeyPicture : kInterPicture) : 0;
    // Starts from the flags stored in the record; the tests below only add bits.
    uint32_t flags = f->flags;
    // A decoded picture that is not to be shown still goes out, so its buffer and tags reach the
    // host, but it is marked hidden.
    if (picture && f->showFrame == 0) {
        flags |= kHiddenFrame;
    } else if (f->headerError != 0) {
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    // In thumbnail mode an inter picture is marked corrupt even when its header had no error.
    if (picture && f->keyFrame == 0 && base->thumbnail != 0) {
        flags |= HFI_BUFFERFLAG_DATACORRUPT;
    }
    // When one input buffer holds three sub-frames, the first two carry this flag and the third
    // does not, so the host can tell when the input is used up.
    if (f->isSubFrame != 0 && f->lastOfInput == 0) {
        flags |= kNotLastOfInput;
    }
    if (picture && f->keyFrame != 0) {
        flags |= HFI_BUFFERFLAG_SYNCFRAME;
    }
    // The decoder still reads a reference after it is delivered, so the host must not write into
    // the buffer.
    if (f->isReference != 0) {
        flags |= HFI_BUFFERFLAG_READONLY;
    }
    // An end of stream without a buffer skips this block, and its message goes out with buffer
    // fields, size and length all zero.
    if (f->output != nullptr) {
        const uint32_t extradataSize = vDec_DescribeOutputBuffer(&message, f->output);
        const uint32_t buffer = message.packetBuffer;
        // A record without a picture still returns its buffer, with length 0.
        message.filledLength = picture ? f->planeBytes : 0;
        message.width = f->width;
        message.height = f->height;
        if (base->extradataEnabled[0] != 0 && message.extradataBuffer != 0 && f->eosType != kVpxEosNoBuffer) {
            flags |= WriteExtradata(d, f, message.extradataBuffer, extradataSize, VDEC_PORT_OUTPUT);
        }
        QuarnDiag_Printf(QUARN_DBG_LOW, "DeliverOutput releasing 0x%x ", static_cast<unsigned>(buffer));
        // True means no count is left on the buffer, so the record must forget it. When a VP9
        // reference is still held, the record keeps its output pointer, because the VP9 slots hold
        // the record and not the buffer.
        if (vDec_DetachDeliveredOutput(base, f->output, 0)) {
            // A VP9 reference stays held by its slot.
            QUARN_ASSERT(f->isReference == 0 || !vpxDec_IsVp9(d), kSource);
            QuarnDiag_Printf(QUARN_DBG_LOW, "Releasing buffer in deliverOutput num %d  0x%x\n",
                             static_cast<int>(base->outputsHeld), static_cast<unsigned>(buffer));
            f->output = nullptr;
        } else if (!vpxDec_IsVp9(d)) {
            // VP8 slots hold the buffer itself.
            f->output = nullptr;
        }
    }
    message.flags = flags;
    SendOutputDone(base, message);
    if (f->output2 != nullptr) {
        // The read-only and extradata bits describe the first buffer. They are taken out here, and
        // the second output earns its own extradata bit if it writes records.
        DeliverSecondOutput(d, f, message, flags & ~(HFI_BUFFERFLAG_READONLY | HFI_BUFFERFLAG_EXTRADATA));
    }
}

void vpxDec_ReleaseAllReferences(VpxDecoder* d) {
    QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec: Releasing References\n");
    if (vpxDec_IsVp9(d)) {
        vpxDec_ReleaseVp9Slots(d);
        QuarnDiag_Printf(QUARN_DBG_LOW, "vpxDec: References Released\n");
        return;
    }
    VbufHandle* slots[3] = {static_cast<VbufHandle*>(const_cast<void*>(d->vp8Slots.last)),
                            static_cast<VbufHandle*>(const_cast<void*>(d->vp8Slots.golden)),
                            static_cast<VbufHandle*>(const_cast<void*>(d->vp8Slots.altref))};
    // The slots are emptied before the releases, so the session never names a buffer it has given
    // up. A buffer that sits in two slots is released twice, once for each slot's count.
    d->vp8Slots = Vp8Slots{};
    for (VbufHandle*& slot : slots) {
        Release(d, slot);
    }
}

void vpxDec_RunReversePath(VpxDecoder* d) {
    while (VpxFrameInfo* f = vpxDec_Pop(&d->reorderQueue)) {
        // Old references go first, so their buffers are given back even when the record itself
        // delivers nothing.
        for (VbufHandle*& handle : f->release) {
            Release(d, handle);
        }
        if (f->markerState == 0) {
            // A record with neither a buffer nor this end-of-stream type sends no message here and
            // is just released.
            const bool deliver = f->eosType == kVpxEosNoBuffer || f->output != nullptr;
            if (f->decodable == 0 && f->eosType == kVpxNoEos) {
                // A frame that was not decoded should hold an output buffer exactly when its input
                // carries a mark, since the output-done message is what returns the mark to the
                // host.
                QUARN_ASSERT((f->input.markTarget != 0) == (f->output != nullptr), kSource);
            }
            if (deliver) {
                vpxDec_deliverOutput(d, f);
            }
        } else if (f->errorCode == VPX_ERROR_STREAM) {
            // A marker with a stream error has no picture to return, so the input is reported done
            // instead of a sequence change.
            vpxDec_SendInputDone(d, f);
        } else {
            SendSequenceChanged(d, f);
        }
        vpxDec_ReleaseFrame(f);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Reverse Queue is empty.");
    // Released records and buffers may be what the other steps are waiting for, so all three are
    // woken, even when the queue was empty from the start.
    vDec_Wake(d->base, kVDecStepForward);
    vDec_Wake(d->base, kVDecStepStream);
    vDec_Wake(d->base, kVDecStepPixel);
}
