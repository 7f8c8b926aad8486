#include "quarn_hfi_queue.h"

#include <cstring>

#include "hal_memory.h"
#include "quarn_debuglog.h"
#include "quarn_fatal.h"
#include "quarn_wrapper.h"

namespace {

constexpr const char* kSource = "quarn_hfi_queue";

// Bounds recorded per queue type when its header was found. Every later access checks the header
// against them, so a host that rewrites start or size after the lookup cannot move the firmware's copies.
struct QueueBounds {
    uint64_t start;
    uint64_t end; // start + size in bytes
    bool recorded;
};

struct HfiBounds {
    uint32_t lowerLimit;
    QueueBounds queue[HFI_QUEUE_TYPE_COUNT];
    QueueBounds table;   // the queue table, as found by the last header lookup
    QueueBounds headers; // the headers the table declares, contiguous
};

HfiBounds g_bounds = {};

// The host writes the shared words at any time from another processor: each is read once per access.
uint32_t LoadShared(const uint32_t& word) {
    return __atomic_load_n(&word, __ATOMIC_ACQUIRE);
}
void StoreShared(uint32_t& word, uint32_t value) {
    __atomic_store_n(&word, value, __ATOMIC_RELEASE);
}

// One consistent view of a header, taken before any check and used for the whole access.
struct HeaderSnapshot {
    uint32_t start;
    uint32_t type;
    uint32_t size;
    uint32_t readIndex;
    uint32_t writeIndex;
};

HeaderSnapshot TakeSnapshot(const HfiQueueHeader* header) {
    return {LoadShared(header->start), LoadShared(header->type) & 0xFF, LoadShared(header->size),
            LoadShared(header->readIndex), LoadShared(header->writeIndex)};
}

// True when [address, address + bytes) lies inside the memory the host may share, without wrap-around.
bool InSharedWindow(uint64_t address, uint64_t bytes) {
    return address >= g_bounds.lowerLimit && address + bytes <= HFI_SHARED_MEMORY_END;
}

bool MatchesRecordedBounds(const HeaderSnapshot& s) {
    if (s.type >= HFI_QUEUE_TYPE_COUNT) {
        return false;
    }
    const QueueBounds& bounds = g_bounds.queue[s.type];
    return bounds.recorded && s.start == bounds.start && bounds.end - bounds.start == uint64_t{s.size} * 4;
}

// An index equal to the size names the same word as index 0.
uint32_t Position(uint32_t index, uint32_t size) {
    return index == size ? 0 : index;
}

uint32_t* QueueWords(const HeaderSnapshot& s) {
    return hal_fw_ptr_as<uint32_t>(s.start);
}

// Logs an access outside the memory recorded for the queues and stops; where says which access ("in",
// "while reading from", "while writing to").
void ReportOutOfBounds(const char* caller, int line, const char* where) {
    QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): OOB access detected %s HFI_Queue.\n", caller, line, where);
    assert_loop(0, line, kSource, nullptr);
}

// The snapshot one read or write works on. A missing header, or one whose place, size or indices the host
// changed since the lookup, is fatal; caller, line and where ("while reading from", "while writing to")
// name the access in the log line and the fatal record.
bool TakeCheckedSnapshot(const HfiQueueHeader* header, HeaderSnapshot* s, const char* caller, int line,
                         const char* where) {
    if (header == nullptr) {
        assert_loop(0, line, kSource, nullptr);
        return false;
    }
    *s = TakeSnapshot(header);
    if (!MatchesRecordedBounds(*s) || s->readIndex > s->size || s->writeIndex > s->size) {
        ReportOutOfBounds(caller, line, where);
        return false;
    }
    return true;
}

} // namespace

bool HFI_IsSharedMemory(uint64_t address, uint64_t bytes) {
    return InSharedWindow(address, bytes);
}

bool HFI_OverlapsHostLayout(uint64_t address, uint64_t bytes) {
    if (bytes == 0) {
        return false;
    }
    const uint64_t end = address + bytes;
    const auto overlaps = [address, end](uint64_t start, uint64_t stop) {
        return address < stop && start < end;
    };
    // Before the first lookup the table is where the wrapper register says.
    const uint64_t table = g_bounds.table.recorded ? g_bounds.table.start : QuarnWrapper_GetQueueTable();
    if (overlaps(table, table + sizeof(HfiQueueTable))) {
        return true;
    }
    if (g_bounds.headers.recorded && overlaps(g_bounds.headers.start, g_bounds.headers.end)) {
        return true;
    }
    for (const QueueBounds& queue : g_bounds.queue) {
        if (queue.recorded && overlaps(queue.start, queue.end)) {
            return true;
        }
    }
    uint32_t sfrAddress = 0;
    uint32_t sfrBytes = 0;
    return QuarnFatal_SfrExtent(&sfrAddress, &sfrBytes) &&
           overlaps(sfrAddress, uint64_t{sfrAddress} + sfrBytes);
}

void HFI_QueueInitBounds(uint32_t lowerLimit) {
    g_bounds = {};
    g_bounds.lowerLimit = lowerLimit;
}

int HFI_QueueGetQHdr(uint32_t type, HfiQueueHeader** header) {
    const uint32_t tableAddress = QuarnWrapper_GetQueueTable();
    const bool tableValid = (tableAddress & 3) == 0 && InSharedWindow(tableAddress, sizeof(HfiQueueTable));
    if (!tableValid) {
        ReportOutOfBounds(__func__, __LINE__, "in");
        return 0;
    }
    const auto* table = hal_fw_ptr_as<HfiQueueTable>(tableAddress);
    const uint32_t headerOffset = LoadShared(table->headerOffset);
    const uint32_t queueCount = LoadShared(table->queueCount);
    assert_loop(queueCount >= 2, __LINE__, kSource, nullptr);

    const uint64_t firstHeader = uint64_t{tableAddress} + headerOffset;
    g_bounds.table = {tableAddress, uint64_t{tableAddress} + sizeof(HfiQueueTable), true};
    g_bounds.headers = {firstHeader, firstHeader + uint64_t{queueCount} * sizeof(HfiQueueHeader), true};
    for (uint32_t i = 0; i < queueCount; ++i) {
        const uint64_t headerAddress = firstHeader + uint64_t{i} * sizeof(HfiQueueHeader);
        if ((headerAddress & 3) != 0 || !InSharedWindow(headerAddress, sizeof(HfiQueueHeader))) {
            ReportOutOfBounds(__func__, __LINE__, "in");
            return 0;
        }
        auto* candidate = hal_fw_ptr_as<HfiQueueHeader>(static_cast<uint32_t>(headerAddress));
        const HeaderSnapshot s = TakeSnapshot(candidate);
        if (s.type != type) {
            continue;
        }
        const uint64_t start = s.start;
        const uint64_t end = start + uint64_t{s.size} * 4;
        const bool valid = (s.start & 3) == 0 && start >= g_bounds.lowerLimit &&
                           end <= HFI_SHARED_MEMORY_END && s.type < HFI_QUEUE_TYPE_COUNT;
        if (!valid) {
            ReportOutOfBounds(__func__, __LINE__, "in");
            return 0;
        }
        g_bounds.queue[s.type] = {start, end, true};
        *header = candidate;
        return 1;
    }
    return 0;
}

int HFI_queueTryRead_ex(HfiQueueHeader* header, uint32_t* buffer, bool* peerWantsInterrupt,
                        bool checkAlignment) {
    HeaderSnapshot s{};
    if (!TakeCheckedSnapshot(header, &s, __func__, __LINE__, "while reading from")) {
        return 0;
    }
    const uint32_t readPos = Position(s.readIndex, s.size);
    const uint32_t writePos = Position(s.writeIndex, s.size);
    if (readPos == writePos) {
        StoreShared(header->readRequest, 1);
        *peerWantsInterrupt = false;
        return 0;
    }

    uint32_t* queue = QueueWords(s);
    const uint32_t queued = writePos >= readPos ? writePos - readPos : s.size - readPos + writePos;
    const uint32_t sizeBytes = LoadShared(queue[readPos]);
    const uint32_t words = sizeBytes / 4;
    // A size beyond what the host has queued would copy words the host has not written yet, or words of
    // the queue twice; it is as bad as a size the framing forbids.
    const bool bad = words == 0 || (checkAlignment && (sizeBytes & 3) != 0) || words > HFI_MAX_PACKET_WORDS ||
                     words > queued;
    if (bad) {
        StoreShared(header->readRequest, 1);
        StoreShared(header->readIndex, s.writeIndex);
        *peerWantsInterrupt = LoadShared(header->writeRequest) == 1;
        QuarnDiag_Printf(QUARN_DBG_ERROR, "%s(%d): HostDriver: Host command packet size field %d error!",
                         __func__, __LINE__, static_cast<int>(sizeBytes));
        return -1;
    }

    uint32_t newRead;
    if (readPos + words < s.size) {
        std::memcpy(buffer, queue + readPos, words * 4);
        newRead = readPos + words;
    } else {
        const uint32_t head = s.size - readPos;
        std::memcpy(buffer, queue + readPos, head * 4);
        std::memcpy(buffer + head, queue, (words - head) * 4);
        newRead = readPos + words - s.size;
    }
    StoreShared(header->readIndex, newRead);
    StoreShared(header->readRequest, newRead == writePos ? 1 : 0);
    *peerWantsInterrupt = LoadShared(header->writeRequest) == 1;
    return 1;
}

int HFI_queueTryRead(HfiQueueHeader* header, uint32_t* buffer, bool* peerWantsInterrupt) {
    return HFI_queueTryRead_ex(header, buffer, peerWantsInterrupt, true);
}

int HFI_queueTryWrite(HfiQueueHeader* header, const uint32_t* packet, bool* peerWantsInterrupt) {
    HeaderSnapshot s{};
    if (!TakeCheckedSnapshot(header, &s, __func__, __LINE__, "while writing to")) {
        return 0;
    }
    const uint32_t words = packet[0] / 4;
    if (words == 0) {
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0;
    }

    const uint32_t readPos = Position(s.readIndex, s.size);
    const uint32_t writePos = Position(s.writeIndex, s.size);
    const uint32_t free = readPos <= writePos ? s.size - (writePos - readPos) : readPos - writePos;
    // One word always stays empty, so a full queue is never mistaken for an empty one.
    if (free <= words) {
        StoreShared(header->writeRequest, 1);
        return 0;
    }
    StoreShared(header->writeRequest, 0);

    uint32_t* queue = QueueWords(s);
    uint32_t newWrite;
    if (writePos + words < s.size) {
        std::memcpy(queue + writePos, packet, words * 4);
        newWrite = writePos + words;
    } else {
        const uint32_t head = s.size - writePos;
        std::memcpy(queue + writePos, packet, head * 4);
        std::memcpy(queue, packet + head, (words - head) * 4);
        newWrite = writePos + words - s.size;
    }
    StoreShared(header->writeIndex, newWrite);
    *peerWantsInterrupt = LoadShared(header->readRequest) == 1;
    return 1;
}

bool HFI_QueueIsEmpty(const HfiQueueHeader* header) {
    return header == nullptr || LoadShared(header->readIndex) == LoadShared(header->writeIndex);
}

int HFI_QueueCountDrop(HfiQueueHeader* header) {
    if (header == nullptr) {
        assert_loop(0, __LINE__, kSource, nullptr);
        return 0;
    }
    StoreShared(header->dropCount, LoadShared(header->dropCount) + 1);
    return 1;
}
