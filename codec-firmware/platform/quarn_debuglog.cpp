#include "quarn_debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "orx.h"
#include "pmx_thread_info.h"
#include "quarn_codec_tags.h"
#include "quarn_fatal.h"
#include "quarn_hfi_queue.h"
#include "quarn_mutex.h"
#include "quarn_wrapper.h"

namespace {

constexpr const char* kSource = "quarn_diag";

struct DiagState {
    uint32_t levelMask;
    uint32_t outputMode;
    QuarnMutex mutex;
    HfiQueueHeader* queue;
    uint64_t sequence;
    // Set while this module writes into the debug queue: a queue check that fails inside that write logs
    // through this module again, and that line must not go back into the same queue.
    bool writing;
};

DiagState g_diag = {};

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

// Lines are printed under the scheduler lock too (core power-up and reset paths); blocking on the mutex
// is fatal there, so such a line only takes the mutex when it is free.
bool LockDiag() {
    if (orx_is_sched_locked()) {
        return QuarnMutex_TryLock(g_diag.mutex) == 1;
    }
    QuarnMutex_Lock(g_diag.mutex);
    return true;
}

void SendToQueue(uint32_t level, const char* line, uint32_t textLength) {
    DebugPacket packet;
    packet.header.size = textLength + 29;
    packet.header.type = 0x20004;
    packet.header.level = level;
    packet.header.textLength = textLength + 1;
    std::memcpy(packet.text, line, textLength + 1);

    bool peerWantsInterrupt = false;
    if (LockDiag()) {
        if (!g_diag.writing) {
            packet.header.sequenceHigh = static_cast<uint32_t>(g_diag.sequence >> 32);
            packet.header.sequenceLow = static_cast<uint32_t>(g_diag.sequence);
            ++g_diag.sequence;
            g_diag.writing = true;
            if (HFI_queueTryWrite(g_diag.queue, reinterpret_cast<const uint32_t*>(&packet),
                                  &peerWantsInterrupt) == 0) {
                HFI_QueueCountDrop(g_diag.queue);
            }
            g_diag.writing = false;
        }
        QuarnMutex_Unlock(g_diag.mutex);
    } else {
        // The mutex holder was preempted in its own write: the line is dropped, but not silently.
        HFI_QueueCountDrop(g_diag.queue);
    }
    if (peerWantsInterrupt || (g_diag.levelMask & QUARN_DBG_CTRL_INTERRUPT_EVERY_PACKET) != 0) {
        QuarnHostDriver_RaiseHostInterrupt();
    }
}

} // namespace

void QuarnDiag_Init() {
    g_diag.levelMask = 0;
    g_diag.sequence = 0;
    g_diag.writing = false;
    assert_loop(QuarnMutex_Create(&g_diag.mutex) == 0, __LINE__, kSource, nullptr);
    assert_loop(HFI_QueueGetQHdr(HFI_QUEUE_TYPE_DEBUG, &g_diag.queue) == 1, __LINE__, kSource, nullptr);
}

void QuarnDiag_SetConfig(uint32_t levelMask, uint32_t outputMode) {
    g_diag.levelMask = levelMask;
    g_diag.outputMode = outputMode;
}

uint32_t QuarnDiag_GetLevelMask() {
    return g_diag.levelMask;
}
uint32_t QuarnDiag_GetOutputMode() {
    return g_diag.outputMode;
}

void QuarnDiag_DestroyMutex() {
    QuarnMutex_Destroy(g_diag.mutex);
    g_diag.mutex = nullptr;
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
    const bool toQueue = (g_diag.outputMode & QUARN_DBG_MODE_QUEUE) != 0 && g_diag.queue != nullptr;
    if ((g_diag.levelMask & level) == 0 || !toQueue) {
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
    SendToQueue(level, line, QUARN_DBG_PREFIX_SIZE + messageLength);
    return static_cast<int>(messageLength);
}
