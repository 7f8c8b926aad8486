// The messages that give an H.265 session's buffers back to the host: input done once a picture is
// decoded, output done for each picture leaving the DPB (crop, flags and extradata records), the release
// events of pictures the host had while they were still references, and the retirement of a task's output
// and release lists by the backward path.
#include <cstring>
#include <initializer_list>

#include "h265_dec_session.h"
#include "h26x_dec_framework.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_msg.h"

namespace {

constexpr uint32_t kFlagCorrupt = 0x8;
constexpr uint32_t kFlagReadOnly = 0x200;
constexpr uint32_t kFlagSyncFrame = 0x20;
constexpr uint32_t kFlagExtradata = 0x40;
constexpr uint32_t kFlagNotShown = 0x20000000;
constexpr uint32_t kFlagEndOfSequence = 0x200000;
// Tested against a task's input flags, whereas kFlagCorrupt, with the same value 0x8, goes into an
// output message. The two belong to different words and must not be mixed.
constexpr uint32_t kEndOfSequenceInput = 0x8;

// Modes 2 and 6 keep the primary output inside the decoder, while modes 1 and 5 below do the same
// for the second. For other modes both tests fail, and both outputs go to the host.
bool SecondOnly(uint32_t mode) {
    return mode == 2 || mode == 6;
}
bool PrimaryOnly(uint32_t mode) {
    return mode == 1 || mode == 5;
}

// Gives the session's single message buffer, cleared, so a message must be sent before the next is
// built. Fields a sender leaves alone go out as zero, which is how an unfilled buffer reports a
// filled length of 0.
VDecOutputDoneMsg* Message(H265DecSession* s) {
    auto* m = reinterpret_cast<VDecOutputDoneMsg*>(s->pipeline.messageBuffer);
    std::memset(m, 0, sizeof *m);
    return m;
}

// The picture's record goes: its buffers and user data back, the frame-info record free.
void FreeFrame(H265DecSession* s, uint32_t frame, bool dynamic) {
    // The frame must be below H265_DPB_RECORDS, which the callers check. Only in dynamic mode does
    // the primary buffer return to the decoder's own queue; otherwise the host owns it, and it has
    // been returned by a message or a release event.
    H265PictureRecord& r = s->pictures[frame];
    if (dynamic && r.outputAttached != 0) {
        VBUF_FreeDynBuf(&s->pipeline, s->pipeline.yuvQueue, &r.output);
    }
    if (r.coloc != nullptr) {
        (void)VBUF_Release(r.coloc);
        r.coloc = nullptr;
    }
    h265DecReleasePictureUserData(&r.extras);
    r.outputAttached = 0;
    r.output2Pending = 0;
    r.releaseOwed = 0;
    h265DpbReleaseFrmInfo(s->dpb, frame);
    h265DpbResetFrmInfo(&s->dpb->frames[frame]);
}

void SendRelease(H265DecSession* s, H265PictureRecord& r) {
    // An event goes out only for a buffer the host was given while the picture was still a
    // reference. The mark is cleared either way, so one picture cannot be released twice.
    if (r.releaseOwed != 0 && r.outputAttached != 0) {
        QuarnSendReleaseBufferEvent(&s->common, &s->control, &r.output, s->pipeline.messageBuffer);
    }
    r.releaseOwed = 0;
}

// The output-done messages of one picture: the primary unless only the second output goes to the host,
// the second unless only the primary does.
void SendPicture(H265DecSession* s, uint32_t frame, uint32_t flags) {
    H265PictureRecord& r = s->pictures[frame];
    const uint32_t mode = s->common.outputMode;
    if (!SecondOnly(mode) && r.outputAttached != 0) {
        (void)h265DecSendFbd(s, frame, r.output, flags, false);
    }
    // The read-only flag is taken off because release events are sent for the primary output
    // alone; the host would wait in vain for one on this buffer. Clearing output2Pending keeps
    // h265DecOutputPicture from returning the buffer again.
    if (!PrimaryOnly(mode) && r.output2Pending != 0) {
        (void)h265DecSendFbd(s, frame, r.output2, flags & ~kFlagReadOnly, true);
        r.output2Pending = 0;
    }
}

} // namespace

// Tells the host that an input buffer is finished, with the error code and the statistics of the
// picture decoded from it. The task's frame may lie outside the record table, in which case
// statistics and picture words go out as zero.
void h265DecSendEbd(H265DecSession* s, const H265PicTask* task, uint32_t errorCode) {
    auto* m = reinterpret_cast<VDecInputDoneMsg*>(s->pipeline.messageBuffer);
    vDec_BuildInputDone(m, s->common.sessionId, errorCode, &task->input, true);
    m->size = sizeof(VDecInputDoneMsg);
    m->pictureNumber = task->frame;
    const H265PictureRecord* r = task->frame < H265_DPB_RECORDS ? &s->pictures[task->frame] : nullptr;
    std::memset(m->statistics, 0, sizeof m->statistics);
    if (r != nullptr) {
        std::memcpy(m->statistics, r->statistics, sizeof m->statistics);
    }
    m->pictureWord = r != nullptr ? r->errorFlags : 0;
    m->intraPresent = 1;
    // The conditional applies to the whole && expression: 0x20 is sent when a record exists and
    // the lowest bit of its flags is set, otherwise 0.
    m->intraWord = r != nullptr && (r->flags & 1u) != 0 ? 0x20 : 0;
    QuarnDiag_Printf(QUARN_DBG_PERF, "EBD msg time %x addr %x iTag %x err %x\n",
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()), static_cast<unsigned>(m->packetBuffer),
                     static_cast<unsigned>(m->inputTag), static_cast<unsigned>(errorCode));
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
}

// Builds and sends the output-done message of one buffer. It returns 1 when a message went out and
// 0 when a discarded picture's buffer went back to its queue instead.
uint32_t h265DecSendFbd(H265DecSession* s, uint32_t frame, const H26xOutputRecord& output, uint32_t flags,
                        bool second) {
    const H26xDecSession& c = s->common;
    VDecOutputDoneMsg* m = Message(s);
    m->size = sizeof *m;
    m->type = HFI_MSG_SESSION_OUTPUT_DONE;
    m->sessionId = c.sessionId;
    m->stream = second ? 1 : 0;
    m->flags = flags;
    m->outputTag = output.outputTag;
    m->packetBuffer = output.buffer;
    m->extradataBuffer = output.extradata;
    m->allocLength = output.allocLength;
    H265PictureRecord* r = frame < H265_DPB_RECORDS ? &s->pictures[frame] : nullptr;
    if (r != nullptr) {
        m->markTarget = r->input.markTarget;
        m->markData = r->input.markData;
        const bool discard = s->dpb->frames[frame].discard != 0;
        if ((r->input.flags & HFI_BUFFERFLAG_EOS) == 0) {
            if (discard) {
                h265DecReleasePictureUserData(&r->extras);
                // A discarded picture needs a message only if it has an end of stream or a mark to
                // carry. If it has, the message is still sent, but without crop, extradata or
                // filled length.
                if ((flags & HFI_BUFFERFLAG_EOS) == 0 && m->markTarget == 0 && m->markData == 0) {
                    VBUF_FreeDynBuf(&s->pipeline, second ? s->pipeline.yuv2Queue : s->pipeline.yuvQueue,
                                    &output);
                    return 0;
                }
            }
            // Added to the flags and not assigned, so the read-only and end flags passed in by the
            // caller survive.
            m->flags |= r->input.flags;
            m->inputTag = r->input.inputTag;
            m->timestampHigh = r->input.timestampHigh;
            m->timestampLow = r->input.timestampLow;
            m->pictureType = r->pictureType;
            if (!discard && output.buffer != 0) {
                const uint32_t left = r->confWin[0], right = r->confWin[1], top = r->confWin[2],
                               bottom = r->confWin[3];
                // The window offsets count in units of two samples, hence the doubling. A
                // 1920x1088 picture with a bottom offset of 4 is reported as 1088 - 2 * 4 = 1080
                // lines.
                if (!second) {
                    m->word17 = 2 * left;
                    m->word18 = 2 * top;
                    m->width = r->width - 2 * (left + right);
                    m->height = r->height - 2 * (top + bottom);
                } else {
                    // The crop is scaled to the second output's size. For a 1088-line picture
                    // shown at 544 lines, a bottom offset of 4 gives 544 * 4 / 1088 = 2, so 544 -
                    // 2 * 2 = 540 lines. Doubling after the division keeps the offsets even. The
                    // record's width and height must not be zero here.
                    const uint32_t W2 = c.output2DisplayWidth, H2 = c.output2DisplayHeight;
                    m->word17 = 2 * (W2 * left / r->width);
                    m->word18 = 2 * (H2 * top / r->height);
                    m->width = W2 - 2 * (W2 * (left + right) / r->width);
                    m->height = H2 - 2 * (H2 * (top + bottom) / r->height);
                }
                if (c.extradataEnabled != 0 && output.extradata != 0 && s->core.params.activeSps != nullptr) {
                    m->flags |= kFlagExtradata;
                    (void)h265DecWriteExtradata(s->core.params.activeSps, r->extras, c.extradataEnabled,
                                                output.extradata, c.extradataSize,
                                                second ? 0 : r->extradataOffset, second ? 3 : 2);
                    // The records were written through the cache, so they are pushed out to memory
                    // before the message tells the host to read them.
                    QuarnCache_CleanInvalidateRange(output.extradata, c.extradataSize);
                }
                m->flags |= r->errorCtbs != 0 || r->errorFlags != 0 ? kFlagCorrupt : 0u;
                m->flags |= r->pictureType == 1 ? kFlagSyncFrame : 0u;
                // Either mark is enough. The picture is still sent, since its buffer has to get
                // back to the host, but it is flagged as not to be shown.
                m->flags |= s->dpb->frames[frame].noOutput != 0 || r->noOutput != 0 ? kFlagNotShown : 0u;
                m->filledLength = second ? c.output2Size : c.outputSize;
                // Moves bit 27 and those above it down to bit 0, so a mask of 0x08000000 is sent
                // as 1.
                m->word11 = r->extras.seiMask >> 27;
            }
        }
    }
    QuarnDiag_Printf(QUARN_DBG_PERF, "FBD msg is_output2 %d time %x addr %x nFlags %x filledLen %d\n",
                     second ? 1 : 0, static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(m->packetBuffer), static_cast<unsigned>(m->flags),
                     static_cast<int>(m->filledLength));
    QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
    return 1;
}

// Works through a finished task's two lists: first the pictures to output, then those no longer
// needed as references. A picture output while still a reference keeps its record until a later
// release entry frees it.
void h265DecRetirePicture(H265DecSession* s, const H265PicTask* task) {
    const H265OutList& list = task->outputs;
    // When only the second output goes to the host, primary buffers never leave the decoder. They
    // are then recycled through its queue and need no release events.
    const bool dynamic = SecondOnly(task->outputMode);
    // The last picture the task sends carries the end of stream (or of a sequence) of its input.
    const uint32_t last = (task->inputFlags & H265_INPUT_EOS_WITH_DATA) != 0 ? HFI_BUFFERFLAG_EOS
                          : (task->inputFlags & kEndOfSequenceInput) != 0    ? kFlagEndOfSequence
                                                                             : 0u;
    for (uint32_t i = 0; i < list.outputCount; ++i) {
        const uint32_t frame = list.outputs[i];
        if (frame >= H265_DPB_RECORDS) {
            continue;
        }
        H265PictureRecord& r = s->pictures[frame];
        const bool reference = list.stillReference[i] != 0;
        // With three outputs only the one at index 2 gets the end flag, because i + 1 must equal
        // the count. An end of stream takes precedence over an end of sequence when the input has
        // both.
        const uint32_t flags = (reference ? kFlagReadOnly : 0u) | (i + 1 == list.outputCount ? last : 0u);
        SendPicture(s, frame, flags);
        if (reference) {
            // The host now holds a buffer the decoder still reads, so it is owed an event once the
            // reference ends. None is owed for a discarded picture or for a primary buffer that
            // stays inside.
            r.releaseOwed = !dynamic && s->dpb->frames[frame].discard == 0 ? 1 : 0;
        } else {
            FreeFrame(s, frame, dynamic);
        }
    }
    for (uint32_t i = 0; i < list.releaseCount; ++i) {
        const uint32_t frame = list.releases[i];
        if (frame >= H265_DPB_RECORDS) {
            continue;
        }
        if (!dynamic) {
            // This must precede FreeFrame, which clears the very marks SendRelease tests.
            SendRelease(s, s->pictures[frame]);
        }
        FreeFrame(s, frame, dynamic);
    }
}

// Hands back the output buffers the session still holds, without picture data, and drops the
// records' side buffers and user data. Unlike FreeFrame it leaves the DPB's own frame entries
// untouched.
void h265DecOutputPicture(H265DecSession* s) {
    if (s->eosOutputHeld != 0) {
        // The buffers an end of stream took for its own message go back unfilled.
        for (const H26xOutputRecord* held : {&s->eosOutput, &s->eosOutput2}) {
            // A zero address means that no buffer was taken for this output, as when only one of
            // the two is in use.
            if (held->buffer != 0) {
                auto* m = Message(s);
                vDec_BuildOutputReturn(m, s->common.sessionId, held == &s->eosOutput2 ? 1 : 0,
                                       held->allocLength, held->outputTag, held->buffer, held->extradata);
                QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
            }
        }
        // Cleared so that h265DecSendEosFbd fetches fresh buffers next time and does not use the
        // ones just returned.
        s->eosOutputHeld = 0;
    }
    for (uint32_t frame = 0; frame < H265_DPB_RECORDS; ++frame) {
        H265PictureRecord& r = s->pictures[frame];
        if (r.outputAttached != 0) {
            // A picture with a release owed has already had its output-done message, so the host
            // gets only the release event. An attached buffer without that mark is returned
            // unfilled.
            if (r.releaseOwed != 0) {
                SendRelease(s, r);
            } else {
                auto* m = Message(s);
                vDec_BuildOutputReturn(m, s->common.sessionId, 0, r.output.allocLength, r.output.outputTag,
                                       r.output.buffer, r.output.extradata);
                QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
            }
        }
        if (r.output2Pending != 0) {
            auto* m = Message(s);
            vDec_BuildOutputReturn(m, s->common.sessionId, 1, r.output2.allocLength, r.output2.outputTag,
                                   r.output2.buffer, r.output2.extradata);
            QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
        }
        if (r.coloc != nullptr) {
            (void)VBUF_Release(r.coloc);
            r.coloc = nullptr;
        }
        h265DecReleasePictureUserData(&r.extras);
        r.outputAttached = 0;
        r.output2Pending = 0;
        r.releaseOwed = 0;
    }
}

void h265DecSendEosFbd(H265DecSession* s, const H265PicTask* task) {
    const uint32_t mode = s->common.outputMode;
    H26xOutputRecord primary{};
    H26xOutputRecord second{};
    // Buffers already held for the end of stream are used first, and the held mark is cleared so
    // they are not sent twice. Otherwise new ones are fetched; if that yields none, the function
    // ends without a message.
    if (s->eosOutputHeld != 0) {
        primary = s->eosOutput;
        second = s->eosOutput2;
        s->eosOutputHeld = 0;
    } else if (vDec_GetPhyYuvBufs(&s->common, &s->pipeline, &primary, &second) == 0) {
        return;
    }
    // Sends an empty buffer flagged as end of stream. Timestamps and marks come from the task's
    // input, and the filled length stays at the zero Message left.
    const auto send = [&](const H26xOutputRecord& output, bool isSecond) {
        VDecOutputDoneMsg* m = Message(s);
        m->size = sizeof *m;
        m->type = HFI_MSG_SESSION_OUTPUT_DONE;
        m->sessionId = s->common.sessionId;
        m->stream = isSecond ? 1 : 0;
        m->flags = HFI_BUFFERFLAG_EOS;
        m->timestampHigh = task->input.timestampHigh;
        m->timestampLow = task->input.timestampLow;
        m->markTarget = task->input.markTarget;
        m->markData = task->input.markData;
        m->outputTag = output.outputTag;
        m->packetBuffer = output.buffer;
        m->extradataBuffer = output.extradata;
        m->allocLength = output.allocLength;
        QuarnHostDriver_SendSessionMsg(s->control.hostDriver, s->pipeline.messageBuffer);
    };
    if (!SecondOnly(mode)) {
        send(primary, false);
    }
    // Unlike the primary, the second output must also be active, because a mode that allows it
    // does not by itself mean it is running.
    if (!PrimaryOnly(mode) && H26xSecondOutputActive(&s->common)) {
        send(second, true);
    }
}
