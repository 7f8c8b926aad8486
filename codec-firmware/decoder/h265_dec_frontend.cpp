// The H.265 session front end: creation (with the fused-off refusal) and its unwinding, the operation
// table, Destroy and Abort.
#include <cstring>

#include "h265_dec_session.h"
#include "h265_param_sets.h"
#include "h265_parse_mode.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "memheap.h"
#include "quarn_caps.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_main_task.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_session.h"
#include "vdec_messages.h"

namespace {

constexpr const char* kSource = "zrm_h265_decoder";
// Bit of extradataEnabled that h265Dec_SetProperty tests to switch the SEI parser's T.35 capture
// on or off.
constexpr uint32_t kT35Extradata = 0x4000;

// Turns the untyped object of an operation-table call back into the session. The cast is
// unchecked, so the object must be the H265DecSession that h265Dec_Initialize bound together with
// kH265Ops.
H265DecSession* Session(void* object) {
    QUARN_ASSERT(object != nullptr, kSource);
    return static_cast<H265DecSession*>(object);
}

// Defines a table entry whose work lies entirely in a shared vDec handler: it asserts both
// pointers, then unpacks the session into the control, common and pipeline parts the handler
// takes. Operations that need an H.265 step or callback, such as h265Dec_LoadResources, are
// written out instead.
#define H265_SLOT(name, handler)                                                                             \
    uint32_t name(void* object, const uint32_t* packet) {                                                    \
        H265DecSession* s = Session(object);                                                                 \
        QUARN_ASSERT(packet != nullptr, kSource);                                                            \
        return handler(&s->control, &s->common, &s->pipeline, packet);                                       \
    }

H265_SLOT(h265Dec_Start, vDec_StartSession)
H265_SLOT(h265Dec_Suspend, vDec_Suspend)
H265_SLOT(h265Dec_Resume, vDec_Resume)
H265_SLOT(h265Dec_Flush, vDec_Flush)
H265_SLOT(h265Dec_Continue, vDec_Continue)
H265_SLOT(h265Dec_Stop, vDec_StopSession)
H265_SLOT(h265Dec_ReleaseResources, vDec_ReleaseResources)
H265_SLOT(h265Dec_ReleaseBuffers, vDec_ReleaseBuffer)
H265_SLOT(h265Dec_EmptyBuffer, vDec_EmptyBuffer)
H265_SLOT(h265Dec_FillBuffer, vDec_FillBuffer)
#undef H265_SLOT

// With the second output on, its size is checked against the stream's first: a size the downscaler cannot
// make turns the second output off rather than failing the session.
uint32_t h265Dec_LoadResources(void* object, const uint32_t* packet) {
    H265DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    // Results 0 and 0x1012 both clear the flag before vDec_LoadResources runs, so that loading
    // sees the second output as off. Other results leave it on.
    if (s->common.secondOutputEnabled != 0) {
        const uint32_t result = h265DecUpdateOutputInfo(s);
        if (result == 0 || result == 0x1012) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): PPE disabled due to error!", __func__, __LINE__);
            s->common.secondOutputEnabled = 0;
        }
    }
    return vDec_LoadResources(&s->control, &s->common, &s->pipeline, packet);
}

uint32_t h265Dec_SetBuffers(void* object, const uint32_t* packet) {
    H265DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    // The shared handler gets h265Dec_AttachSmBuffers as a callback, because only the H.265 code
    // knows how its persistent buffer divides into scaling-list buffers and a tile table.
    return vDec_SetBuffers(&s->control, &s->common, &s->pipeline, packet, h265Dec_AttachSmBuffers);
}

// The active SPS takes a frame size or a profile and level the host sets: its CTB counts and DPB size
// follow, and the DPB starts again with them.
void RefreshActiveSps(H265DecSession* s, H265Sps* sps) {
    // Rounds up, so a partly covered CTB at the right or bottom edge still counts. With 64-sample
    // CTBs a height of 1080 gives (1080 + 63) >> 6 = 17 rows, where plain division would give 16.
    sps->PicWidthInCtbsY =
        static_cast<uint16_t>((sps->pic_width_in_luma_samples + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    sps->PicHeightInCtbsY =
        static_cast<uint16_t>((sps->pic_height_in_luma_samples + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    // The clamp has to come before DpbInit, which is given the buffering value read from this same
    // SPS.
    h265DecClampMaxDecPicBuffering(sps);
    h265DecParseModeHooks().DpbInit(s->dpb, h265SpsMaxDecPicBuffering(sps));
}

void PostSessionError(const H265DecSession* s, uint32_t code, uint32_t property) {
    QuarnHostDriver_PostEvent(s->control.hostDriver, s->common.sessionId, HFI_EVENT_SESSION_ERROR, code,
                              property, nullptr, 0);
}

// Applies the frame-size property by buffer type. An input size rewrites the active SPS and
// restarts the DPB, a second-output size is just stored, and other types are refused with both an
// error event and a return code.
uint32_t FrameSize(H265DecSession* s, uint32_t bufferType, uint32_t width, uint32_t height) {
    H26xDecSession& c = s->common;
    switch (bufferType) {
    case HFI_BUFFER_INPUT: {
        H265Sps* sps = s->core.params.activeSps;
        // The SPS holds 16-bit sizes: a size it cannot hold, or none, is refused rather than cut.
        const uint32_t limit = QuarnCaps_DecoderMaxWidth();
        // This runs before anything is written, so a refused size leaves the SPS and the DPB as
        // they were. Without an active SPS there is nowhere to store the size, and the request
        // fails the same way.
        if (sps == nullptr || width == 0 || height == 0 || width > limit || height > limit) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in input dimension setup.\n", __func__,
                             __LINE__);
            PostSessionError(s, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x1001);
            return HFI_ERR_SESSION_UNSUPPORTED_SETTING;
        }
        // The comparison has to precede the two assignments below, which overwrite the old size.
        // The mark goes on the default SPS, while the new size goes into the active one.
        if (width != sps->pic_width_in_luma_samples || height != sps->pic_height_in_luma_samples) {
            s->core.params.defaultSps->forceChange = 1;
        }
        // Sizes are rounded up to a multiple of 8: a width of 1366 becomes (1366 + 7) & ~7 = 1368,
        // while 1920 stays as it is.
        sps->pic_width_in_luma_samples = static_cast<uint16_t>((width + 7) & ~7u);
        sps->pic_height_in_luma_samples = static_cast<uint16_t>((height + 7) & ~7u);
        RefreshActiveSps(s, sps);
        return 0;
    }
    case HFI_BUFFER_OUTPUT2:
        if ((width & 1) != 0 || (height & 1) != 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH,
                             "Odd resolution set for Output2 %dx%d, make it even and continue\n",
                             static_cast<int>(width), static_cast<int>(height));
        }
        // Clearing the lowest bit rounds an odd size down, so 1281 is stored as 1280. The host
        // gets no error for it, only the log line above.
        c.output2Width = width & ~1u;
        c.output2Height = height & ~1u;
        QuarnDiag_Printf(QUARN_DBG_HIGH, "Output2 Width %d Height %d\n", static_cast<int>(c.output2Width),
                         static_cast<int>(c.output2Height));
        return 0;
    default:
        PostSessionError(s, HFI_ERR_SESSION_UNSUPPORTED_PROPERTY, 0x1001);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Unsupported buffer type in frame size set property!",
                         __func__, __LINE__);
        return HFI_ERR_SESSION_UNSUPPORTED_PROPERTY;
    }
}

} // namespace

// Callback that vDec_SetProperty receives for the H.265 properties. The record starts with the
// property id, and words counts that id too, so a frame size needs four words: id, buffer type,
// width and height.
uint32_t h265Dec_SetIntProperty(H26xDecControl* control, const uint32_t* record, uint32_t words) {
    auto* s = static_cast<H265DecSession*>(control->owner);
    switch (record[0]) {
    case 0x1001:
        return words >= 4 ? FrameSize(s, record[1], record[2], record[3]) : HFI_ERR_SESSION_INVALID_PARAMETER;
    case 0x1005:
        // A short record, a zero profile or level, or a missing active SPS makes this a no-op that
        // still returns 0. Otherwise the host's values are kept in the session as well as applied
        // to the SPS, whose CTB counts and DPB size are then worked out again.
        if (words >= 3 && record[1] != 0 && record[2] != 0 && s->core.params.activeSps != nullptr) {
            s->hostProfile = record[1];
            s->hostLevel = record[2];
            h265DecSetProfileLevel(s->core.params.activeSps, record[1], record[2]);
            RefreshActiveSps(s, s->core.params.activeSps);
        }
        return 0;
    default:
        return 0xE;
    }
}

namespace {

uint32_t h265Dec_SetProperty(void* object, const uint32_t* packet) {
    H265DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    // The shared handler must run first, since the lines below copy the pool and the extradata
    // mask as it leaves them. The copy is made whatever the result, and the result is returned
    // unchanged.
    const uint32_t result =
        vDec_SetProperty(&s->control, &s->common, &s->pipeline, packet, h265Dec_SetIntProperty);
    // The user-data properties switch the SEI parser's capture: unregistered payloads into the pool the
    // property made, T.35 payloads recorded for the output's extradata.
    s->core.userDataPool = s->pipeline.seiPool;
    s->core.seiT35Enabled = (s->common.extradataEnabled & kT35Extradata) != 0 ? 1 : 0;
    return result;
}

uint32_t h265Dec_GetProperty(void* object, const uint32_t* packet) {
    H265DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    return vDec_GetProperty(&s->control, &s->common, &s->pipeline, packet, h265Dec_BufReqHook);
}

uint32_t h265Dec_Destroy(void* object) {
    H265DecSession* s = Session(object);
    // Destroy is accepted only in the loaded state. In other states it returns an error with
    // nothing freed, so the session still exists afterwards; h265Dec_Abort has no such condition.
    if (s->control.state != H26X_STATE_LOADED) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in the vdec state for session destroy.\n", __func__,
                         __LINE__);
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    // The backward path acknowledges only once every picture sent has come back.
    vDec_CarryCommand(&s->control, H26X_STATE_DESTROYING);
    h265DecFreeResources(s);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Destroying Session.\n");
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x end %x.\n", static_cast<unsigned>(s->common.slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    return 0;
}

// Tears the session down from whatever state it is in. The abort command is carried through the
// pipeline before the resources go, because the step closures work on this same session.
uint32_t h265Dec_Abort(void* object) {
    H265DecSession* s = Session(object);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "Session abort\n");
    vDec_CarryCommand(&s->control, H26X_STATE_ABORTING);
    h265DecFreeResources(s);
    return 0;
}

// The entries are positional, so their order must follow the fields of SessionOps. The three
// nullptr entries hold the places of operations this decoder does not provide; dropping one would
// shift each later handler into the wrong slot.
constexpr SessionOps kH265Ops = {
    h265Dec_LoadResources,
    h265Dec_Start,
    h265Dec_Suspend,
    h265Dec_Resume,
    h265Dec_Flush,
    h265Dec_Continue,
    h265Dec_Stop,
    h265Dec_ReleaseResources,
    h265Dec_SetProperty,
    nullptr,
    h265Dec_GetProperty,
    h265Dec_SetBuffers,
    h265Dec_ReleaseBuffers,
    h265Dec_EmptyBuffer,
    h265Dec_FillBuffer,
    h265Dec_Destroy,
    nullptr,
    h265Dec_Abort,
    nullptr,
};

// Sets the starting values of a session that h265Dec_Initialize has just zeroed. It must run
// before InitControl, which reads the slot stored here.
void InitialValues(H265DecSession* s, uint32_t slot, uint32_t sessionId) {
    H26xDecSession& c = s->common;
    H265Decoder& core = s->core;
    c.threadIndex = 0;
    c.slot = slot;
    c.sessionId = sessionId;
    c.requestedCores = 0;
    c.activeCores = 0;
    // h265DecFreeResources takes the session out of the group named here, so this has to be the
    // group that h265Dec_Initialize adds the slot to.
    c.priorityGroup = H265_PRIORITY_GROUP;
    // Mode 1 sends only the primary output to the host, as PrimaryOnly tests it in the message
    // code.
    c.outputMode = 1;
    c.watchdogEnable = 1;
    c.concealColour[0] = H265_CONCEAL_COLOUR;
    c.concealColour[1] = H265_CONCEAL_COLOUR;
    vDec_SetColorFmtAlignment(&c.alignment[0], 2);
    vDec_SetColorFmtAlignment(&c.alignment[1], 2);
    c.colorFormat[0].format = 2;
    c.colorFormat[1].format = 2;
    c.hwPicCount = H265_HW_PIC_COUNT;
    c.hwPicSize = H265_HW_PIC_SIZE;
    c.pictureTypes = 7;
    c.inputCount = 4;
    c.inputMinimum = 4;
    // Starts at the smallest value h265Dec_AttachSmBuffers accepts; a lower one would make it
    // refuse every buffer.
    c.sliceMemorySize = H265_PERSIST1_SIZE;
    core.sessionId = sessionId;
    core.framedInput = 0;
    CceReader_Init(&core.reader, 0, nullptr);
    // The bit reader keeps its own copy of the watchdog setting, so a later change to the
    // session's field does not reach it by itself.
    core.reader.watchdogEnabled = c.watchdogEnable;
    h265DecInitParseState(&core);
}

// Sets up the state, the picture counters and the step closures. Each closure carries the session
// as its argument, so the session must outlive any run of them.
void InitControl(H265DecSession* s) {
    H26xDecControl& control = s->control;
    control.owner = s;
    control.state = H26X_STATE_LOADED;
    control.picNext = 0;
    // All ones is the number just before picNext's 0 in 32-bit wrap-around, since 0xFFFFFFFF + 1 =
    // 0. No picture has passed either point yet.
    control.picLastYuv = 0xFFFFFFFFu;
    control.picLastDone = 0xFFFFFFFFu;
    QuarnTaskClosure_Init(&control.closures[kStepForward], s, h265Dec_ForwardPath);
    QuarnTaskClosure_Init(&control.closures[kStepBackward], s, h265Dec_BackwardPath);
    QuarnTaskClosure_Init(&control.closures[kStepPixel0], s, h265Dec_VppDriverCore0);
    QuarnTaskClosure_Init(&control.closures[kStepPixel1], s, h265Dec_VppDriverCore1);
    QuarnTaskClosure_Init(&control.closures[kStepStream], s, h265Dec_VspDriver);
    control.hostDriver = static_cast<QuarnHostDriver*>(QuarnMain_Tasks().hostDriver);
    QuarnHostDriver_BindSessionSignal(control.hostDriver, &control.ackSignal, s->common.slot);
}

// The pools, rings, queues, buffers and decoder parts of a new session in their creation order: nullptr, or
// the failure text.
const char* CreateParts(H265DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    // Creation stops at the first failure and leaves what was already made in the session for
    // h265DecFreeResources to unwind. The pool gets no memory here: h265Dec_AttachSmBuffers
    // attaches the host's buffer later.
    if (VBUF_CreatePool(H265_SM_POOL_BUFFERS, H265_SCALING_BUFFER_SIZE, &p.smPool, VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of sm pool.\n";
    }
    s->core.scalingPool = p.smPool;
    if (VBUF_CreatePool(H265_HW_PIC_COUNT, H265_HW_PIC_SIZE, &p.hwPicPool, VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of hw_pic pool.\n";
    }
    // The text returned here is used as a printf format by h265Dec_Initialize, so it must take
    // exactly a string and an integer, like the literals in this function.
    if (const char* failure = vDec_CreatePipelineParts(&p); failure != nullptr) {
        return failure;
    }
    if ((p.messageScratch = static_cast<uint8_t*>(vDec_ZeroedOrNull(H26X_MESSAGE_SCRATCH_SIZE))) == nullptr) {
        return "%s(%d): Failed in the creation of scratch buffer.\n";
    }
    for (uint32_t i = 0; i < 4; ++i) {
        // The four views start at offsets 256, 512, 768 and 1024, which leaves the first 256 bytes
        // outside them. The scratch buffer must therefore reach beyond offset 1024.
        p.scratchViews[i] = p.messageScratch + 256 * (i + 1);
    }
    if ((s->eosPicture = static_cast<uint8_t*>(vDec_ZeroedOrNull(H265_HW_PIC_SIZE))) == nullptr) {
        return "%s(%d): Failed in the creation of hw_pic_eos buffer.\n";
    }
    if ((s->eosList = static_cast<H265OutList*>(vDec_ZeroedOrNull(sizeof(H265OutList)))) == nullptr) {
        return "%s(%d): Failed in the creation of display_eos buffer.\n";
    }
    if ((s->dpb = static_cast<H265Dpb*>(vDec_ZeroedOrNull(sizeof(H265Dpb)))) == nullptr) {
        return "%s(%d): No memory to create the frm info.\n";
    }
    if ((s->pictures = static_cast<H265PictureRecord*>(
             vDec_ZeroedOrNull(H265_DPB_RECORDS * sizeof(H265PictureRecord)))) == nullptr) {
        return "%s(%d): No memory to create the display.\n";
    }
    return nullptr;
}

} // namespace

void h265DecFreeResources(H265DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    // The array is missing when creation failed before its last step. When it exists, the user
    // data its records hold must be released before the array itself is freed.
    if (s->pictures != nullptr) {
        for (uint32_t i = 0; i < H265_DPB_RECORDS; ++i) {
            h265DecReleasePictureUserData(&s->pictures[i].extras);
        }
    }
    vDec_FreeIfSet(s->pictures);
    s->pictures = nullptr;
    vDec_FreeIfSet(s->dpb);
    vDec_FreeIfSet(s->eosList);
    vDec_FreeIfSet(s->eosPicture);
    s->dpb = nullptr;
    vDec_FreePipelineParts(&p);
    // The parameter sets hold scaling-list buffers of the scaling-matrix pool: they go back first.
    h265DecFreeParamSets(&s->core);
    // So do the SEI records, the user-data buffer among them.
    h265DecFreeSei(&s->core);
    s->core.userDataPool = nullptr;
    vDec_DestroyPipelinePools(&p);
    // Reached only for sessions already added to the group: the failures in h265Dec_Initialize
    // that come before the add return without calling this function.
    QuarnRRTask_RemoveFromGroup(s->common.slot, s->common.priorityGroup);
    // The session structure goes last, because the steps above still read their pointers, slot and
    // group from it.
    void* object = s;
    QuarnMem_FreeAligned32(&object);
}

uint32_t h265Dec_AttachSmBuffers(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                 uint32_t size) {
    // Going from the common part to the whole session through void* works only while the common
    // part sits at the very start of H265DecSession.
    auto* s = static_cast<H265DecSession*>(static_cast<void*>(session));
    // Rounds up to 256 bytes: address 0x1001 becomes 0x1100, a loss of 0xFF. If the sum wraps past
    // 32 bits, the 64-bit subtraction below yields a huge loss, and the size test refuses the
    // buffer.
    const uint32_t aligned = (address + 255u) & ~255u;
    const uint64_t loss = uint64_t{aligned} - address;
    // The alignment may take more than the buffer has: nothing is left then.
    if (loss > size || session->sliceMemorySize > size - loss ||
        H265_PERSIST1_SIZE > session->sliceMemorySize) {
        return HFI_ERR_SESSION_INSUFFICIENT_RESOURCES;
    }
    VBUF_ResetPool(pipeline->smPool);
    VBUF_AttachBufs(pipeline->smPool, H265_SM_POOL_BUFFERS, H265_SCALING_BUFFER_SIZE, &aligned, 0);
    // The tile table starts directly behind the scaling-list buffers, so changing their count or
    // size moves it.
    s->tileTable = aligned + H265_SM_POOL_BUFFERS * H265_SCALING_BUFFER_SIZE;
    return 0;
}

// Builds a session and binds it, returning 1, or returns 0 with everything undone. The fuse is
// read before any allocation, so a refusal has nothing to unwind.
uint32_t h265Dec_Initialize(SessionBinding* binding, uint32_t slot, uint32_t sessionId) {
    QUARN_ASSERT(binding != nullptr, kSource);
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x start %x.\n", static_cast<unsigned>(slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    if ((QuarnHwGetFuses() & QUARN_FUSE_HEVC_DECODE_DISABLED) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HEVC is not supported in this core.\n", __func__,
                         __LINE__);
        return 0;
    }
    auto* s = static_cast<H265DecSession*>(QuarnMem_TryAllocAligned32(sizeof(H265DecSession)));
    if (s == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): No memory to create the decoder instance.\n", __func__,
                         __LINE__);
        return 0;
    }
    // The zeroing is what makes a partial unwinding work: h265DecFreeResources tells the parts
    // that were never created by their null pointers.
    std::memset(static_cast<void*>(s), 0, sizeof(H265DecSession));
    InitialValues(s, slot, sessionId);
    QuarnRRTask_AddToGroup(slot, H265_PRIORITY_GROUP);
    InitControl(s);
    const char* failure = CreateParts(s);
    if (failure == nullptr && h265DecCreateDefaultParamSets(&s->core) != 0) {
        failure = "%s(%d): Failed in the default sps/pps init. \n";
    }
    if (failure != nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, failure, __func__, __LINE__);
        h265DecFreeResources(s);
        return 0;
    }
    const H265Sps* sps = s->core.params.activeSps;
    h265DecInstallFirmwareParsedHooks();
    // The hooks have to be installed before DpbInit is called through them. The first DPB size
    // comes from the default parameter sets, or is 0 when they left no active SPS.
    h265DecParseModeHooks().DpbInit(s->dpb, sps != nullptr ? h265SpsMaxDecPicBuffering(sps) : 0);
    // Binding comes last, so the operation table is only attached to a session whose parts all
    // exist.
    QuarnSession_Bind(s, &kH265Ops, binding, sessionId);
    return 1;
}

// The id and the slot arrive in the opposite order to h265Dec_Initialize's. Both are uint32_t, so
// the compiler would not notice a mix-up. The fourth argument is ignored.
uint32_t h265Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t) {
    return h265Dec_Initialize(binding, slot, sessionId);
}
