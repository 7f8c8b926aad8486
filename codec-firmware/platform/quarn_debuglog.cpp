#include "quarn_debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orx.h"
#include "pmx_thread_info.h"
#include "quarn_boot_state.h"
#include "quarn_codec_tags.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_mutex.h"
#include "quarn_thread_trace.h"
#include "quarn_wrapper.h"

namespace {

constexpr const char* kSource = "quarn_diag";

struct DiagState {
    uint32_t generation;
    uint32_t levelMask;
    uint32_t outputMode;
    QuarnMutex mutex;
    HfiQueueHeader* queue;
    uint64_t sequence;
    // Set while this module writes into the debug queue: a queue check that fails inside that write logs
    // through this module again, and that line must not go back into the same queue.
    bool writing;
};

DiagState g_diagStorage = {};

// The state of this boot: a hosted run boots many machines in one process, and a line printed before
// the next boot's QuarnDiag_Init must not reach the previous boot's queue.
DiagState& Diag() {
    return QuarnBoot_State(g_diagStorage);
}

// Line buffer: prefix, message area and a terminating zero.
constexpr uint32_t kLineSize = QUARN_DBG_PREFIX_SIZE + QUARN_DBG_MESSAGE_SIZE + 1;
constexpr uint32_t kPacketWords = (sizeof(DebugLogPacketHeader) + kLineSize + 3) / 4;

struct DebugPacket {
    DebugLogPacketHeader header;
    char text[kPacketWords * 4 - sizeof(DebugLogPacketHeader)];
};
static_assert(sizeof(DebugPacket) == kPacketWords * 4);
static_assert(sizeof(DebugPacket::text) >= kLineSize);

char LevelLetter(uint32_t level) {
    switch (level) {
    case QUARN_DBG_ERROR:
        return 'E';
    case QUARN_DBG_MED:
        return 'M';
    case QUARN_DBG_HIGH:
        return 'H';
    case QUARN_DBG_FATAL:
        return 'F';
    case QUARN_DBG_PERF:
        return 'P';
    default:
        return 'L';
    }
}

// Lines are printed from every context: tasks, the scheduler-locked power-up and reset paths of the core
// controller, and the fatal path, which may run at interrupt level or before the kernel runs. Blocking on
// the mutex is only allowed for a task with the scheduler running; elsewhere the line takes the mutex only
// when that cannot block (and never at interrupt level, where a section cannot be left again).
enum class DiagLock { Taken, Busy, NotNeeded };

DiagLock LockDiag() {
    if (orx_in_isr()) {
        return DiagLock::NotNeeded;
    }
    if (orx_self() == nullptr) {
        return DiagLock::NotNeeded; // before the kernel runs nothing can preempt the writer
    }
    // The idle task must never block either: it is what runs when every other task waits.
    if (orx_is_sched_locked() || orx_self()->priority == 0) {
        return QuarnMutex_TryLock(Diag().mutex) == 1 ? DiagLock::Taken : DiagLock::Busy;
    }
    QuarnMutex_Lock(Diag().mutex);
    return DiagLock::Taken;
}

void SendToQueue(uint32_t level, const char* line, uint32_t textLength) {
    DebugPacket packet;
    packet.header.size = textLength + 29;
    packet.header.type = 0x20004;
    packet.header.level = level;
    packet.header.textLength = textLength + 1;
    std::memcpy(packet.text, line, textLength + 1);
    // The queue copies whole words, up to four bytes past the terminating zero: they must not carry
    // whatever the stack held before.
    std::memset(packet.text + textLength + 1, 0, sizeof(packet.text) - (textLength + 1));

    bool peerWantsInterrupt = false;
    const DiagLock lock = LockDiag();
    if (lock == DiagLock::Busy) {
        // The mutex holder was preempted in its own write: the line is dropped, but not silently.
        HFI_QueueCountDrop(Diag().queue);
    } else if (!Diag().writing) {
        // Masked against interrupt-level lines, which take no mutex: one packet, one sequence number.
        orx_int_lock();
        packet.header.sequenceHigh = static_cast<uint32_t>(Diag().sequence >> 32);
        packet.header.sequenceLow = static_cast<uint32_t>(Diag().sequence);
        ++Diag().sequence;
        Diag().writing = true;
        if (HFI_queueTryWrite(Diag().queue, reinterpret_cast<const uint32_t*>(&packet),
                              &peerWantsInterrupt) == 0) {
            HFI_QueueCountDrop(Diag().queue);
        }
        Diag().writing = false;
        orx_int_free();
    }
    if (lock == DiagLock::Taken) {
        QuarnMutex_Unlock(Diag().mutex);
    }
    if (peerWantsInterrupt || (Diag().levelMask & QUARN_DBG_CTRL_INTERRUPT_EVERY_PACKET) != 0) {
        QuarnHostDriver_RaiseHostInterrupt();
    }
}

} // namespace

void QuarnDiag_Init() {
    Diag().levelMask = 0;
    Diag().sequence = 0;
    Diag().writing = false;
    assert_loop(QuarnMutex_Create(&Diag().mutex) == 0, __LINE__, kSource, nullptr);
    assert_loop(HFI_QueueGetQHdr(HFI_QUEUE_TYPE_DEBUG, &Diag().queue) == 1, __LINE__, kSource, nullptr);
}

void QuarnDiag_SetConfig(uint32_t levelMask, uint32_t outputMode) {
    Diag().levelMask = levelMask;
    Diag().outputMode = outputMode;
}

uint32_t QuarnDiag_GetLevelMask() {
    return Diag().levelMask;
}
uint32_t QuarnDiag_GetOutputMode() {
    return Diag().outputMode;
}

void QuarnDiag_DestroyMutex() {
    QuarnMutex_Destroy(Diag().mutex);
    Diag().mutex = nullptr;
}

int QuarnDiag_FormatPrefix(uint32_t level, char* buffer) {
    char prefix[QUARN_DBG_PREFIX_SIZE + 1];
    const QuarnThreadInfo* info = QuarnThread_GetData();
    char name[7] = "Unknwn";
    uint32_t codecIndex = 0;
    uint32_t sessionId = 0;
    uint32_t slot = 0;
    if (info != nullptr) {
        const char* taskName = info->name != nullptr ? info->name : "";
        std::memset(name, 0, sizeof(name));
        std::strncpy(name, taskName, 6);
        codecIndex = info->codec_index < QUARN_CODEC_TAG_COUNT ? info->codec_index : 0;
        sessionId = info->session_id;
        slot = info->session_word;
    }
    int length;
    if (codecIndex != 0) {
        length = std::snprintf(prefix, sizeof(prefix), "\n<ZRM_%c:%-6.6s:%4.4s:%08x:%01x> ",
                               LevelLetter(level), name, kQuarnCodecTags[codecIndex],
                               static_cast<unsigned>(sessionId), static_cast<unsigned>(slot & 0xF));
    } else {
        length = std::snprintf(prefix, sizeof(prefix), "\n<ZRM_%c:%-6.6s:%4.4s:--------:-> ",
                               LevelLetter(level), name, kQuarnCodecTags[0]);
    }
    (void)length;
    std::memcpy(buffer, prefix, QUARN_DBG_PREFIX_SIZE);
    return static_cast<int>(QUARN_DBG_PREFIX_SIZE);
}

int QuarnDiag_Printf(uint32_t level, const char* format, ...) {
    const bool toQueue = (Diag().outputMode & QUARN_DBG_MODE_QUEUE) != 0 && Diag().queue != nullptr;
    const bool toTrace = (Diag().outputMode & QUARN_DBG_MODE_TRACE) != 0 && QuarnTrace_IsEnabled();
    if ((Diag().levelMask & level) == 0 || (!toQueue && !toTrace)) {
        return -1;
    }
    char line[kLineSize];
    QuarnDiag_FormatPrefix(level, line);
    va_list arguments;
    va_start(arguments, format);
    const int formatted =
        std::vsnprintf(line + QUARN_DBG_PREFIX_SIZE, QUARN_DBG_MESSAGE_SIZE, format, arguments);
    va_end(arguments);
    if (formatted < 0) {
        line[QUARN_DBG_PREFIX_SIZE] = '\0';
    }
    line[QUARN_DBG_PREFIX_SIZE + QUARN_DBG_MESSAGE_KEPT] = '\0';
    const uint32_t messageLength =
        (formatted < 0 || static_cast<uint32_t>(formatted) >= QUARN_DBG_MESSAGE_SIZE)
            ? QUARN_DBG_MESSAGE_SIZE
            : static_cast<uint32_t>(formatted);
    line[kLineSize - 1] = '\0';
    if (toQueue) {
        SendToQueue(level, line, QUARN_DBG_PREFIX_SIZE + messageLength);
    }
    if (toTrace) {
        // The whole line, prefix and message: the message length alone would cut its end off.
        QuarnTraceWrite(QUARN_DBG_PREFIX_SIZE + messageLength, line);
    }
    return static_cast<int>(messageLength);
}
