/*
 * Drives the header engine of one core through its registers and the shared reader. Both set-ups
 * first derive a 256-aligned window, then load the reader with positions counted from the window's
 * base, so the low 8 bits of the data start are added back. A command is pushed only after a load,
 * then its completion is awaited and its result popped. The superframe copy does all of this in
 * one call and stops the reader, while a header command runs on whatever was loaded before and
 * leaves the reader running.
 */
#include "vpx_cce.h"

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"

namespace {

constexpr const char* kSource = "vpx_cce";
constexpr uint32_t kProtectionVp8 = 7;
constexpr uint32_t kProtectionVp9 = 8;

// Each core's registers lie 0x8000 apart: offset 0x880 of core 1 is 0xE0008880.
uint32_t Register(uint32_t core, uint32_t offset) {
    return 0xE0000000u + core * 0x8000u + offset;
}

void Write(const CceReader* reader, uint32_t offset, uint32_t value) {
    hal_reg_write(Register(reader->core, offset), value);
}

uint32_t Read(const CceReader* reader, uint32_t offset) {
    return hal_reg_read(Register(reader->core, offset));
}

uint32_t ProtectionMode(const VpxCceInput* input) {
    if (input->protectedSession == 0) {
        return 0;
    }
    return input->vp9 != 0 ? kProtectionVp9 : kProtectionVp8;
}

} // namespace

void vpxDec_InputWindow(const VpxCceInput* input, uint32_t* base, uint32_t* size) {
    *base = input->dataStart & ~0xFFu;
    // Summed in 64 bits, since a buffer ending near 4 GiB would wrap to a small end in 32 bits and
    // give size 0.
    const uint64_t end = (uint64_t{input->buffer} + input->allocLength + 0xFF) & ~uint64_t{0xFF};
    *size = end > *base ? static_cast<uint32_t>(end - *base) : 0;
}

void vpxSwiSetupCce(CceReader* reader, const VpxCceInput* input) {
    uint32_t base = 0;
    uint32_t size = 0;
    vpxDec_InputWindow(input, &base, &size);
    QUARN_ASSERT(base != 0, kSource);
    const uint32_t lead = input->dataStart & 0xFFu;
    // The bytes from the read position to the frame's end, within the filled length.
    const uint32_t rest =
        input->subFrameOffset < input->filledLength ? input->filledLength - input->subFrameOffset : 0;
    // With 1000 bytes filled, offset 600 and sub-frame size 500, rest is 400 and so is the count.
    const uint32_t count =
        input->subFrameSize != 0 && input->subFrameSize < rest ? input->subFrameSize : rest;
    Write(reader, VPX_CCE_REG_INTERRUPT_MASK, 0xFFFFFFFFu);
    CceReader_Load(reader, CCE_MODE_VP, base, size, lead + input->subFrameOffset, count,
                   input->protectedSession, ProtectionMode(input));
}

int32_t vpxDec_GetSuperframeHeader(CceReader* reader, const VpxCceInput* input, uint32_t copyAddress) {
    uint32_t base = 0;
    uint32_t size = 0;
    vpxDec_InputWindow(input, &base, &size);
    QUARN_ASSERT(base != 0, kSource);
    const uint32_t length = input->filledLength;
    if (length <= 2) {
        return -1;
    }
    const uint32_t lead = input->dataStart & 0xFFu;
    const uint32_t n = length < 34 ? length : 34;
    Write(reader, VPX_CCE_REG_INTERRUPT_MASK, 0xFFFFFFFFu);
    CceReader_SetWindow(reader->core, VPX_CCE_COPY_WINDOW, copyAddress, 256);
    Write(reader, VPX_CCE_REG_COPY_START, lead);
    Write(reader, VPX_CCE_REG_COPY_LENGTH, n);
    // For 100 filled bytes n is 34 and reading starts 66 bytes after the data start.
    CceReader_Load(reader, CCE_MODE_VP, base, size, lead + (length - n), n, input->protectedSession,
                   ProtectionMode(input));
    CceReader_Push(reader, VPX_CCE_CMD_COPY);
    CceReader_WaitStatus(reader, VPX_CCE_COPY_DONE);
    const uint32_t result = CceReader_Pop(reader);
    QuarnDiag_Printf(QUARN_DBG_MED, "Superframe: A_QUARN_VSP_CCE_RESULT Result : 0x%x", result);
    if ((result & VPX_CCE_RESULT_FAILED) != 0 && (Read(reader, CCE_REG_STATUS) & VPX_CCE_ERRORS) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): error in parsing CCE_DEC_RESULT in superframe header parsing", __func__,
                         __LINE__);
    }
    CceReader_Stop(reader);
    // A logged failure still returns the engine's word; its top bit is set, so it is negative like
    // the -1 for short input.
    return static_cast<int32_t>(result);
}

bool vpxDec_RunHeaderCommand(CceReader* reader, uint32_t command, uint32_t doneBits) {
    CceReader_Push(reader, command);
    CceReader_WaitStatus(reader, doneBits);
    const uint32_t result = CceReader_Pop(reader);
    // The result's top bit alone is no failure; an error bit must also stand in the status
    // register.
    return !((result & VPX_CCE_RESULT_FAILED) != 0 && (Read(reader, CCE_REG_STATUS) & VPX_CCE_ERRORS) != 0);
}
