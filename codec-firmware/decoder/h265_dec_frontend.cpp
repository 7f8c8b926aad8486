// The H.265 session front end: creation (with the fused-off refusal) and its unwinding, and the operation
// table with the codec's own slots (load resources and set property).
#include "h265_dec_session.h"
#include "h265_param_sets.h"
#include "h265_parse_mode.h"
#include "h26x_dec_framework.h"
#include "h26x_dec_parts.h"
#include "h26x_session_setup.h"
#include "h26x_session_slots.h"
#include "memheap.h"
#include "quarn_caps.h"
#include "quarn_corectrl.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_frontend_table.h"
#include "quarn_hfi_packet.h"
#include "quarn_hwver.h"
#include "quarn_msg.h"
#include "quarn_session.h"
#include "vdec_messages.h"

namespace {

constexpr char kSource[] = "zrm_h265_decoder";
constexpr uint32_t kT35Extradata = 0x4000;

H265DecSession* Session(void* object) {
    return vDec_SessionOf<H265DecSession, kSource>(object);
}

// With the second output on, its size is checked against the stream's first: a size the downscaler cannot
// make turns the second output off rather than failing the session.
uint32_t h265Dec_LoadResources(void* object, const uint32_t* packet) {
    H265DecSession* s = Session(object);
    QUARN_ASSERT(packet != nullptr, kSource);
    if (s->common.secondOutputEnabled != 0) {
        const uint32_t result = h265DecUpdateOutputInfo(s);
        if (result == 0 || result == 0x1012) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): PPE disabled due to error!", __func__, __LINE__);
            s->common.secondOutputEnabled = 0;
        }
    }
    return vDec_LoadResources(&s->control, &s->common, &s->pipeline, packet);
}

// The active SPS takes a frame size or a profile and level the host sets: its CTB counts and DPB size
// follow, and the DPB starts again with them.
void RefreshActiveSps(H265DecSession* s, H265Sps* sps) {
    sps->PicWidthInCtbsY =
        static_cast<uint16_t>((sps->pic_width_in_luma_samples + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    sps->PicHeightInCtbsY =
        static_cast<uint16_t>((sps->pic_height_in_luma_samples + sps->CtbSizeY - 1) >> sps->CtbLog2SizeY);
    h265DecClampMaxDecPicBuffering(sps);
    h265DecParseModeHooks().DpbInit(s->dpb, h265SpsMaxDecPicBuffering(sps));
}

void PostSessionError(const H265DecSession* s, uint32_t code, uint32_t property) {
    QuarnHostDriver_PostEvent(s->control.hostDriver, s->common.sessionId, HFI_EVENT_SESSION_ERROR, code,
                              property, nullptr, 0);
}

uint32_t FrameSize(H265DecSession* s, uint32_t bufferType, uint32_t width, uint32_t height) {
    H26xDecSession& c = s->common;
    switch (bufferType) {
    case HFI_BUFFER_INPUT: {
        H265Sps* sps = s->core.params.activeSps;
        // The SPS holds 16-bit sizes: a size it cannot hold, or none, is refused rather than cut.
        const uint32_t limit = QuarnCaps_DecoderMaxWidth();
        if (sps == nullptr || width == 0 || height == 0 || width > limit || height > limit) {
            QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Error in input dimension setup.\n", __func__,
                             __LINE__);
            PostSessionError(s, HFI_ERR_SESSION_UNSUPPORTED_SETTING, 0x1001);
            return HFI_ERR_SESSION_UNSUPPORTED_SETTING;
        }
        if (width != sps->pic_width_in_luma_samples || height != sps->pic_height_in_luma_samples) {
            s->core.params.defaultSps->forceChange = 1;
        }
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

uint32_t h265Dec_SetIntProperty(H26xDecControl* control, const uint32_t* record, uint32_t words) {
    auto* s = static_cast<H265DecSession*>(control->owner);
    switch (record[0]) {
    case 0x1001:
        return words >= 4 ? FrameSize(s, record[1], record[2], record[3]) : HFI_ERR_SESSION_INVALID_PARAMETER;
    case 0x1005:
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
    const uint32_t result =
        vDec_SetProperty(&s->control, &s->common, &s->pipeline, packet, h265Dec_SetIntProperty);
    // The user-data properties switch the SEI parser's capture: unregistered payloads into the pool the
    // property made, T.35 payloads recorded for the output's extradata.
    s->core.userDataPool = s->pipeline.seiPool;
    s->core.seiT35Enabled = (s->common.extradataEnabled & kT35Extradata) != 0 ? 1 : 0;
    return result;
}

constexpr SessionOps kH265Ops = vDec_SessionOps<H265DecSession, kSource, h265DecFreeResources,
                                                h265Dec_BufReqHook, h265Dec_AttachSmBuffers>(
    {h265Dec_LoadResources, vDec_SessionSlot<H265DecSession, kSource, vDec_Continue>, h265Dec_SetProperty});

void InitialValues(H265DecSession* s, uint32_t slot, uint32_t sessionId) {
    H26xDecSession& c = s->common;
    H265Decoder& core = s->core;
    vDec_InitSessionDefaults(
        &c, slot, sessionId,
        {H265_PRIORITY_GROUP, H265_CONCEAL_COLOUR, H265_HW_PIC_COUNT, H265_HW_PIC_SIZE, H265_PERSIST1_SIZE});
    core.sessionId = sessionId;
    core.framedInput = 0;
    CceReader_Init(&core.reader, 0, nullptr);
    core.reader.watchdogEnabled = c.watchdogEnable;
    h265DecInitParseState(&core);
}

constexpr H26xStepEntries kH265Steps = {h265Dec_ForwardPath, h265Dec_BackwardPath, h265Dec_VppDriverCore0,
                                        h265Dec_VppDriverCore1, h265Dec_VspDriver};

// The pools, rings, queues, buffers and decoder parts of a new session in their creation order: nullptr, or
// the failure text.
const char* CreateParts(H265DecSession* s) {
    H26xDecPipeline& p = s->pipeline;
    if (VBUF_CreatePool(H265_SM_POOL_BUFFERS, H265_SCALING_BUFFER_SIZE, &p.smPool, VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of sm pool.\n";
    }
    s->core.scalingPool = p.smPool;
    if (VBUF_CreatePool(H265_HW_PIC_COUNT, H265_HW_PIC_SIZE, &p.hwPicPool, VBUF_POOL_EXTERNAL) == 0) {
        return "%s(%d): Failed in the creation of hw_pic pool.\n";
    }
    if (const char* failure = vDec_CreatePipelineParts(&p); failure != nullptr) {
        return failure;
    }
    if (!vDec_CreateMessageScratch(&p)) {
        return "%s(%d): Failed in the creation of scratch buffer.\n";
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
    vDec_FreeSessionObject(s, &s->common, &p);
}

uint32_t h265Dec_AttachSmBuffers(H26xDecSession* session, H26xDecPipeline* pipeline, uint32_t address,
                                 uint32_t size) {
    auto* s = static_cast<H265DecSession*>(static_cast<void*>(session));
    uint32_t aligned = 0;
    if (const uint32_t refused =
            vDec_AttachSliceMemoryPool(session, pipeline, address, size, H265_SM_POOL_BUFFERS,
                                       H265_SCALING_BUFFER_SIZE, H265_PERSIST1_SIZE, &aligned);
        refused != 0) {
        return refused;
    }
    // The tile start table follows the scaling-matrix buffers.
    s->tileTable = aligned + H265_SM_POOL_BUFFERS * H265_SCALING_BUFFER_SIZE;
    return 0;
}

uint32_t h265Dec_Initialize(SessionBinding* binding, uint32_t slot, uint32_t sessionId) {
    QUARN_ASSERT(binding != nullptr, kSource);
    QuarnDiag_Printf(QUARN_DBG_PERF, "Session %x start %x.\n", static_cast<unsigned>(slot),
                     static_cast<unsigned>(QuarnCoreCtrl_ReadTimer()));
    if ((QuarnHwGetFuses() & QUARN_FUSE_HEVC_DECODE_DISABLED) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HEVC is not supported in this core.\n", __func__,
                         __LINE__);
        return 0;
    }
    auto* s = static_cast<H265DecSession*>(vDec_AllocSessionObject(sizeof(H265DecSession), __func__));
    if (s == nullptr) {
        return 0;
    }
    InitialValues(s, slot, sessionId);
    QuarnRRTask_AddToGroup(slot, H265_PRIORITY_GROUP);
    vDec_InitSessionControl(&s->control, s, slot, kH265Steps);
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
    h265DecParseModeHooks().DpbInit(s->dpb, sps != nullptr ? h265SpsMaxDecPicBuffering(sps) : 0);
    QuarnSession_Bind(s, &kH265Ops, binding, sessionId);
    return 1;
}

uint32_t h265Dec_FrontEndCreate(SessionBinding* binding, uint32_t sessionId, uint32_t slot, uint32_t) {
    return h265Dec_Initialize(binding, slot, sessionId);
}
