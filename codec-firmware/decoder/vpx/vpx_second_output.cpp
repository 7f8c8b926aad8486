/*
 * Prepares the downscaled second output of a session. vpxDec_UpdateSecondOutput picks the output
 * size, then fills the scaler, the line sizes and the programming image in that order, as the
 * later calls take the scaler set up first. vpxDec_SecondOutputLines turns the stored line sizes
 * into buffer sizes.
 */
#include "vpx_second_output.h"

#include <cstring>

#include "second_output_size.h"

namespace {

uint32_t Align(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

void vpxDec_UpdateSecondOutput(QuarnVideoDecoder* session, bool vp9, VpxSecondOutput* second) {
    // Cleared first, so a disabled output, a missing size or a refused one leaves valid at 0 and
    // no old values behind.
    std::memset(second, 0, sizeof *second);
    if (session->secondOutputEnabled == 0 || session->output2Width == 0 || session->output2Height == 0) {
        return;
    }
    // VP9 sizes are rounded up to whole 8-pixel blocks: a width of 854 gives 856.
    const uint32_t inputWidth = vp9 ? Align(session->frameWidth, 8) : session->width;
    const uint32_t inputHeight = vp9 ? Align(session->frameHeight, 8) : session->height;
    // The sequence-change state is set while a new sequence's requirements are computed.
    VDecSecondOutputSize size{};
    const uint32_t chosen =
        vDec_ChooseSecondOutputSize({session->frameWidth, session->frameHeight, inputWidth, inputHeight,
                                     session->output2Width, session->output2Height, session->keepAspectRatio,
                                     session->downscalerEnabled, session->seqChangeState != 0 ? 1u : 0u},
                                    &size);
    // 1 is success; another value is passed on as the session's error code.
    if (chosen != 1) {
        vDec_SessionError(session, chosen, 0);
        return;
    }
    const uint32_t width = size.width;
    const uint32_t height = size.height;
    const uint32_t mode = size.mode;
    second->valid = 1;
    second->displayWidth = width;
    second->displayHeight = height;
    vDec_CalcDownscaleParams(&second->scaler, inputWidth, inputHeight, width, height);
    vDec_CalcVpssLineBuffers(&second->scaler, inputWidth, inputHeight, width, height, second->lineSizes);
    const uint32_t input10Bit = session->constraints[0].bitDepthCode == 2 ? 1 : 0;
    const uint32_t output10Bit = session->constraints[1].bitDepthCode == 2 ? 1 : 0;
    vDec_BuildDownscalerImage(&second->scaler, mode, 0, input10Bit, output10Bit, inputWidth, inputHeight,
                              width, height, second->image);
}

void vpxDec_SecondOutputLines(const VpxSecondOutput& second, uint32_t (&sizes)[VPX_DOWNSCALER_LINE_BUFFERS]) {
    for (uint32_t i = 0; i < VPX_DOWNSCALER_LINE_BUFFERS; ++i) {
        // Buffers share a size in pairs: 0 and 1 use lineSizes[0], 2 and 3 use lineSizes[1]. A
        // size of 1000 becomes 1024.
        sizes[i] = second.valid != 0 ? Align(second.lineSizes[i / 2], 256) : 0;
    }
}
