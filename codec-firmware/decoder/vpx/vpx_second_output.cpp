#include "vpx_second_output.h"

#include <cstring>

#include "quarn_debuglog.h"

namespace {

constexpr uint32_t kInvalidDimensions = 0x1012;
constexpr uint32_t kMaxReduction = 8;

uint32_t Align(uint32_t value, uint32_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

} // namespace

void vpxDec_UpdateSecondOutput(QuarnVideoDecoder* session, bool vp9, VpxSecondOutput* second) {
    std::memset(second, 0, sizeof *second);
    if (session->secondOutputEnabled == 0 || session->output2Width == 0 || session->output2Height == 0) {
        return;
    }
    const uint32_t inputWidth = vp9 ? Align(session->frameWidth, 8) : session->width;
    const uint32_t inputHeight = vp9 ? Align(session->frameHeight, 8) : session->height;
    uint32_t width = session->output2Width;
    uint32_t height = session->output2Height;
    uint32_t mode = 0;
    if (width >= inputWidth && height >= inputHeight) {
        width = inputWidth;
        height = inputHeight;
        QuarnDiag_Printf(QUARN_DBG_MED, "Output2 Dimensions 1:1 : NO_SCALING");
    } else if (uint64_t{width} * kMaxReduction < inputWidth ||
               uint64_t{height} * kMaxReduction < inputHeight) {
        vDec_SessionError(session, kInvalidDimensions, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Invalid frame dimensions for output2!", __func__,
                         __LINE__);
        return;
    } else {
        width = width < inputWidth ? width : inputWidth;
        height = height < inputHeight ? height : inputHeight;
        mode = width < inputWidth && height < inputHeight ? 3 : height < inputHeight ? 2 : 1;
    }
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
        sizes[i] = second.valid != 0 ? Align(second.lineSizes[i / 2], 256) : 0;
    }
}
