// Buffer commands: SET_BUFFERS registers the internal buffers, RELEASE_BUFFER takes them back, the
// empty-buffer command queues one raw input frame and the fill-buffer command one bitstream buffer. A
// refusal before the state check posts an event; one after it returns the buffer at once with its
// done message carrying the status.
#include <cstring>

#include "quarn_cache.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_venc_buffer_msgs.h"
#include "quarn_venc_commands.h"
#include "quarn_venc_components.h"
#include "quarn_venc_secure_table.h"
#include "quarn_venc_session.h"
#include "vbuffer.h"

namespace {

// Sources passed to assert_loop; the handlers below report an expected refusal through events or
// done messages instead, and return 0.
constexpr const char* kSource = QUARN_VENC_SESSION_SOURCE;
// Eight words of four bytes come before the entries, which is why BUF_ENTRIES is 8. Changing one
// without the other would break both the size check and the entry reads.
constexpr uint32_t kBufferHeader = 32;
constexpr uint32_t kEtbSize = 64;
constexpr uint32_t kFtbSize = 44;
// The reply takes 20 bytes plus 4 per buffer, so the largest count let through, 507, makes 20 +
// 2028 = 2048 bytes.
constexpr uint32_t kReleaseReplyLimit = 508;
constexpr uint32_t kParamSetCopy = 2048; // the largest synchronous parameter-set copy

// SET_BUFFERS and RELEASE_BUFFER packet words.
enum BufferWord : uint32_t {
    BUF_TYPE = 3,
    BUF_SIZE = 4,
    BUF_EXTRADATA = 5,
    BUF_FLAG = 6,
    BUF_COUNT = 7,
    BUF_ENTRIES = 8
};
// Empty-buffer command words.
enum EtbWord : uint32_t {
    ETB_TS_HI = 4,
    ETB_TS_LO = 5,
    ETB_FLAGS = 6,
    ETB_ALLOC = 9,
    ETB_FILLED = 10,
    ETB_OFFSET = 11,
    ETB_TAG = 12,
    ETB_BUFFER = 13,
    ETB_EXTRADATA = 14,
};
// Fill-buffer command words.
enum FtbWord : uint32_t {
    FTB_OFFSET = 4,
    FTB_ALLOC = 5,
    FTB_TAG = 7,
    FTB_BUFFER = 8,
    FTB_EXTRADATA = 9,
    FTB_EXTRADATA_SIZE = 10
};

constexpr uint32_t kTypeOutput = 2;
constexpr uint32_t kTypeOutput2 = 3;
constexpr uint32_t kTypePersist = 4;

QuarnVencSession* Session(void* object) {
    assert_loop(object != nullptr ? 1 : 0, __LINE__, kSource, nullptr);
    return static_cast<QuarnVencSession*>(object);
}

// The internal-buffer slot of a buffer type, or -1.
int32_t InternalSlot(uint32_t type) {
    // Output types 2 and 3 also give -1 here, so callers must handle them before reading -1 as an
    // unsupported type. The result indexes internalBufs and, in the release command, a table of
    // four log texts, so the slots must stay within 0 to 3 in that table's order.
    switch (type) {
    case 4:
        return static_cast<int32_t>(VencInternalBuffer::Persist);
    case 6:
        return static_cast<int32_t>(VencInternalBuffer::Scratch);
    case 7:
        return static_cast<int32_t>(VencInternalBuffer::Scratch1);
    case 8:
        return static_cast<int32_t>(VencInternalBuffer::Scratch2);
    default:
        return -1;
    }
}

// The size checks SET_BUFFERS and RELEASE_BUFFER share: the expected packet size in *expected, or false
// after the event (event code in *code, 0 when a later check reports).
bool ExpectedSize(QuarnVencSession* s, const uint32_t* packet, uint64_t* expected, const char* function) {
    // The count comes from the host, so it is widened to 64 bits before the multiplication. Two
    // output buffers give 32 + 2 * 8 = 48 bytes, one scratch buffer 32 + 4 = 36. On false the
    // event is already posted and the caller just returns 0.
    const uint32_t type = packet[BUF_TYPE];
    const uint64_t n = packet[BUF_COUNT];
    const bool pairs = type == kTypeOutput || type == kTypeOutput2;
    if (pairs && n > 0x1FFFFFFF) {
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver:  QuarnEncoder: Integer overflow has occured. NumBuffers is too large",
            function, __LINE__);
        return false;
    }
    *expected = kBufferHeader + n * (pairs ? 8 : 4);
    // Pairs need this even after the count limit: 0x1FFFFFFF entries pass that test but come to
    // 0xFFFFFFF8 + 32, which is over 32 bits. For one-word entries it is the sole bound on the
    // count here.
    if (*expected > 0xFFFFFFFFu) {
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver:  QuarnEncoder: Integer overflow has occured!",
                         function, __LINE__);
        return false;
    }
    return true;
}

// Serves three callers through kind: 1 is an input frame, 2 an output buffer, and SET_BUFFERS
// passes the scratch type 6, 7 or 8, which matches neither null test, so a scratch address of 0
// passes. A failure posts its own event; the empty-buffer and fill-buffer commands then send a
// done message as well.
bool encValidateBuffer(QuarnVencSession* s, const uint32_t* addresses, uint32_t allocLen, uint32_t count,
                       uint32_t kind, uint32_t endOfStream) {
    const uint32_t address = addresses[0];
    // The units write frames, bitstreams and scratch through the buffers the host names: one laid over the
    // host interface's queue table, headers, queues or failure-reason buffer would have them write over
    // the queues, so it is refused.
    if (address != 0 && HFI_OverlapsHostLayout(address, allocLen)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): buffer %x of %u bytes lies over the host queues!\n",
                         __func__, __LINE__, static_cast<unsigned>(address), static_cast<unsigned>(allocLen));
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, address);
        return false;
    }
    if (kind == 2 && address == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): NULL pointer in FTB cmd \n", __func__, __LINE__);
        QuarnVencPostError(s, QUARN_VENC_ERR_NULL_POINTER, address);
        return false;
    }
    if (kind == 1 && address == 0) {
        if (endOfStream == 0) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): NULL pointer in ETB cmd \n", __func__, __LINE__);
            QuarnVencPostError(s, QUARN_VENC_ERR_NULL_POINTER, address);
            return false;
        }
        assert_loop(count == 1 ? 1 : 0, __LINE__, kSource, nullptr);
    }
    return true;
}

// Echoes the host's own words, so the host can match the returned buffer by tag and address. It
// must be given the command packet and not the copy made for queuing, whose filled length may have
// been set to 0.
void RefuseInput(QuarnVencSession* s, const uint32_t* packet, uint32_t status) {
    const VencEbdMessage ebd = QuarnVencMakeEbd(s->nSessionId, status, packet[ETB_OFFSET], packet[ETB_FILLED],
                                                packet[ETB_TAG], packet[ETB_BUFFER], packet[ETB_EXTRADATA]);
    QuarnVencSendMsg(s, ebd.words);
    QuarnDiag_Printf(
        QUARN_DBG_PERF,
        "venc_EmptyThisBuffer Send back EBD with error OX Session %x, EBD msg %x, Addr %x. size %d  flag: "
        "%x \n",
        static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(QUARN_VENC_MSG_EBD),
        static_cast<unsigned>(packet[ETB_BUFFER]), static_cast<int>(packet[ETB_FILLED]), 0u);
}

void RefuseOutput(QuarnVencSession* s, const uint32_t* packet, uint32_t status) {
    VencFbdMessage fbd = QuarnVencMakeFbd(s->nSessionId);
    fbd.words[FBD_STATUS] = status;
    // The length reported is the session's current output size, not the FTB_ALLOC value the host
    // sent, and 0 when no buffer was named.
    fbd.words[FBD_ALLOC_LEN] = packet[FTB_BUFFER] != 0 ? s->param.outputBufferSize : 0;
    fbd.words[FBD_OUTPUT_TAG] = packet[FTB_TAG];
    fbd.words[FBD_BUFFER] = packet[FTB_BUFFER];
    fbd.words[FBD_EXTRADATA] = packet[FTB_EXTRADATA];
    QuarnVencSendMsg(s, fbd.words);
    QuarnDiag_Printf(QUARN_DBG_PERF,
                     "venc_FillThisBuffer OX Session %x, FBD msg %x, Addr %x. size %d  flag: %x \n",
                     static_cast<unsigned>(s->nSessionId), static_cast<unsigned>(QUARN_VENC_MSG_FBD),
                     static_cast<unsigned>(packet[FTB_BUFFER]), 0, 0u);
}

void Signal(SignalRef* signal) {
    if (signal != nullptr) {
        (void)QuarnSignal_Set(signal);
    }
}

// A smaller output buffer shrinks the output size of the session: every window derived from it must still
// lie inside (the synchronous parameter-set copy, the VP8 token partition).
bool ShrinkOutput(QuarnVencSession* s, uint32_t size) {
    // The session's fields are assigned after the checks, so a refusal leaves them as they were.
    // The one caller passes less than the current outputBufferSize, so the size can go down here
    // but not up.
    VencSharedParam& p = s->param;
    if (size < kParamSetCopy) {
        return false;
    }
    uint32_t firstPartition = p.firstPartitionSize;
    if (p.codec == QUARN_VENC_CODEC_VP8) {
        // For VP8 the first partition gets 2048 bytes plus a quarter of the rest, rounded up to
        // 256: a size of 4096 gives 2048 + 512 = 2560. A size of 2048 gives 2048, which leaves
        // nothing for the tokens and is refused.
        firstPartition = ((size - 2048) / 4 + 0x8FF) & ~255u;
        if (firstPartition >= size) {
            return false;
        }
    }
    p.firstPartitionSize = firstPartition;
    p.bitstreamBufSize = size;
    p.outputBufferSize = size;
    return true;
}

} // namespace

// Checks run from packet shape to session state to the buffer itself, and nothing is stored until
// they have passed; a refusal posts an event and returns 0. A scratch address of 0 is stored as
// given, and the carving treats it as not registered. Registering a type again replaces the
// earlier address and size.
uint32_t venc_SessionSetBuffers(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    const uint32_t type = packet[BUF_TYPE];
    if (type == kTypeOutput2) {
        QuarnVencPostError(s, QUARN_VENC_ERR_SECURE_BUFFER, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HFI_BUFFER_OUTPUT2 is not supported.\n", __func__,
                         __LINE__);
        return 0;
    }
    const bool oneBuffer = packet[BUF_COUNT] == 1;
    if (type != kTypeOutput && !oneBuffer) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Set Internal buffer nNumBuffers must be 1!\n", __func__,
                         __LINE__);
    }
    uint64_t expected = 0;
    if (!ExpectedSize(s, packet, &expected, __func__)) {
        return 0;
    }
    // The wrong count was logged above but is refused here, after the overflow checks, so a count
    // too large for the packet size is reported as out of range and a merely wrong one as a bad
    // parameter.
    if (type != kTypeOutput && !oneBuffer) {
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, 0);
        return 0;
    }
    if (packet[0] != expected) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): SessionSetBuffers, packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(expected));
        return 0;
    }
    if (s->eState != QUARN_VENC_STATE_LOADED) {
        QuarnVencPostError(s, QUARN_VENC_ERR_WRONG_STATE, 0);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver: Quarn Encoder, Set Buffers Command received in Invalid State %d", __func__,
            __LINE__, static_cast<int>(s->eState));
        return 0;
    }
    const uint32_t address = packet[BUF_ENTRIES];
    const uint32_t size = packet[BUF_SIZE];
    const int32_t slot = InternalSlot(type);
    if (type == kTypeOutput) {
        // Output buffers arrive with the fill-buffer command.
    } else if (slot < 0) {
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Un-supported set buffer type.\n", __func__, __LINE__);
        return 0;
    } else if (type == kTypePersist && (address == 0 || size == 0)) {
        // The persist buffer has its own test: unlike scratch, it may not be registered with a
        // null address or a size of 0.
        QuarnVencPostError(s, QUARN_VENC_ERR_FATAL, 0);
        return 0;
    } else {
        if (type != kTypePersist && !encValidateBuffer(s, &packet[BUF_ENTRIES], size, 1, type, 0)) {
            return 0;
        }
        s->internalBufs[slot] = {address, size};
    }
    QuarnCache_CleanInvalidateAll();
    return 1;
}

// Gives buffers back in the loaded or idle state. The packet's addresses are not compared with the
// registered ones: the type decides what is released, and the addresses just fill the reply. A
// type whose slot is already empty still succeeds and is answered when a reply was asked for.
uint32_t venc_SessionReleaseBuffers(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "RELEASE_BUFFER\n");
    uint64_t expected = 0;
    if (!ExpectedSize(s, packet, &expected, __func__)) {
        return 0;
    }
    if (packet[0] != expected) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver:  venc_SessionReleaseBuffers packet size %d wrong -- expect %d !\n", __func__,
            __LINE__, static_cast<int>(packet[0]), static_cast<int>(expected));
        return 0;
    }
    // A state change may still be under way when the command arrives; waiting first lets the test
    // below see the settled state.
    QuarnVencWaitStateChange(s);
    if (s->eState != QUARN_VENC_STATE_LOADED && s->eState != QUARN_VENC_STATE_IDLE) {
        QuarnVencPostError(s, QUARN_VENC_ERR_WRONG_STATE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Release Buffer Command received in Invalid State %d",
                         __func__, __LINE__, static_cast<int>(s->eState));
        return 0;
    }
    const uint32_t type = packet[BUF_TYPE];
    const uint32_t n = packet[BUF_COUNT];
    const bool reply = packet[BUF_FLAG] == 1;
    // The reply lists every buffer: one that would not fit the message is refused before anything is
    // released.
    if (reply && (n > 0x3FFFFFFF || n >= kReleaseReplyLimit)) {
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  QuarnEncoder: Overflow has occured. NumBuffers is too large",
                         __func__, __LINE__);
        return 0;
    }
    if (type == kTypeOutput) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Releasing OUTPUT buffers\n");
        // The pool goes as a whole, whatever count the packet names, and the held count returns to
        // 0 with it. With no buffer held the pool is left in place.
        if (s->nOutputBufsHeld != 0) {
            VBUF_DestroyPool(&s->hOutputPool);
            s->nOutputBufsHeld = 0;
        }
    } else if (type == kTypeOutput2 || InternalSlot(type) < 0) {
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, type == kTypeOutput2 ? 0 : 0x20003);
        return 0;
    } else {
        static constexpr const char* kReleaseTexts[4] = {
            "Releasing Internal PERSIST buffers\n", "Releasing Internal SCRATCH buffers\n",
            "Releasing Internal SCRATCH_1 buffers\n", "Releasing Internal SCRATCH_2 buffers\n"};
        const int32_t slot = InternalSlot(type);
        QuarnDiag_Printf(QUARN_DBG_HIGH, "%s", kReleaseTexts[slot]);
        VencInternalBufferSlot& buffer = s->internalBufs[slot];
        // Type 8 clears its slot without looking at the address and without cache maintenance. For
        // the other types the cache is cleaned when a reply was asked for, before the reply tells
        // the host that the buffer is its own again.
        if (buffer.address != 0 || type == 8) {
            if (type != 8 && reply) {
                QuarnCache_CleanInvalidateAll();
            }
            buffer = {0, 0};
        }
    }
    if (reply) {
        uint32_t* message = s->pPropertyReplyBuf;
        // Output entries are two words apart and the first of each pair is returned: for two
        // output buffers, packet words 8 and 10 go to message words 5 and 6, and the message size
        // is 20 + 8 = 28 bytes.
        const uint32_t stride = type == kTypeOutput ? 2 : 1;
        message[0] = 20 + 4 * n;
        message[1] = QUARN_VENC_MSG_RELEASE_BUFFERS;
        message[2] = s->nSessionId;
        message[3] = QUARN_VENC_OK;
        message[4] = n;
        for (uint32_t i = 0; i < n; ++i) {
            message[5 + i] = packet[BUF_ENTRIES + i * stride];
        }
        QuarnVencSendMsg(s, message);
    }
    return 1;
}

// Takes one frame in three stages: packet checks that post an event, checks after the state wait
// that send the frame back, then queuing. The secure-table test comes after the wait but still
// posts an event and sends nothing back. Timestamp and end-of-stream state change once the frame
// is queued, so a refused frame leaves them alone.
uint32_t venc_EmptyThisBuffer(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    VencSharedParam& p = s->param;
    QuarnDiag_Printf(QUARN_DBG_PERF, "ETB cmd %x, Addr %x.\n",
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(packet[ETB_BUFFER]));
    if (packet[0] != kEtbSize) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB packet size %d wrong -- expect %d !\n", __func__,
                         __LINE__, static_cast<int>(packet[0]), static_cast<int>(kEtbSize));
        return 0;
    }
    const bool eos = (packet[ETB_FLAGS] & QUARN_VENC_FLAG_EOS) != 0;
    const uint32_t alloc = packet[ETB_ALLOC];
    const uint32_t frame = p.inputYuvSize;
    // Written as a subtraction so that offset plus frame size cannot wrap; testing alloc < frame
    // first keeps the subtraction from going below 0. With 1000 bytes allocated and a frame of
    // 900, offset 100 passes and 101 is refused. An end-of-stream command is exempt because it may
    // have no buffer.
    if (!eos && (alloc < frame || alloc - frame < packet[ETB_OFFSET])) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): ETB offset size %d[--expected is less than %d]or allocLen %d [expected is greater than "
            "%d] is wrong!\n",
            __func__, __LINE__, static_cast<int>(packet[ETB_OFFSET]), static_cast<int>(alloc - frame),
            static_cast<int>(alloc), static_cast<int>(frame));
        QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
        return 0;
    }
    if ((packet[ETB_FLAGS] & QUARN_VENC_FLAG_EXTRADATA) != 0 && packet[ETB_EXTRADATA] == 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB extra data buffer pointer is NULL!\n", __func__,
                         __LINE__);
        QuarnVencPostError(s, QUARN_VENC_ERR_NULL_POINTER, packet[ETB_EXTRADATA]);
        return 0;
    }
    QuarnVencWaitStateChange(s);
    if (VencSecTable* table = QuarnVencSecTable()) {
        if (!QuarnVencSecTableTakeInput(table, packet[ETB_BUFFER])) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Sec_Cam: Invalid input buffer found", __func__,
                             __LINE__);
            QuarnVencPostError(s, QUARN_VENC_ERR_SECURE_BUFFER, 0);
            return 0;
        }
    }
    if (s->eState != QUARN_VENC_STATE_EXECUTING && s->eState != QUARN_VENC_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB received in wrong state!\n", __func__, __LINE__);
        RefuseInput(s, packet, QUARN_VENC_ERR_WRONG_STATE);
        return 0;
    }
    if (!encValidateBuffer(s, &packet[ETB_BUFFER], alloc, 1, 1, eos ? 1 : 0)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB failed buffer validation!\n", __func__, __LINE__);
        RefuseInput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The hardware reads the planes of a frame through 256-byte aligned buffer descriptors: a frame whose
    // buffer is off that grid cannot be coded.
    if (packet[ETB_BUFFER] != 0 && packet[ETB_FILLED] != 0 &&
        ((packet[ETB_BUFFER] + p.lumaOffset) & 0xFFu) != 0) {
        // The address counts together with the luma offset: 0x1080 with an offset of 0x80 gives
        // 0x1100 and passes. A null address or a filled length of 0 skips the test, as there is no
        // picture to read.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB buffer off the 256-byte grid!\n", __func__, __LINE__);
        RefuseInput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "TS_LOG: nTimeStampHi=%d, nTimeStampLo=%d\n",
                     static_cast<int>(packet[ETB_TS_HI]), static_cast<int>(packet[ETB_TS_LO]));
    // Queuing works on a copy so that the filled length can be changed while the command packet
    // keeps the host's values for a refusal.
    uint32_t frameWords[kEtbSize / 4];
    std::memcpy(frameWords, packet, kEtbSize);
    const uint64_t time = (uint64_t{packet[ETB_TS_HI]} << 32) | packet[ETB_TS_LO];
    // With rcFrameMode set, time may stand still but not run backwards. A late end-of-stream
    // command is still taken, with its filled length set to 0, so the end is not lost; a late
    // ordinary frame is sent back unless bEosSeen is 1.
    if (time < s->nLastTimestamp && p.rcFrameMode != 0) {
        if (eos) {
            frameWords[ETB_FILLED] = 0;
        } else if (s->bEosSeen != 1) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB with invalid timestamp!\n", __func__, __LINE__);
            RefuseInput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
            return 0;
        }
    }
    QuarnDiag_Printf(QUARN_DBG_MED, "ETB FrameIdx %x \n", static_cast<unsigned>(s->input.nFrameIndex));
    // A frame with no free descriptor to take it is returned, never written over a queued one.
    if (QuarnVencQueueInputFrame(s, &s->input, frameWords) == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): ETB with no free input descriptor!\n", __func__, __LINE__);
        RefuseInput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (eos) {
        s->bEosSeen = 1;
        // Clearing the time lets the next stream start from a timestamp lower than the last one of
        // this stream.
        s->nLastTimestamp = 0;
    } else {
        s->bEosSeen = 0;
        s->nLastTimestamp = time;
    }
    // The signal comes after the frame is queued and the session state updated, so a woken worker
    // finds both in place.
    if (s->pWorker != nullptr) {
        Signal(s->pWorker->ownSignal);
    }
    return 1;
}

// Takes one bitstream buffer into the output pool and wakes the stages that may be waiting for it.
// The session's output size may be lowered on the way to suit the buffer, and later buffers are
// then measured against the smaller size.
uint32_t venc_FillThisBuffer(void* object, const uint32_t* packet) {
    QuarnVencSession* s = Session(object);
    VencSharedParam& p = s->param;
    QuarnDiag_Printf(QUARN_DBG_PERF, "FTB cmd %x, Addr %x.\n",
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()),
                     static_cast<unsigned>(packet[FTB_BUFFER]));
    if (packet[0] != kFtbSize) {
        QuarnVencPostError(s, QUARN_VENC_ERR_PACKET_SIZE, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  FillThisBuffer packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(kFtbSize));
        return 0;
    }
    const uint32_t alloc = packet[FTB_ALLOC];
    const uint32_t offset = packet[FTB_OFFSET];
    const uint32_t size = p.outputBufferSize;
    // Compared by subtraction so that offset plus size cannot wrap. A short buffer is not refused
    // outright: with an output size of 4096, a 4096-byte buffer at offset 512 leaves 3584 bytes,
    // and that becomes the new output size.
    if (alloc < size || offset > alloc - size) {
        QuarnDiag_Printf(
            QUARN_DBG_HIGH,
            "Warning: FTB offset size %d[--expected is less than %d]or allocLen %d [expected is greater "
            "than %d] is wrong!\n",
            static_cast<int>(offset), static_cast<int>(alloc - size), static_cast<int>(alloc),
            static_cast<int>(size));
        // An offset beyond the buffer, or a buffer too small for the windows the output size implies, is
        // refused like an empty-buffer command out of range.
        if (offset > alloc || !ShrinkOutput(s, alloc - offset)) {
            QuarnVencPostError(s, QUARN_VENC_ERR_OUT_OF_RANGE, 0);
            return 0;
        }
    }
    if (p.extradataAny != 0 &&
        (packet[FTB_EXTRADATA] == 0 || packet[FTB_EXTRADATA_SIZE] < p.extradataAreaSize)) {
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): FTB extra data buffer pointer/size[%d] is wrong, expected is greater than %d !\n",
            __func__, __LINE__, static_cast<int>(packet[FTB_EXTRADATA_SIZE]),
            static_cast<int>(p.extradataAreaSize));
        QuarnVencPostError(s, QUARN_VENC_ERR_NULL_POINTER, packet[FTB_EXTRADATA]);
        return 0;
    }
    QuarnVencWaitStateChange(s);
    if (VencSecTable* table = QuarnVencSecTable()) {
        if (!QuarnVencSecTableTakeOutput(table, packet[FTB_BUFFER])) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Sec_Cam: Invalid output buffer found", __func__,
                             __LINE__);
            QuarnVencPostError(s, QUARN_VENC_ERR_SECURE_BUFFER, 0);
            return 0;
        }
    }
    if (s->eState != QUARN_VENC_STATE_EXECUTING && s->eState != QUARN_VENC_STATE_PAUSED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FTB received in Invalid State %d", __func__, __LINE__,
                         static_cast<int>(s->eState));
        RefuseOutput(s, packet, QUARN_VENC_ERR_WRONG_STATE);
        return 0;
    }
    if (!encValidateBuffer(s, &packet[FTB_BUFFER], alloc, 1, 2, 0)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FTB failed buffer validation!\n", __func__, __LINE__);
        RefuseOutput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The hardware writes the stream through a 256-byte aligned buffer descriptor.
    if ((packet[FTB_BUFFER] & 0xFFu) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FTB buffer off the 256-byte grid!\n", __func__, __LINE__);
        RefuseOutput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    // The output pool exists once the host gave the output buffer count; a buffer it already holds is
    // not taken twice.
    if (s->hOutputPool == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FTB before the output buffer count!\n", __func__,
                         __LINE__);
        RefuseOutput(s, packet, QUARN_VENC_ERR_BAD_PARAMETER);
        return 0;
    }
    if (VBUF_AttachBuf(s->hOutputPool, p.bitstreamBufSize, p.extradataAreaSize, packet[FTB_BUFFER],
                       packet[FTB_EXTRADATA], p.extradataAny, packet[FTB_TAG]) != 1) {
        // This refusal posts an event and sends no done message, unlike the ones just above: the
        // message would hand the host a buffer that the session still holds.
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): FTB with a buffer the session already holds!\n", __func__,
                         __LINE__);
        QuarnVencPostError(s, QUARN_VENC_ERR_BAD_PARAMETER, packet[FTB_BUFFER]);
        return 0;
    }
    // The release command destroys the pool when this count is nonzero, so it must rise with each
    // successful attach.
    ++s->nOutputBufsHeld;
    SignalRef* vppsg = s->pVppsg != nullptr ? s->pVppsg->ownSignal : nullptr;
    SignalRef* vspap = s->pVspap != nullptr ? s->pVspap->ownSignal : nullptr;
    // Without the flag one stage is woken: vspap in pipeline mode 1, vppsg otherwise. With
    // bVPPSGNeedOutput set, vppsg is woken in either mode, and in mode 1 vspap is woken too, so
    // neither is left waiting for a buffer that has arrived.
    if (s->bVPPSGNeedOutput != 0) {
        Signal(vppsg);
        if (p.pipelineMode == 1) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "pVencFWObj->bVPPSGNeedOutput wakeup vppsg\n");
            Signal(vspap);
        }
    } else {
        Signal(p.pipelineMode == 1 ? vspap : vppsg);
    }
    ++s->nOutputBufNo;
    QuarnDiag_Printf(QUARN_DBG_LOW, "FW Encoder: OX Session output buffer No. %d, Addr: %x\n",
                     static_cast<int>(s->nOutputBufNo), static_cast<unsigned>(packet[FTB_BUFFER]));
    return 1;
}
