// The operation table of a codec front end built on the generic decoder session (MPEG-2, VP8/VP9): every
// command the generic session handles as it is goes straight to it; the codec gives only the commands that
// touch its own object (set buffers, release buffers, destroy, abort).
#pragma once

#include <cstdint>

#include "quarn_session.h"
#include "video_decoder.h"

// The commands a codec handles itself.
struct VDecCodecOps {
    QuarnSessionOp setBuffers;
    QuarnSessionOp releaseBuffers;
    QuarnSessionObjectOp destroy;
    QuarnSessionObjectOp abort;
};

// The generic session of a codec object, as the codec finds it (and checks the object).
using VDecSessionOf = QuarnVideoDecoder* (*)(void* codecObject);

namespace vdec_session_ops_detail {

template <VDecSessionOf SessionOf, uint32_t (*Handler)(QuarnVideoDecoder*, const uint32_t*)>
uint32_t Forward(void* object, const uint32_t* packet) {
    return Handler(SessionOf(object), packet);
}

template <VDecSessionOf SessionOf> uint32_t EmptyBuffer(void* object, const uint32_t* packet) {
    return static_cast<uint32_t>(vDec_EmptyThisBuffer(SessionOf(object), packet));
}

template <VDecSessionOf SessionOf> uint32_t FillBuffer(void* object, const uint32_t* packet) {
    return static_cast<uint32_t>(vDec_FillThisBuffer(SessionOf(object), packet));
}

} // namespace vdec_session_ops_detail

// The table: the generic handlers for the session's commands, the codec's own for the rest; no sequence
// header and no sync command.
template <VDecSessionOf SessionOf> constexpr SessionOps vDec_GenericSessionOps(const VDecCodecOps& codec) {
    namespace detail = vdec_session_ops_detail;
    return SessionOps{
        detail::Forward<SessionOf, vDec_SessionLoadResources>,
        detail::Forward<SessionOf, vDec_SessionStart>,
        detail::Forward<SessionOf, vDec_SessionSuspend>,
        detail::Forward<SessionOf, vDec_SessionResume>,
        detail::Forward<SessionOf, vDec_SessionFlush>,
        detail::Forward<SessionOf, vDec_SessionContinue>,
        detail::Forward<SessionOf, vDec_SessionStop>,
        detail::Forward<SessionOf, vDec_SessionReleaseResources>,
        detail::Forward<SessionOf, vDec_SessionSetProperty>,
        nullptr,
        detail::Forward<SessionOf, vDec_SessionGetProperty>,
        codec.setBuffers,
        codec.releaseBuffers,
        detail::EmptyBuffer<SessionOf>,
        detail::FillBuffer<SessionOf>,
        codec.destroy,
        detail::Forward<SessionOf, vDec_SessionGetCapabilities>,
        codec.abort,
        nullptr,
    };
}
