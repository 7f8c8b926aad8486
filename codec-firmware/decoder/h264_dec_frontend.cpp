// The H.264 session front end: creation and its unwinding, the operation table, Destroy and Abort.
#include <cstring>

#include "h264_dec_session.h"
#include "h264_nal_walk.h"
#include "h264_parse_mode.h"
#include "h264_pic_task.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "hal_memory.h"
#include "memheap.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_hfi_packet.h"
#include "quarn_main_task.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_session.h"

namespace {

constexpr const char* kSource = "zrm_h264_decoder";
constexpr uint32_t kT35Extradata = 0x4000;

// The operation table passes sessions as plain pointers; the cast relies on h264Dec_Initialize
// having bound an H264DecSession.
H264DecSession* Session(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<H264DecSession*>(object);
}

// Generates one table entry per framework handler, for those that take nothing beyond the three
// session parts and the packet. Handlers that need an extra hook or a check of their own are
// written out below.
#define H264_SLOT(name, handler)                                                                             \
    uint32_t name(void* object, const uint32_t* packet) {                                                    \
        H264DecSession* s = Session(object);                                                                 \
        QUARN_ASSERT(packet != nullptr, kSource);                                                            \
        return handler(&s->control, &s->common, &s->pipeline, packet);                                       \
    }

H264_SLOT(h264Dec_Suspend, vDec_Suspend)
H264_SLOT(h264Dec_Resume, vDec_Resume)
H264_SLOT(h264Dec_Flush, vDec_Flush)
H264_SLOT(h264Dec_ReleaseResources, vDec_ReleaseResources)
H264_SLOT(h264Dec_ReleaseBuffers, vDec_ReleaseBuffer)
H264_SLOT(h264Dec_EmptyBuffer, vDec_EmptyBuffer)
H264_SLOT(h264Dec_FillBuffer, vDec_FillBuffer)
#undef H264_SLOT

uint32_t h264Dec_LoadResources(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    return vDec_LoadResources(&s->control, &s->common, &s->pipeline, packet);
}

uint32_t h264Dec_Start(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    return vDec_StartSession(&s->control, &s->common, &s->pipeline, packet);
}

uint32_t h264Dec_Stop(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    return vDec_StopSession(&s->control, &s->common, &s->pipeline, packet);
}

uint32_t h264Dec_SetBuffers(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    // The hook lets the framework hand over the slice memory, which h264Dec_AttachSmBuffers splits
    // for the H.264 pool.
    return vDec_SetBuffers(&s->control, &s->common, &s->pipeline, packet, h264Dec_AttachSmBuffers);
}

// The H.264 property hook: no property of its own beyond the framework's.
uint32_t h264Dec_SetIntProperty(H26xDecControl*, const uint32_t*, uint32_t) {
    return 0xE;
}

uint32_t h264Dec_SetProperty(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    // The result is kept while the parser switches are refreshed from the pipeline and the common
    // part. This happens whatever the framework returns, so the copies in the core follow the
    // state that it left behind.
    const uint32_t result =
        vDec_SetProperty(&s->control, &s->common, &s->pipeline, packet, h264Dec_SetIntProperty);
    // The user-data properties switch the SEI parser's capture: unregistered payloads into the pool the
    // property made, T.35 payloads recorded for the output's extradata.
    s->core.userDataPool = s->pipeline.seiPool;
    s->core.seiUserDataEnabled = s->pipeline.seiPool != nullptr ? 1 : 0;
    s->core.seiT35Enabled = (s->common.extradataEnabled & kT35Extradata) != 0 ? 1 : 0;
    return result;
}

uint32_t h264Dec_GetProperty(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    return vDec_GetProperty(&s->control, &s->common, &s->pipeline, packet, h264Dec_BufReqHook);
}

uint32_t h264Dec_Continue(void* object, const uint32_t* packet) {
    H264DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    const H264Sps* sps = s->core.params.activeSps;
    H26xDecSession& c = s->common;
    // Without downscaling the second output must have the coded size in whole macroblocks, so 1920
    // x 1080 is refused for a 1920 x 1088 sequence. Before the first SPS there is nothing to
    // compare with and the check is skipped.
    if (sps != nullptr && c.secondOutputEnabled != 0 && c.downscaleEnabled == 0 &&
        (c.output2Width != uint32_t{sps->PicWidthInMbs} * 16 ||
         c.output2Height != uint32_t{sps->FrameHeightInMbs} * 16)) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Downscale is not supported: Invalid frame dimensions for output2!",
                         __func__, __LINE__);
        // The first word is the packet size in bytes: seven words of four. After this event the
        // command still goes on to vDec_Continue, whose result is returned.
        const uint32_t event[7] = {28,
                                   HFI_MSG_EVENT_NOTIFY,
                                   c.sessionId,
                                   HFI_EVENT_SESSION_ERROR,
                                   HFI_ERR_SESSION_UNSUPPORTED_SETTING,
                                   0,
                                   0};
        QuarnHostDriver_SendSessionMsg(s->control.hostDriver, event);
    }
    return vDec_Continue(&s->control, &s->common, &s->pipeline, packet);
}

// Accepted only in the loaded state; in another state the session stays intact and the host gets
// an error. On success the object itself is freed, so nothing may use the pointer afterwards, and
// the log and the state change have to come first.
uint32_t h264Dec_Destroy(void* object) {
    H264DecSession* s = Session(object);
    if (s->control.state != H26X_STATE_LOADED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for session destroy.\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Destroying Session.\n");
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x end %x.\n", static_cast<unsigned>(s->common.slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    vDec_CarryCommand(&s->control, H26X_STATE_DESTROYING);
    h264DecFreeResources(s);
    return 0;
}

// Unlike h264Dec_Destroy this takes the session down from whatever state it is in. The object is
// gone on return here too.
uint32_t h264Dec_Abort(void* object) {
    H264DecSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Session abort\n");
    vDec_CarryCommand(&s->control, H26X_STATE_ABORTING);
    h264DecFreeResources(s);
    return 0;
}

// The entries are matched to SessionOps by position alone, so a new or moved operation must keep
// this order. A nullptr marks an operation that this decoder does not provide.
constexpr SessionOps kH264Ops = {
    h264Dec_LoadResources,
    h264Dec_Start,
    h264Dec_Suspend,
    h264Dec_Resume,
    h264Dec_Flush,
    h264Dec_Continue,
    h264Dec_Stop,
    h264Dec_ReleaseResources,
    h264Dec_SetProperty,
    nullptr,
    h264Dec_GetProperty,
    h264Dec_SetBuffers,
    h264Dec_ReleaseBuffers,
    h264Dec_EmptyBuffer,
    h264Dec_FillBuffer,
    h264Dec_Destroy,
    nullptr,
    h264Dec_Abort,
    nullptr,
};

// Relies on the session having been zeroed and sets the defaults that hold until the host or an
// SPS changes them. It must run before InitControl, which reads the slot from the common part.
void InitialValues(H264DecSession* s, uint32_t slot, uint32_t sessionId) {
    H26xDecSession& c = s->common;
    H264Decoder& core = s->core;
    core.prevPicture = H264PrevPicture{1, 0, 0x80000000u, {0, 0}};
    core.seiExtradataIndex = 0;
    s->recoveryState = 1;
    c.threadIndex = 0;
    c.slot = slot;
    c.sessionId = sessionId;
    c.requestedCores = 0;
    c.activeCores = 0;
    c.singlePass = 0;
    c.priorityGroup = H264_PRIORITY_GROUP;
    c.outputMode = 1;
    c.requestedProfile = 4;
    c.requestedLevel = 0x10000;
    c.watchdogEnable = 1;
    c.concealColour[0] = H264_CONCEAL_COLOUR;
    c.concealColour[1] = H264_CONCEAL_COLOUR;
    vDec_SetColorFmtAlignment(&c.alignment[0], 2);
    vDec_SetColorFmtAlignment(&c.alignment[1], 2);
    c.colorFormat[0].format = 2;
    c.colorFormat[1].format = 2;
    c.hwPicCount = H264_HW_PIC_COUNT;
    c.pictureTypes = 7;
    c.inputCount = 4;
    c.inputMinimum = 4;
    // The same product that h264DecCalcBufReq stores later. With it set from the start,
    // h264Dec_AttachSmBuffers does not take the early return for a size of 0 when buffers arrive
    // before the first SPS.
    c.sliceMemorySize = H264_SLICE_MEMORY_BUFFERS * H264_SLICE_MEMORY_BUFFER_SIZE;
    c.hwPicSize = H264_HW_PIC_SIZE;
    core.sessionId = sessionId;
    CceReader_Init(&core.reader, 0, nullptr);
    // Written after CceReader_Init, so the value stands whatever the initialisation puts into the
    // reader.
    core.reader.watchdogEnabled = c.watchdogEnable;
}

void InitControl(H264DecSession* s) {
    H26xDecControl& control = s->control;
    // h264Dec_BufReqHook casts this pointer back to the session, so it must point to the whole
    // object and not to one of its parts.
    control.owner = s;
    control.state = H26X_STATE_LOADED;
    control.picNext = 0;
    // One step before picNext in 32-bit arithmetic: 0xFFFFFFFF + 1 wraps to 0, the first picture
    // number.
    control.picLastYuv = 0xFFFFFFFFu;
    control.picLastDone = 0xFFFFFFFFu;
    // Each closure carries the session as its argument and sits at the index of its step, so the
    // enumerators and the handlers must stay paired.
    QuarnTaskClosure_Init(&control.closures[kStepForward], s, h264Dec_ForwardPath);
    QuarnTaskClosure_Init(&control.closures[kStepBackward], s, h264Dec_BackwardPath);
    QuarnTaskClosure_Init(&control.closures[kStepPixel0], s, h264Dec_VppDriverCore0);
    QuarnTaskClosure_Init(&control.closures[kStepPixel1], s, h264Dec_VppDriverCore1);
    QuarnTaskClosure_Init(&control.closures[kStepStream], s, h264Dec_VspDriver);
    control.hostDriver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    QuarnHostDriver_BindSessionSignal(control.hostDriver, &control.ackSignal, s->common.slot);
}

// The pools, rings, queues, buffers and decoder parts of a new session: nullptr, or the failure text.
const char* CreateParts(H264DecSession* s) {
    // Stops at the first failure and leaves the parts made so far in place; h264DecFreeResources
    // releases them, as pointers not yet set are still null. The texts contain the %s and %d that
    // h264Dec_Initialize fills in.
    H26xDecPipeline& p = s->pipeline;
    H264Decoder& core = s->core;
    if (VBUF_CreatePool(H264_HW_PIC_COUNT, H264_HW_PIC_SIZE, &p.hwPicPool, VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of HW pic buffer pool.\n";
    }
    if (VBUF_CreatePool(H264_SLICE_MEMORY_BUFFERS, H264_SLICE_MEMORY_BUFFER_SIZE, &p.smPool,
                        VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of sm pool.\n";
    }
    // The parameter sets draw their scaling-list buffers from the slice-memory pool. That sharing
    // dictates the release order in h264DecFreeResources.
    core.scalingPool = p.smPool;
    if (const char* failure = vDec_CreatePipelineParts(&p); failure != nullptr) {
        return failure;
    }
    if ((s->eosPicture = static_cast<uint8_t*>(vDec_ZeroedOrNull(H264_EOS_PICTURE_SIZE))) == nullptr) {
        return "%s(%d): No memory to create hw_pic_eos buffer.\n";
    }
    if ((s->eosDisplay = static_cast<H264DisplayRecord*>(vDec_ZeroedOrNull(sizeof(H264DisplayRecord)))) ==
        nullptr) {
        return "%s(%d): No memory to create display_eos buffer.\n";
    }
    if ((p.messageScratch = static_cast<uint8_t*>(vDec_ZeroedOrNull(H26X_MESSAGE_SCRATCH_SIZE))) == nullptr) {
        return "%s(%d): No memory to create scratch buffer.\n";
    }
    // The four views start at 256, 512, 768 and 1024, which leaves the first 256 bytes of the
    // scratch buffer outside them.
    for (uint32_t i = 0; i < 4; ++i) {
        p.scratchViews[i] = p.messageScratch + 256 * (i + 1);
    }
    // The DPB object with its frame stores, and the work areas of its hardware and buffer records.
    auto* dpb =
        static_cast<H264Dpb*>(vDec_ZeroedOrNull(sizeof(H264Dpb) + sizeof(H264FrameStore) * H264_DPB_STORES));
    core.dpb = dpb;
    core.displayRecords =
        static_cast<H264DisplayRecord*>(vDec_ZeroedOrNull(sizeof(H264DisplayRecord) * H264_DPB_STORES));
    core.bufferRecords = static_cast<H264StoreBufferRecord*>(
        vDec_ZeroedOrNull(sizeof(H264StoreBufferRecord) * H264_DPB_STORES));
    // The three pointers are tested together, after each is stored in the core, so that the
    // unwinding finds those that were allocated.
    if (dpb == nullptr || core.displayRecords == nullptr || core.bufferRecords == nullptr) {
        return "%s(%d): No memory to create the decoder instance.\n";
    }
    // The frame stores lie directly behind the DPB object in the same allocation and go with it
    // when core.dpb is freed. The two record arrays are separate; the DPB only borrows them from
    // the core.
    dpb->stores = reinterpret_cast<H264FrameStore*>(dpb + 1);
    dpb->displayRecords = core.displayRecords;
    dpb->bufferRecords = core.bufferRecords;
    return nullptr;
}

} // namespace

// Takes down complete sessions as well as those that failed halfway through CreateParts. The order
// is the point: buffers return to their pools, then the pools are destroyed, and the session
// memory goes last.
void h264DecFreeResources(H264DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    H264Decoder& core = s->core;
    // The user data held goes back before its pool goes.
    h264DecReleaseUserData(&core);
    // The array is missing when creation failed early. Otherwise each store may still hold a
    // user-data buffer that was never sent with an output.
    if (core.bufferRecords != nullptr) {
        for (uint32_t i = 0; i < H264_DPB_STORES; ++i) {
            h264DecReleaseOutputUserData(reinterpret_cast<H264StoreOutput*>(&core.bufferRecords[i]));
        }
    }
    core.userDataPool = nullptr;
    vDec_FreeIfSet(core.bufferRecords);
    vDec_FreeIfSet(core.displayRecords);
    vDec_FreeIfSet(core.dpb);
    core.bufferRecords = nullptr;
    core.displayRecords = nullptr;
    core.dpb = nullptr;
    vDec_FreeIfSet(s->eosDisplay);
    vDec_FreeIfSet(s->eosPicture);
    vDec_FreePipelineParts(&p);
    // The parameter sets hold scaling-list buffers of the slice-memory pool: they go back first.
    h264DecFreeParamSets(&core);
    vDec_FreeIfSet(core.sei.framePacking);
    core.sei.framePacking = nullptr;
    // By now the user data and the scaling lists have been returned, so no shown holder keeps a
    // buffer of these pools.
    vDec_DestroyPipelinePools(&p);
    // Reads slot and group from the session and therefore has to precede the free.
    // h264Dec_Initialize joins the group before anything can fail, so there is an entry to remove
    // on the failure path too.
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    void* object = s;
    QuarnMem_FreeAligned32(&object);
}

uint32_t h264Dec_AttachSmBuffers(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                 uint32_t size) {
    const uint32_t aligned = (address + 255u) & ~255u;
    // Computed in 64 bits to catch a wrap: address 0xFFFFFF01 aligns to 0, and the difference
    // becomes far larger than a 32-bit size, so the buffer is refused. Normally it is small, such
    // as 240 for 0x1010 aligned to 0x1100.
    const uint64_t loss = uint64_t{aligned} - address;
    if (session->sliceMemorySize == 0) {
        return 0;
    }
    // The alignment may take more than the buffer has: nothing is left then.
    if (loss > size || session->sliceMemorySize > size - loss ||
        uint64_t{H264_SLICE_MEMORY_BUFFERS} * H264_SLICE_MEMORY_BUFFER_SIZE > session->sliceMemorySize) {
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    VBUF_ResetPool(pipeline->smPool);
    VBUF_AttachBufs(pipeline->smPool, H264_SLICE_MEMORY_BUFFERS, H264_SLICE_MEMORY_BUFFER_SIZE, &aligned, 0);
    return 0;
}

// Returns 1 for success and 0 for failure, the reverse of the operations in the table. A failure
// after the allocation goes through h264DecFreeResources, so the caller has nothing to clean up.
uint32_t h264Dec_Initialize(SessionBinding* binding, uint32_t slot, uint32_t sessionId) {
    QUARN_ASSERT(binding != nullptr, kSource);
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x start %x.\n", static_cast<unsigned>(slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    auto* s = static_cast<H264DecSession*>(QuarnMem_TryAllocAligned32(sizeof(H264DecSession)));
    if (s == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No memory to create the decoder instance.\n", __func__,
                         __LINE__);
        return 0;
    }
    // Zeroing is what makes the unwinding work: parts that were never created read as null or 0.
    std::memset(static_cast<void*>(s), 0, sizeof(H264DecSession));
    InitialValues(s, slot, sessionId);
    QuarnRRTask_AddToGroup(slot, H264_PRIORITY_GROUP);
    InitControl(s);
    const char* failure = CreateParts(s);
    if (failure == nullptr) {
        h264DecInstallFirmwareParsedHooks();
        if (h264DecCreateDefaultParamSets(&s->core) != 0) {
            failure = "%s(%d): Failed in the default sps/pps init. \n";
        }
    }
    if (failure != nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, failure, __func__, __LINE__);
        h264DecFreeResources(s);
        return 0;
    }
    // Needs the DPB, its stores and the record arrays, so it can run only once CreateParts has
    // succeeded.
    h264DecInitDpb(&s->core);
    // Binding comes last, so the binding receives only a fully built session.
    QuarnSession_Bind(s, &kH264Ops, binding, sessionId);
    return 1;
}

uint32_t h264Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t) {
    // The slot and the session id change places between the two signatures. Both are uint32_t, so
    // the compiler would not notice a mix-up.
    return h264Dec_Initialize(binding, slot, sessionId);
}
