/*
 * Works out where an input's data lies and splits a VP9 superframe into its frames. Parsing the
 * index fills the sub-frame state, and each request for the next sub-frame then takes one size and
 * advances the offset, until the size after it is 0 and the state is reset. The next sub-frame may
 * be asked for only while noSubFramePending is 0.
 */
#include "vpx_fwd_input.h"

#include <cstring>

#include "quarn_debuglog.h"

void vpxDec_ResetSubFrames(VpxSubFrameState* state) {
    std::memset(state->sizes, 0, sizeof state->sizes);
    state->index = 0;
    state->offset = 0;
    state->noSubFramePending = 1;
}

VpxTakenInput vpxDec_TakeInput(const VDecEmptyBufferCmd& command) {
    VpxTakenInput input{};
    input.endOfStream = (command.flags & HFI_BUFFERFLAG_EOS) != 0;
    if (command.packetBuffer == 0) {
        // Nothing may be read at buffer 0; the generic intake only lets an end of stream through without a
        // buffer.
        input.invalidInput = command.filledLength != 0;
        // An input without a buffer ends the stream even when its flag is not set.
        input.endOfStream = true;
        input.noData = true;
        return input;
    }
    // With the buffer at 0x1000, offset 0x20 and length 0x100, the data runs from 0x1020 up to
    // 0x1120.
    input.dataStart = command.packetBuffer + command.offset;
    input.length = command.filledLength;
    input.dataEnd = input.dataStart + input.length;
    if (input.endOfStream) {
        QuarnDiag_Printf(QUARN_DBG_HIGH, "EOS detected");
        // An end of stream that has data keeps noData false, so its frame is still parsed and
        // decoded.
        if (input.length == 0) {
            QuarnDiag_Printf(QUARN_DBG_HIGH, "VPx Decoder: EOS with pPacketBuffer = 0x%x length = %d",
                             static_cast<unsigned>(command.packetBuffer), 0);
            input.noData = true;
        }
    }
    return input;
}

bool vpxDec_MayHoldSuperframeIndex(const VpxTakenInput& input) {
    return !input.noData && input.length > 2;
}

uint32_t vpxDec_ParseForSuperFrame(const uint8_t* tail, uint32_t length, uint32_t filledLength, bool copied,
                                   uint32_t frameNumber, VpxSubFrameState* state, bool* corrupt) {
    VpxSuperframeIndex index{};
    // A copy holds the input's last bytes; read directly, the data is the whole input.
    const uint32_t examined = copied ? length : filledLength;
    // The whole input's length goes along with the examined part, since a copy may hold no more
    // than the tail.
    switch (vpxDec_ParseSuperframeIndex(tail, examined, filledLength, &index)) {
    case VpxSuperframeStatus::Superframe:
        // The zero after the last size is copied too; it is what ends the split later.
        std::memcpy(state->sizes, index.sizes, sizeof state->sizes);
        state->index = 0;
        state->offset = 0;
        state->noSubFramePending = 0;
        QuarnDiag_Printf(
            QUARN_DBG_HIGH,
            "** Frame #%d is SUPER_FRAME length %d , sub frames %d size magnitude of %d bytes **",
            static_cast<int>(frameNumber), static_cast<int>(filledLength), static_cast<int>(index.frames),
            static_cast<int>(index.bytesPerSize));
        return 1;
    case VpxSuperframeStatus::NotSuperframe:
        QuarnDiag_Printf(QUARN_DBG_LOW,
                         "this is not a superframe. treat as 1 frame per ETB. Not a super frame,"
                         "reset sub-frame parameters");
        break;
    case VpxSuperframeStatus::IndexInvalid:
        QuarnDiag_Printf(QUARN_DBG_FATAL, "%s(%d): VP9 SuperFrame - superframe index chunk invalid", __func__,
                         __LINE__);
        *corrupt = true;
        break;
    case VpxSuperframeStatus::MarkersDiffer:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VP9 SuperFrame - markers don't match. Frame Corrupt.",
                         __func__, __LINE__);
        *corrupt = true;
        break;
    case VpxSuperframeStatus::SizesTooLarge:
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): VP9 SuperFrame - ETB size too small", __func__, __LINE__);
        *corrupt = true;
        break;
    }
    // All results but a superframe arrive here, so a damaged index also leaves the input as a
    // single frame, with corrupt telling the caller.
    vpxDec_ResetSubFrames(state);
    return 0;
}

VpxSubFrame vpxDec_NextSubFrame(VpxSubFrameState* state) {
    VpxSubFrame frame{};
    // A size of 0 ends the split at once. The frame returned is marked as the last, so that the
    // input can still go back.
    const uint32_t size = state->index < VPX_SUPERFRAME_MAX_FRAMES ? state->sizes[state->index] : 0;
    if (size == 0) {
        vpxDec_ResetSubFrames(state);
        frame.corrupt = true;
        frame.lastOfInput = true;
        return frame;
    }
    frame.offset = state->offset;
    frame.size = size;
    state->offset += size;
    QuarnDiag_Printf(QUARN_DBG_LOW, "SuperFrame : nSubframeOffset - %d", static_cast<int>(frame.offset));
    // The index is below the maximum here, so the entry looked at is at most the extra one at the
    // end. With sizes 500, 40, 0 the first call returns offset 0 and moves on; the second returns
    // offset 500, finds the 0 and resets.
    if (state->sizes[state->index + 1] != 0) {
        ++state->index;
    } else {
        vpxDec_ResetSubFrames(state);
    }
    // This must follow the step above, because the reset is what marks the frame as the last one.
    frame.lastOfInput = state->noSubFramePending != 0;
    return frame;
}
