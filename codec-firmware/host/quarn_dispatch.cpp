// Command dispatch: system commands are handled here or by their modules, session commands go through
// the session's operation table, and in host-parsed mode every packet goes to the host-parsed layer.
#include "memheap.h"
#include "pmx_thread_info.h"
#include "quarn_debuglog.h"
#include "quarn_host_driver.h"
#include "quarn_hwver.h"
#include "quarn_llc.h"
#include "quarn_msg.h"
#include "quarn_session.h"
#include "quarn_ssr.h"
#include "quarn_sysprop.h"

namespace {

constexpr uint32_t HFI_CMD_SYS_INIT = 0x10001;
constexpr uint32_t HFI_CMD_SYS_POWER_COLLAPSE_PREP = 0x10002;
constexpr uint32_t HFI_CMD_SYS_SET_RESOURCE = 0x10003;
constexpr uint32_t HFI_CMD_SYS_RELEASE_RESOURCE = 0x10004;
constexpr uint32_t HFI_CMD_SYS_SESSION_INIT = 0x10007;
constexpr uint32_t HFI_CMD_SYS_SESSION_END = 0x10008;
constexpr uint32_t HFI_CMD_SESSION_ABORT = 0x210001;
constexpr uint32_t HFI_CMD_SYS_PING = 0x210002;
// Packets with a type above this are taken to carry a session identifier in word 2. The abort and
// ping commands lie above it as well, so they too need a session that exists.
constexpr uint32_t kSessionCommandsAbove = 0x11000;
constexpr uint32_t HFI_RESOURCE_SYSCACHE = 2;
// In bytes, that is four words.
constexpr uint32_t kReleaseResourceSize = 16;

using Forwarder = uint32_t (*)(SessionBinding*, const uint32_t*);

// One row of the dispatch table. The slot is used only to check that the session's front end
// offers the operation, and the call itself goes through the forwarder.
struct SessionCommand {
    uint32_t type;
    QuarnSessionOp SessionOps::*slot;
    Forwarder forward;
};

// Session commands and the operation-table slot each one reaches.
constexpr SessionCommand kSessionCommands[] = {
    {0x11001, &SessionOps::SetProperty, QuarnSession_SetProperty},
    {0x11002, &SessionOps::SetBuffers, QuarnSession_SetBuffers},
    {0x11003, &SessionOps::GetSequenceHeader, QuarnSession_GetSequenceHeader},
    {0x211001, &SessionOps::LoadResources, QuarnSession_LoadResources},
    {0x211002, &SessionOps::Start, QuarnSession_Start},
    {0x211003, &SessionOps::Stop, QuarnSession_Stop},
    {0x211004, &SessionOps::EmptyBuffer, QuarnSession_EmptyBuffer},
    {0x211005, &SessionOps::FillBuffer, QuarnSession_FillBuffer},
    {0x211006, &SessionOps::Suspend, QuarnSession_Suspend},
    {0x211007, &SessionOps::Resume, QuarnSession_Resume},
    {0x211008, &SessionOps::Flush, QuarnSession_Flush},
    {0x211009, &SessionOps::GetProperty, QuarnSession_GetProperty},
    {0x21100b, &SessionOps::ReleaseBuffers, QuarnSession_ReleaseBuffers},
    {0x21100c, &SessionOps::ReleaseResources, QuarnSession_ReleaseResources},
    {0x21100d, &SessionOps::Continue, QuarnSession_Continue},
    {0x21100e, &SessionOps::Sync, QuarnSession_Sync},
};

// Errors go out as an event of the system session, without payload, even when a session command
// caused them.
void PostSysError(QuarnHostDriver* driver, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(driver, HFI_SYSTEM_SESSION_ID, HFI_EVENT_SYS_ERROR, code, argument, nullptr, 0);
}

void Unsupported(QuarnHostDriver* driver, const uint32_t* packet) {
    PostSysError(driver, HFI_ERR_SYS_UNSUPPORTED_COMMAND, packet[0]);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: This Command is not yet supported", __func__,
                     __LINE__);
}

void UnsupportedResource(QuarnHostDriver* driver, const uint32_t* packet) {
    PostSysError(driver, HFI_ERR_SYS_UNSUPPORTED_RESOURCE, packet[0]);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver:Unsupported Resource type\n", __func__, __LINE__);
}

// The system cache exists on the known family.
bool SystemCache(QuarnHostDriver* driver, uint32_t command) {
    // On other hardware the error event is posted here, so callers only have to return when the
    // result is false.
    if (QuarnHwIsFamily()) {
        return true;
    }
    PostSysError(driver, HFI_ERR_SYS_NO_SYSCACHE, command);
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: LLC unsupported parameter in this Quarn\n",
                     __func__, __LINE__);
    return false;
}

} // namespace

void QuarnHostDriver_SetResource(QuarnHostDriver* driver, const uint32_t* packet) {
    // The resource type is tested before the size, because the size formula below holds only for
    // the system cache.
    if (packet[3] != HFI_RESOURCE_SYSCACHE) {
        UnsupportedResource(driver, packet);
        return;
    }
    // Five header words and eight bytes for each region, so one region makes 28 bytes. The sum is
    // formed in 64 bits: a count of 0x20000000 would wrap to 0 in 32 bits, and a 20-byte packet
    // would pass.
    const uint64_t expected = 20 + uint64_t{8} * packet[4];
    if (packet[0] != expected) {
        PostSysError(driver, HFI_ERR_SYS_BAD_PACKET_SIZE, packet[0]);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: HFI_RESOURCE_SYSCACHE packet size %d wrong -- expect %d !\n",
                         __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(expected));
        return;
    }
    // The cores have one sub-cache each: a description of more is refused like a resource the firmware
    // does not know, instead of stopping it.
    if (packet[4] > QUARN_LLC_MAX_REGIONS) {
        UnsupportedResource(driver, packet);
        return;
    }
    if (SystemCache(driver, HFI_CMD_SYS_SET_RESOURCE)) {
        // The argument starts at the region count, with the region descriptions behind it.
        QuarnLlc_SetRegions(packet + 4);
    }
}

void QuarnHostDriver_ReleaseResource(QuarnHostDriver* driver, const uint32_t* packet) {
    // The release packet has a fixed size, so the size is checked first. The resource type is in
    // word 2 here, not in word 3 as in the set command.
    if (packet[0] != kReleaseResourceSize) {
        PostSysError(driver, HFI_ERR_SYS_BAD_PACKET_SIZE, packet[0]);
        QuarnDiag_Printf(
            QUARN_DBG_ERROR,
            "%s(%d): HostDriver:  HFI_CMD_SYS_RELEASE_RESOURCE command size %d wrong -- expect %d !\n",
            __func__, __LINE__, static_cast<int>(packet[0]), static_cast<int>(kReleaseResourceSize));
        return;
    }
    if (packet[2] != HFI_RESOURCE_SYSCACHE) {
        UnsupportedResource(driver, packet);
        return;
    }
    if (SystemCache(driver, HFI_CMD_SYS_RELEASE_RESOURCE)) {
        QuarnLlc_Disable();
    }
}

namespace {

// The decoder's record is required and the encoder's is optional. Depending on the hardware, the
// layer either processes the packet with both contexts or queues it on the decoder's.
void HandToHostParsedLayer(QuarnHostDriver* driver, const uint32_t* packet) {
    const QuarnDxLayer* layer = QuarnDxLayer_Get();
    QuarnDxRecord* decoder = driver->dxRecords[QUARN_DX_KIND_DECODER];
    QuarnDxRecord* encoder = driver->dxRecords[QUARN_DX_KIND_ENCODER];
    if (layer == nullptr || decoder == nullptr) {
        return; // host-parsed mode cannot have started without the layer
    }
    if (QuarnHwUsesDxDispatch()) {
        layer->processCommand(decoder->context, encoder != nullptr ? encoder->context : nullptr, packet);
    } else {
        (void)layer->queueCommand(decoder->context, packet);
    }
}

// The format must hold exactly one unsigned conversion, for the heap bytes in use.
void HeapLog(const char* format) {
    QuarnDiag_Printf(QUARN_DBG_LOW, format, static_cast<unsigned>(QuarnHeap_BytesInUse()));
}

} // namespace

// Serves the packet waiting in the driver's buffer: word 0 is its size in bytes, word 1 its type
// and, for session commands, word 2 the session. Power collapse is handled first, then host-parsed
// mode takes everything else. Otherwise the session is looked up, the switch serves the fixed
// commands, and the table serves the rest. What nobody takes ends in Unsupported.
void QuarnHostDriver_ProcessCommand(QuarnHostDriver* driver) {
    const uint32_t* packet = driver->packetBuffer;
    const uint32_t type = packet[1];
    // Resets the thread's record so that a system command is not attributed to the session of the
    // command before it.
    QuarnThread_SetInfo(0, 0, 0);

    // Tested before the host mode, so the driver prepares for power collapse itself in either
    // mode.
    if (type == HFI_CMD_SYS_POWER_COLLAPSE_PREP) {
        QuarnHostDriver_PrepPC(driver);
        return;
    }
    // Nothing below runs in this mode: the layer gets system and session commands alike.
    if (driver->hostMode == QUARN_HOST_MODE_HOST_PARSED) {
        HandToHostParsedLayer(driver, packet);
        return;
    }
    SessionBinding* binding = nullptr;
    if (type > kSessionCommandsAbove) {
        int32_t slot = -1;
        // A result of zero ends the command, since there is no binding to work with. Otherwise the
        // slot is filled in and indexes the driver's session array.
        if (HostDriver_GetSessionIdx(driver, &slot, packet[2]) == 0) {
            return;
        }
        binding = driver->sessions[slot];
        QuarnThread_SetInfo(binding->codecIndex, packet[2], static_cast<uint32_t>(slot));
        // The packet is recorded before it is known whether the session can serve it, so refused
        // commands are recorded too.
        QuarnSession_SaveCommand(binding, packet);
    }
    QuarnDiag_Printf(QUARN_DBG_LOW, "Host cmd 0x%x", static_cast<unsigned>(type));

    switch (type) {
    // The driver is already running when it dispatches commands, so a second initialisation is
    // reported and changes nothing.
    case HFI_CMD_SYS_INIT:
        PostSysError(driver, HFI_ERR_SYS_INIT_REPEATED, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: This command is ignored,  no HFI_CMD_SYS_INIT again", __func__,
                         __LINE__);
        return;
    case HFI_CMD_SYS_SET_RESOURCE:
        QuarnHostDriver_SetResource(driver, packet);
        return;
    case HFI_CMD_SYS_RELEASE_RESOURCE:
        QuarnHostDriver_ReleaseResource(driver, packet);
        return;
    case HFI_CMD_SYS_SET_PROPERTY:
        QuarnHostDriver_SetSysProperty(driver, packet);
        return;
    case HFI_CMD_SYS_GET_PROPERTY:
        QuarnHostDriver_SysGetProperty(driver, packet);
        return;
    case HFI_CMD_SYS_SESSION_INIT:
        // The figures before and after let a reader of the log see what a session took from the
        // heap. The destroy command below is bracketed alike, and the two differences can be
        // compared.
        HeapLog("used byte before CreateSession 0x%x\n");
        QuarnHostDriver_CreateSession(driver, packet);
        HeapLog("used byte after CreateSession 0x%x\n");
        return;
    case HFI_CMD_SYS_SESSION_END:
        HeapLog("used byte before DestroySession 0x%x\n");
        QuarnHostDriver_DestroySession(driver, packet);
        HeapLog("used byte after DestroySession 0x%x\n");
        return;
    case HFI_CMD_SESSION_ABORT:
        // Works from the driver and the packet rather than from the binding found above.
        QuarnHostDriver_AbortSession(driver, packet);
        return;
    case HFI_CMD_SYS_TEST_SSR: {
        const uint32_t result = QuarnHostDriver_ssr(packet);
        // 1 stands for success. Any other result is itself the error code sent to the host.
        if (result != 1) {
            PostSysError(driver, result, packet[0]);
        }
        return;
    }
    case HFI_CMD_SYS_TEST_SEC:
        QuarnHostDriver_testSecAssurance(packet);
        return;
    case HFI_CMD_SYS_PING: {
        QuarnDiag_Printf(QUARN_DBG_LOW, "HostDriver:Received SYS_PING command\n");
        // Three words, hence a size of 12 bytes. Word 2 of the request is echoed so that the host
        // can match the reply.
        const uint32_t reply[3] = {12, HFI_MSG_SYS_PING_ACK, packet[2]};
        QuarnHostDriver_SendSessionMsg(driver, reply);
        return;
    }
    default:
        break;
    }
    // Null for types up to 0x11000, so an unknown system command goes straight to the refusal at
    // the end.
    if (binding != nullptr) {
        for (const SessionCommand& command : kSessionCommands) {
            if (command.type != type) {
                continue;
            }
            // A slot the front end left empty cannot serve the command: answered as an unknown command.
            if (binding->ops == nullptr || binding->ops->*command.slot == nullptr) {
                // Leaves only the loop, so control reaches Unsupported below and the host still
                // gets an answer.
                break;
            }
            // The front end answers the host itself; its status is for its own callers.
            (void)command.forward(binding, packet);
            // Must return here, otherwise a served command would also be reported as unsupported.
            return;
        }
    }
    // Unknown commands, 0x21100a among them.
    Unsupported(driver, packet);
}
