// The four HFI queue primitives over the ring queues the host lays out in the shared window. No locking:
// each queue has one firmware user at a time (see the callers).
#pragma once

#include <cstdint>

#include "quarn_hfi_packet.h"

// Queue memory, the table and the headers must lie below the register space.
inline constexpr uint64_t HFI_SHARED_MEMORY_END = 0xE0000000u;

// Sets the lowest address at which the host may place the queue table, headers and queues (the value of
// register 0xE00E1024 when the host-driver task starts) and forgets every recorded queue.
void HFI_QueueInitBounds(uint32_t lowerLimit);
// True when [address, address + bytes) lies in the memory the host may share (from that lowest address to
// the register space), without wrap-around: where host-named buffers the firmware reads must lie.
[[nodiscard]] bool HFI_IsSharedMemory(uint64_t address, uint64_t bytes);

// True when [address, address + bytes) overlaps what the host interface lays out in the shared window: the
// queue table, the queue headers it declares, the queues found and the failure-reason buffer. Buffers the
// host names for the firmware to write or read must not.
[[nodiscard]] bool HFI_OverlapsHostLayout(uint64_t address, uint64_t bytes);

// Finds and validates the header of the given type: 1 found, 0 none of that type. An invalid table or
// header stops the firmware.
int HFI_QueueGetQHdr(uint32_t type, HfiQueueHeader** header);

// Copies the packet at the read index into buffer (HFI_MAX_PACKET_BYTES): 1 read, 0 empty, -1 the packet's
// size word was bad and everything queued was discarded.
int HFI_queueTryRead_ex(HfiQueueHeader* header, uint32_t* buffer, bool* peerWantsInterrupt,
                        bool checkAlignment);
int HFI_queueTryRead(HfiQueueHeader* header, uint32_t* buffer, bool* peerWantsInterrupt);

// Copies the packet (size in its word 0) to the write index: 1 written, 0 no room.
int HFI_queueTryWrite(HfiQueueHeader* header, const uint32_t* packet, bool* peerWantsInterrupt);

bool HFI_QueueIsEmpty(const HfiQueueHeader* header);

// Counts one dropped debug packet in the header; returns 1.
int HFI_QueueCountDrop(HfiQueueHeader* header);
