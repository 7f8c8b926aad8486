// The wake-up buffer: low memory an AP can start in, borrowed rather than allocated (its contents are
// saved and restored around every reset-vector start), so it must only avoid what the allocation HOBs
// name.
#include "MpLib.h"

#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"

namespace {
// A start-up IPI carries an 8-bit page number, so an AP can only start at a page boundary below 1
// MiB: vector 0x9E means address 0x9E000.
constexpr UINT64 kOneMiB = 0x100000;
constexpr UINT64 kPage = 0x1000;
constexpr UINT32 kProtected = EFI_RESOURCE_ATTRIBUTE_READ_PROTECTED | EFI_RESOURCE_ATTRIBUTE_WRITE_PROTECTED |
                              EFI_RESOURCE_ATTRIBUTE_EXECUTION_PROTECTED;

// Both ranges are half-open, so ranges that merely touch do not overlap: a page at 0x9F000 is free
// beside an allocation at 0xA0000. The walk steps past each HOB by its own length, or the search
// would find the same one again.
bool OverlapsAllocation(UINT64 Start, UINT64 Size) {
    for (VOID* Hob = FirstHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION); Hob != NULL;
         Hob =
             NextHobOfType(EFI_HOB_TYPE_MEMORY_ALLOCATION,
                           static_cast<UINT8*>(Hob) + static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength)) {
        const auto* Allocation = static_cast<const EFI_HOB_MEMORY_ALLOCATION*>(Hob);
        const UINT64 Base = Allocation->AllocDescriptor.MemoryBaseAddress;
        const UINT64 Length = Allocation->AllocDescriptor.MemoryLength;
        if (Start < Base + Length && Base < Start + Size) {
            return true;
        }
    }
    return false;
}
} // namespace

// Searches each resource descriptor from the top down and takes the first fit in HOB list order.
// Nothing is reserved: a repeated call without a limit can return the same address.
UINT64 EFIAPI FindWakeBuffer(IN UINTN Size, IN OUT UINT64* SevEsLimit OPTIONAL) {
    const UINT64 WakeupBufferSize = ALIGN_VALUE(static_cast<UINT64>(Size), kPage);
    for (VOID* Hob = FirstHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR); Hob != NULL;
         Hob =
             NextHobOfType(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR,
                           static_cast<UINT8*>(Hob) + static_cast<EFI_HOB_GENERIC_HEADER*>(Hob)->HobLength)) {
        const auto* Resource = static_cast<const EFI_HOB_RESOURCE_DESCRIPTOR*>(Hob);
        if (Resource->ResourceType != EFI_RESOURCE_SYSTEM_MEMORY || Resource->PhysicalStart >= kOneMiB ||
            (Resource->ResourceAttribute & kProtected) != 0) {
            continue;
        }
        UINT64 Top = Resource->PhysicalStart + Resource->ResourceLength;
        // The second test catches a sum that wrapped past 64 bits; such a range also counts as
        // reaching 1 MiB.
        if (Top > kOneMiB || Top < Resource->PhysicalStart) {
            Top = kOneMiB;
        }
        // With a limit, the buffer must end at or below it.
        if (SevEsLimit != NULL && *SevEsLimit < Top) {
            Top = *SevEsLimit;
        }
        // This condition also keeps the subtraction below from wrapping. For memory from 0 to
        // 0xA0000 and a size of 0x2000, the candidates are 0x9E000, 0x9C000 and so on.
        while (Top >= Resource->PhysicalStart + WakeupBufferSize) {
            const UINT64 Start = (Top - WakeupBufferSize) & ~(kPage - 1);
            // Rounding down can leave the range when it does not begin on a page: start 0x800, top
            // 0x1900 and size 0x1000 give candidate 0, below the start.
            if (Start < Resource->PhysicalStart) {
                break;
            }
            if (!OverlapsAllocation(Start, WakeupBufferSize)) {
                DEBUG((0x00000040, "WakeupBufferStart = %x, WakeupBufferSize = %x\n",
                       static_cast<UINT32>(Start), static_cast<UINT32>(WakeupBufferSize)));
                // The limit moves down to this buffer, so a second call with the same variable
                // finds memory below the first.
                if (SevEsLimit != NULL) {
                    *SevEsLimit = Start;
                }
                return Start;
            }
            Top -= WakeupBufferSize;
        }
    }
    return MP_NO_BUFFER;
}
