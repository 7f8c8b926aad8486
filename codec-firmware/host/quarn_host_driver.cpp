// The host-driver task: creation, the doorbell handler, start-up up to the queues, the wait for system
// initialisation with its reply, and the command loop.
#include "quarn_host_driver.h"

#include <cstring>

#include "hal_memory.h"
#include "pmx_thread_info.h"
#include "quarn_caps.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_hwver.h"
#include "quarn_mem.h"
#include "quarn_msg.h"
#include "quarn_thread_trace.h"
#include "quarn_version.h"
#include "quarn_wrapper.h"

namespace {

constexpr const char* kSource = "quarn_host_driver";
constexpr uint32_t HFI_CMD_SYS_INIT = 0x10001;
constexpr uint32_t kDoorbellAckValue = 0x8000;
constexpr uint32_t kSysInitFirstProperty = 0x1009;
// Codec masks of the system-initialisation reply (decoder, encoder) per host mode.
constexpr uint32_t kDecoderMaskMode1 = 0x701a;
constexpr uint32_t kEncoderMaskMode1 = 0xb002;
constexpr uint32_t kDecoderMaskMode2 = 0x7002;
constexpr uint32_t kEncoderMaskMode2 = 0x2002;
// Words 0 to 6 of the reply: size, type, a zero word, property count, then the first property with
// its two masks. The capability records start at word 7, byte 28.
constexpr uint32_t kSysInitHeaderWords = 7;
// Words after a short packet that are cleared, so that a handler reading its fixed fields never sees
// the previous command's words.
constexpr uint32_t kClearedTailWords = 8;

// Goes through PostEventEx, so the caller sleeps here while the message queue is full.
void PostSysError(QuarnHostDriver* driver, uint32_t code, uint32_t argument) {
    QuarnHostDriver_PostEvent(driver, HFI_SYSTEM_SESSION_ID, HFI_EVENT_SYS_ERROR, code, argument, nullptr, 0);
}

// A doorbell that rings between the wait and the clear loses its bit, so a caller must look at the
// queue or the ready flag again after this returns and before it waits once more. Both callers do
// so in a loop.
void WaitForCommandBit(QuarnHostDriver* driver) {
    QuarnSignal_WaitBits(driver->commandEvent, QUARN_CMD_EVENT_COMMAND);
    QuarnSignal_ClearBits(driver->commandEvent, QUARN_CMD_EVENT_COMMAND);
}

// Reads the next command, waiting while the queue is empty.
void ReadNextCommand(QuarnHostDriver* driver) {
    for (;;) {
        if (QuarnHostDriver_ReadCommand(driver, driver->packetBuffer) == 1) {
            return;
        }
        // A bad packet empties the queue; anything the host wrote since is read at once.
        if (HFI_QueueIsEmpty(driver->commandQueue)) {
            // A doorbell rung after the emptiness test leaves the bit set, so this wait returns at
            // once and the command is not missed.
            WaitForCommandBit(driver);
        }
    }
}

QuarnDxRecord* CreateDxContext(QuarnHostDriver* driver, uint32_t kind) {
    auto* record = QuarnMem_New<QuarnDxRecord>();
    // The record is filled in before the layer receives it. A missing layer, a missing
    // createContext or any result but 1 ends in assert_loop.
    record->hostDriver = driver;
    record->kind = kind;
    const QuarnDxLayer* layer = QuarnDxLayer_Get();
    const bool created =
        layer != nullptr && layer->createContext != nullptr && layer->createContext(kind, record, 1) == 1;
    assert_loop(created ? 1 : 0, __LINE__, kSource, nullptr);
    return record;
}

} // namespace

// The thread is created stopped, so the events, mutex and packet buffer exist before the task body
// can touch them; call QuarnHostDriver_Start only after this returns. Zeroing the object also sets
// hostMode to 0, which keeps PostEvent from asking for interrupts until system initialisation
// stores a mode.
void QuarnHostDriver_Initialize(QuarnHostDriver* driver, uint32_t priority, const char* name) {
    std::memset(driver, 0, sizeof(*driver));
    const ThreadParams params = {
        name, priority, QuarnHostDriver_driverTaskFunction, driver, QUARN_HOST_DRIVER_STACK, false};
    if (QuarnThread_Create(&params, &driver->thread) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): QuarnHostDriver: Failed to create Worker thread.\n",
                         __func__, __LINE__);
        assert_loop(0, __LINE__, kSource, nullptr);
        return;
    }
    // The command event is created for the driver's thread, which therefore has to exist first.
    // The message-space event gets no thread here, because PostEventEx binds it to whichever
    // sender is about to wait.
    assert_loop(QuarnSignal_CreateEvent(&driver->commandEvent, driver->thread) == 0 ? 1 : 0, __LINE__,
                kSource, nullptr);
    assert_loop(QuarnSignal_CreateEvent(&driver->messageSpaceEvent, nullptr) == 0 ? 1 : 0, __LINE__, kSource,
                nullptr);
    assert_loop(QuarnMutex_Create(&driver->mutex) == 0 ? 1 : 0, __LINE__, kSource, nullptr);
    for (SessionBinding*& slot : driver->sessions) {
        slot = nullptr;
    }
    driver->packetBuffer = static_cast<uint32_t*>(QuarnMem_Alloc(HFI_MAX_PACKET_BYTES));
    std::memset(driver->packetBuffer, 0, HFI_MAX_PACKET_BYTES);
}

void QuarnHostDriver_Start(QuarnHostDriver* driver) {
    QuarnThread_Start(driver->thread);
}

void QuarnHostDriver_Destroy(QuarnHostDriver* driver) {
    QuarnMem_Delete(driver->packetBuffer);
    if (QuarnThread_Destroy(&driver->thread) != 0) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Thread Destroy not successful\n", __func__, __LINE__);
        assert_loop(0, __LINE__, kSource, nullptr);
    }
    // The mutex and both events go after the thread that locks and waits on them.
    QuarnMutex_Destroy(driver->mutex);
    driver->mutex = nullptr;
    QuarnSignal_DestroyEvent(&driver->commandEvent);
    QuarnSignal_DestroyEvent(&driver->messageSpaceEvent);
    QuarnDiag_DestroyMutex();
    if (QuarnTrace_IsEnabled()) {
        (void)QuarnTraceUnregister();
    }
}

// A doorbell does not say whether the host wrote a command or read messages, so both events are
// set. ReadNextCommand, StartUp and PostEventEx each check their own condition again after waking,
// which makes a needless wake-up harmless.
void QuarnDoorbell_Isr(void* argument) {
    auto* driver = static_cast<QuarnHostDriver*>(argument);
    hal_reg_write(QUARN_WRAPPER_DOORBELL_ACK, kDoorbellAckValue);
    QuarnSignal_SetBits(driver->messageSpaceEvent, QUARN_MSG_SPACE_EVENT_READ);
    QuarnSignal_SetBits(driver->commandEvent, QUARN_CMD_EVENT_COMMAND);
}

int QuarnHostDriver_ReadCommand(QuarnHostDriver* driver, uint32_t* buffer) {
    bool peerWantsInterrupt = false;
    const int result = HFI_queueTryRead(driver->commandQueue, buffer, &peerWantsInterrupt);
    if (result == -1) {
        PostSysError(driver, HFI_ERR_SYS_BAD_PACKET_SIZE, 0);
    } else if (result == 1) {
        // Word 0 holds the size in bytes. A 12-byte packet gives 3 words, so words 3 to 10 are
        // cleared; close to the end of the buffer the range is cut at HFI_MAX_PACKET_WORDS.
        const uint32_t words = buffer[0] / 4;
        const uint32_t end = words + kClearedTailWords < HFI_MAX_PACKET_WORDS ? words + kClearedTailWords
                                                                              : HFI_MAX_PACKET_WORDS;
        for (uint32_t i = words; i < end; ++i) {
            buffer[i] = 0;
        }
    }
    // Checked for every result, not just after a packet was read.
    if (peerWantsInterrupt) {
        QuarnDiag_Printf(QUARN_DBG_LOW, "HostDriver: Need to Raise Host interrupt\n");
        QuarnHostDriver_RaiseHostInterrupt();
    }
    return result;
}

void QuarnHostDriver_StartUp(QuarnHostDriver* driver) {
    // The record lives in firmware memory: its words are pushed out of the data cache for the host.
    auto* info = QuarnMem_New<QuarnThreadInfo>();
    *info = QuarnThreadInfo{"HostDr", 0, 0, 0};
    QuarnThread_SetData(info);

    // The ready flag and the version record are in place before the interrupt, so the host finds
    // both when it responds.
    QuarnWrapper_SetFwReady();
    QuarnHostDriver_FillVersionRecord();
    QuarnHostDriver_RaiseHostInterrupt();

    // Nothing is sent before the host has laid out the queues.
    while (!QuarnWrapper_QueuesReady()) {
        // Woken by the doorbell; the flag is tested again each time, as a ring alone does not
        // prove that the queues are laid out.
        WaitForCommandBit(driver);
    }
    QuarnFatal_InitSfr();

    // The bounds come before the header lookups, since setting them forgets every queue recorded
    // so far.
    HFI_QueueInitBounds(hal_reg_read(QUARN_WRAPPER_QUEUE_LOWER_LIMIT));
    // The lookup returns 1 when found and 0 when there is no such queue, so its result serves
    // directly as the assertion.
    assert_loop(HFI_QueueGetQHdr(HFI_QUEUE_TYPE_COMMAND, &driver->commandQueue), __LINE__, kSource, nullptr);
    assert_loop(HFI_QueueGetQHdr(HFI_QUEUE_TYPE_MESSAGE, &driver->messageQueue), __LINE__, kSource, nullptr);
    // hostMode is still 0 here. WaitForSysInit repeats the call once the host has chosen a mode.
    QuarnFatal_SetHostQueue(driver->messageQueue, driver->hostMode);

    QuarnDiag_Init();
    if (QuarnTrace_IsEnabled()) {
        (void)QuarnTrace_Register();
    }

    // Used for the one system-initialisation reply and released by WaitForSysInit.
    driver->replyBuffer = static_cast<uint32_t*>(QuarnMem_Alloc(HFI_MAX_PACKET_BYTES));
    if (driver->replyBuffer == nullptr) {
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): Could not allocate memory for SYS INIT DONE Message packet", __func__,
                         __LINE__);
        assert_loop(0, __LINE__, kSource, nullptr);
    }
}

// Needs hostMode stored and replyBuffer allocated. In host-parsed mode the contexts are created
// before the reply is sent, so they exist by the time the host learns that initialisation is done.
void QuarnHostDriver_SysInit(QuarnHostDriver* driver) {
    const bool hostParsed = driver->hostMode == QUARN_HOST_MODE_HOST_PARSED;
    if (hostParsed) {
        driver->dxRecords[QUARN_DX_KIND_DECODER] = CreateDxContext(driver, QUARN_DX_KIND_DECODER);
        // On other hardware the encoder entry stays null from Initialize.
        if (QuarnHwUsesDxDispatch()) {
            driver->dxRecords[QUARN_DX_KIND_ENCODER] = CreateDxContext(driver, QUARN_DX_KIND_ENCODER);
        }
    }
    uint32_t* reply = driver->replyBuffer;
    std::memset(reply, 0, HFI_MAX_PACKET_BYTES);
    reply[1] = HFI_MSG_SYS_INIT_DONE;
    reply[2] = 0;
    reply[4] = kSysInitFirstProperty;
    reply[5] = hostParsed ? kDecoderMaskMode2 : kDecoderMaskMode1;
    reply[6] = hostParsed ? kEncoderMaskMode2 : kEncoderMaskMode1;
    uint32_t* position = reply + kSysInitHeaderWords;
    const uint32_t modeFlag = hostParsed ? 1 : 0;
    // Both packers move position past what they wrote and return how many properties they added.
    const uint32_t decoderCount = QuarnPackCapabilities(&position, modeFlag);
    const uint32_t encoderCount = QuarnPackCapabilitiesExt(&position, modeFlag, driver);
    // The size follows from how far position moved: 10 capability words give 40 bytes and a packet
    // of 28 + 40 = 68. The 1 in the property count is the mask property in words 4 to 6.
    const auto capabilityBytes = static_cast<uint32_t>(position - (reply + kSysInitHeaderWords)) * 4;
    reply[0] = kSysInitHeaderWords * 4 + capabilityBytes;
    reply[3] = 1 + decoderCount + encoderCount;
    if (reply[0] > HFI_MAX_PACKET_BYTES) {
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): Sys Init Capabilities: Msg size not sufficient!", __func__,
                         __LINE__);
        assert_loop(0, __LINE__, kSource, nullptr);
    }
    // The host-parsed reply goes out without an interrupt and without a search for a session copy;
    // the other path interrupts when the queue asks for it.
    if (hostParsed) {
        QuarnHostDriver_PostEventEx(driver, reply, false);
    } else {
        QuarnHostDriver_SendSessionMsg(driver, reply);
    }
}

// Every command that arrives before system initialisation is answered with an error event and
// dropped, not kept for later.
void QuarnHostDriver_WaitForSysInit(QuarnHostDriver* driver) {
    for (;;) {
        ReadNextCommand(driver);
        const uint32_t* packet = driver->packetBuffer;
        if (packet[1] == HFI_CMD_SYS_INIT) {
            break;
        }
        PostSysError(driver, HFI_ERR_SYS_NOT_INITIALISED, 0);
        QuarnDiag_Printf(QUARN_DBG_ERROR,
                         "%s(%d): HostDriver: This command is ignored, waiting for HFI_CMD_SYS_INIT",
                         __func__, __LINE__);
    }
    // The mode word is stored as it comes. SysInit treats any value but 2 like mode 1, while
    // PostEvent allows interrupts just for 1. An 8-byte packet yields 0, because ReadCommand
    // clears the words behind it.
    driver->hostMode = driver->packetBuffer[2];
    QuarnFatal_SetHostQueue(driver->messageQueue, driver->hostMode);
    QuarnHostDriver_SysInit(driver);
    QuarnDiag_Printf(QUARN_DBG_HIGH, "HostDriver:SYS_INIT command\n");
    // The reply has been copied into the message queue by now. SysInit writes through this
    // pointer, so it must not run again without a new buffer.
    QuarnMem_Delete(driver->replyBuffer);
}

void QuarnHostDriver_driverTaskFunction(void* argument) {
    auto* driver = static_cast<QuarnHostDriver*>(argument);
    QuarnHostDriver_StartUp(driver);
    QuarnHostDriver_WaitForSysInit(driver);
    for (;;) {
        ReadNextCommand(driver);
        // The next read overwrites packetBuffer, so a handler that needs packet words after it
        // returns must copy them.
        QuarnHostDriver_ProcessCommand(driver);
    }
}
