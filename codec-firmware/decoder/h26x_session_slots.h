// The operation-table slots that both H.26x session front ends fill alike, made for a codec's session type:
// each slot asserts its session object (and packet) and hands the object's framework blocks to a framework
// handler; Destroy and Abort carry their command through the steps, then the codec frees its session. The
// operation table of a session type puts them in their slots.
//
// A codec session type has the members common (H26xDecSession), control (H26xDecControl) and pipeline
// (H26xDecPipeline). Source names the codec in a failed assertion's record.
#pragma once

#include <cstdint>

#include "h26x_dec.h"
#include "h26x_dec_framework.h"
#include "h26x_session_setup.h"
#include "quarn_fatal.h"
#include "quarn_session.h"
#include "vdec_messages.h"

template <class Session, const char* Source> [[nodiscard]] Session* vDec_SessionOf(void* object) {
    QUARN_ASSERT(object != nullptr, Source);
    return static_cast<Session*>(object);
}

// A slot that runs Handler(control, session, pipeline, packet, hooks...).
template <class Session, const char* Source, auto Handler, auto... Hooks>
uint32_t vDec_SessionSlot(void* object, const uint32_t* packet) {
    Session* s = vDec_SessionOf<Session, Source>(object);
    QUARN_ASSERT(packet != nullptr, Source);
    return Handler(&s->control, &s->common, &s->pipeline, packet, Hooks...);
}

// Destroy: refused with HFI_ERR_SESSION_INCORRECT_STATE unless the session is loaded.
template <class Session, const char* Source, void (*FreeResources)(Session*)>
uint32_t vDec_DestroySlot(void* object) {
    Session* s = vDec_SessionOf<Session, Source>(object);
    if (!vDec_CarryDestroy(&s->control, &s->common)) {
        return HFI_ERR_SESSION_INCORRECT_STATE;
    }
    FreeResources(s);
    return 0;
}

template <class Session, const char* Source, void (*FreeResources)(Session*)>
uint32_t vDec_AbortSlot(void* object) {
    Session* s = vDec_SessionOf<Session, Source>(object);
    vDec_CarryAbort(&s->control);
    FreeResources(s);
    return 0;
}

// The slots a codec fills with its own handlers.
struct H26xCodecSlots {
    QuarnSessionOp loadResources;
    QuarnSessionOp continueSession;
    QuarnSessionOp setProperty;
};

// The operation table of a session type: the framework's handlers (with the codec's buffer-requirement and
// slice-memory hooks) in every slot but the codec's own; no sequence header, capabilities or sync.
template <class Session, const char* Source, void (*FreeResources)(Session*), H26xBufReqHook BufReq,
          H26xSliceMemoryHook SliceMemory>
constexpr SessionOps vDec_SessionOps(const H26xCodecSlots& codec) {
    return {
        codec.loadResources,
        vDec_SessionSlot<Session, Source, vDec_StartSession>,
        vDec_SessionSlot<Session, Source, vDec_Suspend>,
        vDec_SessionSlot<Session, Source, vDec_Resume>,
        vDec_SessionSlot<Session, Source, vDec_Flush>,
        codec.continueSession,
        vDec_SessionSlot<Session, Source, vDec_StopSession>,
        vDec_SessionSlot<Session, Source, vDec_ReleaseResources>,
        codec.setProperty,
        nullptr,
        vDec_SessionSlot<Session, Source, vDec_GetProperty, BufReq>,
        vDec_SessionSlot<Session, Source, vDec_SetBuffers, SliceMemory>,
        vDec_SessionSlot<Session, Source, vDec_ReleaseBuffer>,
        vDec_SessionSlot<Session, Source, vDec_EmptyBuffer>,
        vDec_SessionSlot<Session, Source, vDec_FillBuffer>,
        vDec_DestroySlot<Session, Source, FreeResources>,
        nullptr,
        vDec_AbortSlot<Session, Source, FreeResources>,
        nullptr,
    };
}
