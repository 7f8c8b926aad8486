// The system commands of host-parsed mode: the system cache, the image-version property and copy data.
#include <cstring>

#include "dx_commands.h"
#include "dx_context.h"
#include "hal_memory.h"
#include "quarn_cache.h"
#include "quarn_debuglog.h"
#include "quarn_hfi_queue.h"
#include "quarn_msg.h"
#include "quarn_sysprop.h"
#include "quarn_version.h"
#include "quarn_wrapper.h"

namespace {

// Carries out system commands from the host and checks the addresses it supplies. Resource
// commands are passed to the host driver once their length is confirmed. The version query and the
// data copy take a sequence number and queue a completion, which the reverse task later sends in
// order. The address check is also what the reverse task relies on before it writes to host
// memory.
constexpr uint32_t kCopyDataBytes = 64;
constexpr uint32_t kCopyStatusTooLong = 4;
constexpr uint32_t kCopyDoneWords = 8;
// Four leading words, then the version record. Its size must be a multiple of 4, or the division
// would drop the remainder and the copy into the message would overrun it.
constexpr uint32_t kPropertyInfoWords = 4 + QUARN_VERSION_RECORD_SIZE / 4;

} // namespace

// Accepts a nonzero, word-aligned range that lies whole in the window and clear of the host
// layout. The end is summed in 64 bits: in 32 bits, 0xFFFFFFFC plus 8 would wrap to 4 and pass the
// end test.
bool dx_HostExtentValid(uint32_t address, uint32_t length) {
    const uint64_t windowStart = hal_reg_read(QUARN_WRAPPER_UNCACHED_START);
    const uint64_t windowEnd = windowStart + hal_reg_read(QUARN_WRAPPER_UNCACHED_SIZE);
    return address != 0 && (address & 3) == 0 && (length & 3) == 0 && address >= windowStart &&
           uint64_t{address} + length <= windowEnd && !HFI_OverlapsHostLayout(address, length);
}

void dx_sysSetResource(DxContext* context, const uint32_t* packet) {
    if (dx_PacketHolds(packet, 5)) {
        QuarnHostDriver_SetResource(context->hostDriver, packet);
    }
}

void dx_sysReleaseResource(DxContext* context, const uint32_t* packet) {
    if (dx_PacketHolds(packet, 3)) {
        QuarnHostDriver_ReleaseResource(context->hostDriver, packet);
    }
}

void dx_SysGetProperty(DxContext* context, const uint32_t* packet) {
    // Just one property per packet is answered, so the count in word 2 must be 1.
    if (!dx_PacketHolds(packet, 4) || packet[2] != 1) {
        return;
    }
    if (packet[3] != HFI_PROPERTY_SYS_IMAGE_VERSION) {
        QuarnDiag_Printf(QUARN_DBG_FATAL,
                         "%s(%d): HostDriver:Invalid PROPERTY_SYS queried, PropertyId = 0x%x", __func__,
                         __LINE__, static_cast<unsigned>(packet[3]));
        return;
    }
    // Taken only after the checks have passed: a number without a completion would leave a gap in
    // the order the reverse task waits on.
    const uint32_t sequence = dx_TakeSequence(context);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "DX Quarn: GET_PROPERTY:HFI_MSG_SYS_PROPERTY_INFO");
    uint32_t message[kPropertyInfoWords] = {kPropertyInfoWords * 4, DX_MSG_PROPERTY_INFO, 1,
                                            HFI_PROPERTY_SYS_IMAGE_VERSION};
    std::memcpy(message + 4, QuarnHostDriver_GetVersionRecord(), QUARN_VERSION_RECORD_SIZE);
    uint32_t completion[DX_COMPLETION_HEADER_WORDS + kPropertyInfoWords];
    (void)dx_QueueToReorder(context, dx_BuildCompletion(completion, sequence, message, kPropertyInfoWords));
}

void dx_sysCopyData(DxContext* context, const uint32_t* packet) {
    // The exact size guarantees 16 words, which covers the reads up to word 8. A wrong size is
    // reported as a system event and uses no sequence number.
    if (packet[0] != kCopyDataBytes) {
        QuarnHostDriver_PostEvent(context->hostDriver, HFI_SYSTEM_SESSION_ID, HFI_EVENT_SYS_ERROR,
                                  HFI_ERR_SYS_BAD_PACKET_SIZE, DX_CMD_COPY_DATA, nullptr, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver:  HFI_CMD_SYS_COPY_DATA command size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(kCopyDataBytes));
        return;
    }
    // Both extents come from the host: each must lie whole inside the shared window, without wrapping.
    const uint64_t source = uint64_t{packet[2]} + packet[4];
    const uint64_t destination = uint64_t{packet[3]} + packet[5];
    const uint32_t capacity = packet[7];
    const uint32_t length = packet[8];
    // Both sums must fit in 32 bits before they are narrowed. A base of 0xFFFFFFF0 with offset
    // 0x20 gives 0x100000010 and is refused, rather than being cut to 0x10.
    const bool fits = length <= capacity && source <= UINT32_MAX && destination <= UINT32_MAX &&
                      dx_HostExtentValid(static_cast<uint32_t>(source), length) &&
                      dx_HostExtentValid(static_cast<uint32_t>(destination), length);
    // Reported for each failed condition above, a bad address as well as an excessive length.
    uint32_t status = kCopyStatusTooLong;
    const uint32_t sequence = dx_TakeSequence(context);
    QuarnDiag_Printf(QUARN_DBG_LOW, "DX Quarn: HFI_CMD_SYS_COPY_DATA");
    if (fits) {
        // The source is invalidated so the copy reads what the host wrote, and the destination is
        // written back so the host sees the result. The move form tolerates overlapping extents.
        QuarnCache_InvalidateRange(static_cast<uint32_t>(source), length);
        std::memmove(hal_fw_ptr(static_cast<uint32_t>(destination)),
                     hal_fw_ptr(static_cast<uint32_t>(source)), length);
        QuarnCache_CleanRange(static_cast<uint32_t>(destination), length);
        status = 0;
    }
    const uint32_t message[kCopyDoneWords] = {kCopyDoneWords * 4, DX_MSG_COPY_DATA_DONE, status};
    uint32_t completion[DX_COMPLETION_HEADER_WORDS + kCopyDoneWords];
    (void)dx_QueueToReorder(context, dx_BuildCompletion(completion, sequence, message, kCopyDoneWords));
}
