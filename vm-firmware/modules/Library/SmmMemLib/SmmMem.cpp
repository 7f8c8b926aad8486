// Communication buffer validation: the SMRAM ranges and the address limit from the constructor, the
// communication regions, untested memory and the memory attributes table captured at End of DXE.
#include "Guid/MemoryAttributesTable.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/HobLib.h"
#include "Library/SmmMemLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Platform/CpuInstructions.h"
#include "Protocol/SmmAccess2.h"
#include "Protocol/SmmReadyToLock.h"

namespace {

// Decides whether a buffer handed to SMM code lies outside SMRAM and in memory meant for
// communication. The constructor records the SMRAM ranges and the highest address and registers
// two notifications. At End of DXE the memory map, the untested ranges and the memory attributes
// table are copied into SMRAM pool, so later checks need no boot services. Ready-to-lock then
// switches SmmIsBufferOutsideSmmValid from the address and SMRAM checks alone to the full set. The
// destructor frees the copies and unregisters the notifications.
EFI_SMRAM_DESCRIPTOR* mSmmMemLibInternalSmramRanges = NULL;
UINTN mSmmMemLibInternalSmramCount = 0;
// The highest address accepted, inclusive.
UINT64 mSmmMemLibInternalMaximumSupportAddress = 0;

// Captured at End of DXE.
EFI_MEMORY_DESCRIPTOR* mMemoryMap = NULL;
UINTN mMemoryMapEntryCount = 0;
// Stride of the entries in mMemoryMap, as reported by GetMemoryMap; it may exceed
// sizeof(EFI_MEMORY_DESCRIPTOR).
UINTN mDescriptorSize = 0;
// Stays NULL, with a count of 0, when no untested memory is found.
EFI_GCD_MEMORY_SPACE_DESCRIPTOR* mSmmMemLibGcdMemSpace = NULL;
UINTN mSmmMemLibGcdMemNumberOfDesc = 0;
// NULL when the system published no table; the validator then skips the read-only check.
EFI_MEMORY_ATTRIBUTES_TABLE* mSmmMemLibMemoryAttributesTable = NULL;

// Goes from FALSE to TRUE once and is not reset here.
BOOLEAN mSmmMemLibSmmReadyToLock = FALSE;
// Registration tokens, kept so that the destructor can cancel the notifications.
VOID* mRegistrationEndOfDxe = NULL;
VOID* mRegistrationReadyToLock = NULL;

// Reserved, runtime code, runtime data and ACPI NVS: the memory types of communication regions.
constexpr UINT32 kCommunicationTypes = (1u << EfiReservedMemoryType) | (1u << EfiRuntimeServicesCode) |
                                       (1u << EfiRuntimeServicesData) | (1u << EfiACPIMemoryNVS);
// Types 0, 5, 6 and 10 give 0x1 + 0x20 + 0x40 + 0x400 = 0x461.
static_assert(kCommunicationTypes == 0x461);

// Allocates from SMRAM through the SMM services table, unlike the gBS pool used for temporary
// buffers; failure yields NULL.
VOID* SmramPool(UINTN Size) {
    VOID* Buffer = NULL;
    return EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, Size, &Buffer)) ? NULL : Buffer;
}

// Takes the address width from the CPU HOB, or from CPUID when there is no such HOB, and turns it
// into an inclusive limit.
VOID CalculateMaximumSupportAddress() {
    UINT8 PhysicalAddressBits = 0;
    const auto* Hob = static_cast<const EFI_HOB_CPU*>(NextHobFind(EFI_HOB_TYPE_CPU, HobListGet()));
    if (Hob != NULL) {
        PhysicalAddressBits = Hob->SizeOfMemorySpace;
    } else {
        CPUID_REGISTERS Leaf{};
        CpuCpuid(0x80000000, 0, &Leaf);
        // Leaf 0x80000000 returns the highest extended leaf, so the width leaf is read only where
        // it exists; 36 bits is the fallback.
        if (Leaf.Eax >= 0x80000008) {
            CpuCpuid(0x80000008, 0, &Leaf);
            // Only the low byte of EAX holds the physical address width; the cast drops the other
            // fields.
            PhysicalAddressBits = static_cast<UINT8>(Leaf.Eax);
        } else {
            PhysicalAddressBits = 36;
        }
    }
    if (!(PhysicalAddressBits <= 52)) {
        ReportAssert(__FILE__, __LINE__, "PhysicalAddressBits <= 52");
    }
    // A CPU reporting 52 bits is still held to 48, so buffers from 256 TiB upwards are refused.
    if (PhysicalAddressBits > 48) {
        PhysicalAddressBits = 48;
    }
    // A width of 36 gives 0xFFFFFFFFF.
    mSmmMemLibInternalMaximumSupportAddress = (1ull << PhysicalAddressBits) - 1;
    DEBUG((DEBUG_INFO, "mSmmMemLibInternalMaximumSupportAddress = 0x%lx\n",
           mSmmMemLibInternalMaximumSupportAddress));
}

// Tests two half-open ranges: either the buffer starts inside the range or the range starts inside
// the buffer. A buffer 0x1000..0x1FFF does not overlap a range starting at 0x2000. A zero-length
// buffer still overlaps when its address lies within the range. The sums are not checked for
// wrapping, so the validator bounds Buffer and Length first.
BOOLEAN Overlaps(UINT64 Buffer, UINT64 Length, UINT64 Start, UINT64 Size) {
    return (Buffer >= Start && Buffer < Start + Size) || (Buffer <= Start && Start < Buffer + Length) ? TRUE
                                                                                                      : FALSE;
}

// Steps by the reported descriptor size; plain array indexing would land in the wrong place
// whenever that size is larger than the structure.
const EFI_MEMORY_DESCRIPTOR* DescriptorAt(const VOID* First, UINTN Index, UINTN Size) {
    return reinterpret_cast<const EFI_MEMORY_DESCRIPTOR*>(static_cast<const UINT8*>(First) + Index * Size);
}

// Keeps only the descriptors whose type is in kCommunicationTypes, counting them first so that the
// SMRAM copy is no larger than needed.
VOID CaptureMemoryMap() {
    UINTN MapSize = 0, MapKey = 0, DescriptorSize = 0;
    UINT32 Version = 0;
    // A call with size 0 is expected to fail and report the size required.
    EFI_STATUS Status = gBS->GetMemoryMap(&MapSize, NULL, &MapKey, &DescriptorSize, &Version);
    if (!(Status == EFI_BUFFER_TOO_SMALL)) {
        ReportAssert(__FILE__, __LINE__, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
    }
    EFI_MEMORY_DESCRIPTOR* Map = NULL;
    // Allocating the buffer can itself add entries to the map, so the loop retries with the
    // updated MapSize for as long as the map does not fit.
    do {
        Status = gBS->AllocatePool(EfiBootServicesData, MapSize, reinterpret_cast<VOID**>(&Map));
        ASSERT(Map != NULL);
        if (Map == NULL) {
            return;
        }
        Status = gBS->GetMemoryMap(&MapSize, Map, &MapKey, &DescriptorSize, &Version);
        // Clearing Map after any error lets the test below the loop also catch failures other than
        // a short buffer.
        if (EFI_ERROR(Status)) {
            gBS->FreePool(Map);
            Map = NULL;
        }
    } while (Status == EFI_BUFFER_TOO_SMALL);
    if (Map == NULL) {
        return;
    }
    const UINTN Entries = MapSize / DescriptorSize;
    UINTN Count = 0;
    for (UINTN Index = 0; Index < Entries; ++Index) {
        const UINT32 Type = DescriptorAt(Map, Index, DescriptorSize)->Type;
        // The bound comes first because type values can be far above 31, where the shift would be
        // undefined.
        Count += Type < EfiMaxMemoryType && (kCommunicationTypes & (1u << Type)) != 0 ? 1 : 0;
    }
    // The extra byte keeps the request non-zero when no descriptor matches.
    mMemoryMap = static_cast<EFI_MEMORY_DESCRIPTOR*>(SmramPool(Count * DescriptorSize + 1));
    ASSERT(mMemoryMap != NULL);
    if (mMemoryMap != NULL) {
        mDescriptorSize = DescriptorSize;
        for (UINTN Index = 0; Index < Entries; ++Index) {
            const EFI_MEMORY_DESCRIPTOR* Entry = DescriptorAt(Map, Index, DescriptorSize);
            // The same condition as in the counting pass, over the same unchanged buffer, so the
            // copies fit the allocation.
            if (Entry->Type < EfiMaxMemoryType && (kCommunicationTypes & (1u << Entry->Type)) != 0) {
                CopyMem(reinterpret_cast<UINT8*>(mMemoryMap) + mMemoryMapEntryCount * DescriptorSize, Entry,
                        DescriptorSize);
                ++mMemoryMapEntryCount;
            }
        }
    }
    gBS->FreePool(Map);
}

// Untested means reserved in the GCD map, present and initialized, but without the tested
// capability.
BOOLEAN IsUntested(const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Entry) {
    constexpr UINT64 Tested = EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED | EFI_MEMORY_TESTED;
    return Entry.GcdMemoryType == EfiGcdMemoryTypeReserved &&
                   (Entry.Capabilities & Tested) == (EFI_MEMORY_PRESENT | EFI_MEMORY_INITIALIZED)
               ? TRUE
               : FALSE;
}

VOID CaptureUntestedMemory() {
    UINTN Count = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Space = NULL;
    // With no DXE services or no map, the untested list stays empty and its check passes over
    // nothing.
    if (gDS == NULL || EFI_ERROR(gDS->GetMemorySpaceMap(&Count, &Space)) || Space == NULL) {
        return;
    }
    UINTN Untested = 0;
    for (UINTN Index = 0; Index < Count; ++Index) {
        Untested += IsUntested(Space[Index]) ? 1 : 0;
    }
    if (Untested != 0) {
        mSmmMemLibGcdMemSpace =
            static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(SmramPool(Untested * sizeof(*Space)));
        ASSERT(mSmmMemLibGcdMemSpace != NULL);
        if (mSmmMemLibGcdMemSpace != NULL) {
            for (UINTN Index = 0; Index < Count; ++Index) {
                if (IsUntested(Space[Index])) {
                    mSmmMemLibGcdMemSpace[mSmmMemLibGcdMemNumberOfDesc++] = Space[Index];
                }
            }
        }
    }
    gBS->FreePool(Space);
}

VOID CaptureMemoryAttributesTable() {
    VOID* Table = NULL;
    if (EFI_ERROR(SystemConfigTableFind(&gEfiMemoryAttributesTableGuid, &Table)) || Table == NULL) {
        return;
    }
    const auto* Header = static_cast<const EFI_MEMORY_ATTRIBUTES_TABLE*>(Table);
    // Widening NumberOfEntries makes the product 64 bits wide. With a 16-byte header, 100 entries
    // of 48 bytes take 16 + 4800 = 4816 bytes.
    const UINTN Size = sizeof(*Header) + static_cast<UINTN>(Header->NumberOfEntries) * Header->DescriptorSize;
    mSmmMemLibMemoryAttributesTable = static_cast<EFI_MEMORY_ATTRIBUTES_TABLE*>(SmramPool(Size));
    ASSERT(mSmmMemLibMemoryAttributesTable != NULL);
    if (mSmmMemLibMemoryAttributesTable != NULL) {
        CopyMem(mSmmMemLibMemoryAttributesTable, Header, Size);
    }
}

// Runs the captures while boot services are still available, since all three depend on them or on
// tables outside SMRAM.
EFI_STATUS EFIAPI SmmLibInternalEndOfDxeNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    CaptureMemoryMap();
    CaptureUntestedMemory();
    CaptureMemoryAttributesTable();
    return EFI_SUCCESS;
}

// From here on a buffer must also lie in a captured communication region.
EFI_STATUS EFIAPI SmmLibInternalReadyToLockNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    mSmmMemLibSmmReadyToLock = TRUE;
    return EFI_SUCCESS;
}

// Clears the pointer after freeing, so a repeated call does not free it twice.
VOID FreeIfSet(VOID** Buffer) {
    if (*Buffer != NULL) {
        gSmst->SmmFreePool(*Buffer);
        *Buffer = NULL;
    }
}

} // namespace

EFI_STATUS EFIAPI SmmMemLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE* SystemTable) {
    EFI_SMM_ACCESS2_PROTOCOL* SmmAccess = NULL;
    EFI_STATUS Status = SystemTable->BootServices->LocateProtocol(
        const_cast<EFI_GUID*>(&gEfiSmmAccess2ProtocolGuid), NULL, reinterpret_cast<VOID**>(&SmmAccess));
    ASSERT_EFI_ERROR(Status);
    UINTN Size = 0;
    // With size 0 the call only reports how many bytes the descriptors need; the second call fills
    // them in.
    Status = SmmAccess->GetCapabilities(SmmAccess, &Size, NULL);
    if (!(Status == EFI_BUFFER_TOO_SMALL)) {
        ReportAssert(__FILE__, __LINE__, "Status == ((RETURN_STATUS)(0x8000000000000000ULL | (5)))");
    }
    mSmmMemLibInternalSmramRanges = static_cast<EFI_SMRAM_DESCRIPTOR*>(SmramPool(Size));
    ASSERT(mSmmMemLibInternalSmramRanges != NULL);
    Status = SmmAccess->GetCapabilities(SmmAccess, &Size, mSmmMemLibInternalSmramRanges);
    ASSERT_EFI_ERROR(Status);
    // Uses the size written back by the second call, so the count matches the descriptors actually
    // returned.
    mSmmMemLibInternalSmramCount = Size / sizeof(EFI_SMRAM_DESCRIPTOR);
    CalculateMaximumSupportAddress();
    Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, SmmLibInternalEndOfDxeNotify,
                                              &mRegistrationEndOfDxe);
    ASSERT_EFI_ERROR(Status);
    Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid,
                                              SmmLibInternalReadyToLockNotify, &mRegistrationReadyToLock);
    ASSERT_EFI_ERROR(Status);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmMemLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    FreeIfSet(reinterpret_cast<VOID**>(&mMemoryMap));
    FreeIfSet(reinterpret_cast<VOID**>(&mSmmMemLibGcdMemSpace));
    FreeIfSet(reinterpret_cast<VOID**>(&mSmmMemLibMemoryAttributesTable));
    // The validator's loops are bounded by these counts, so they must drop to 0 together with the
    // arrays.
    mMemoryMapEntryCount = 0;
    mSmmMemLibGcdMemNumberOfDesc = 0;
    if (mRegistrationEndOfDxe != NULL) {
        // A NULL function together with the saved token cancels the registration.
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, NULL, &mRegistrationEndOfDxe);
    }
    if (mRegistrationReadyToLock != NULL) {
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, NULL, &mRegistrationReadyToLock);
    }
    FreeIfSet(reinterpret_cast<VOID**>(&mSmmMemLibInternalSmramRanges));
    mSmmMemLibInternalSmramCount = 0;
    return EFI_SUCCESS;
}

// Returns TRUE only when no check objects. The order matters: the address limit comes first
// because the later sums rely on it not to wrap.
BOOLEAN EFIAPI SmmIsBufferOutsideSmmValid(IN EFI_PHYSICAL_ADDRESS Buffer, IN UINT64 Length) {
    const UINT64 Maximum = mSmmMemLibInternalMaximumSupportAddress;
    // Length is compared with Maximum before the subtraction, which therefore cannot wrap. With
    // Maximum 0xFFFFFFFFF and Length 0x1000 the last accepted start is 0xFFFFFF000, whose final
    // byte is at Maximum itself.
    if (Buffer > Maximum || Length > Maximum || (Length != 0 && Buffer > Maximum - Length + 1)) {
        DEBUG((DEBUG_ERROR,
               "SmmIsBufferOutsideSmmValid: Overflow: Buffer (0x%lx) - Length (0x%lx), "
               "MaximumSupportAddress (0x%lx)\n",
               Buffer, Length, Maximum));
        return FALSE;
    }
    for (UINTN Index = 0; Index < mSmmMemLibInternalSmramCount; ++Index) {
        const EFI_SMRAM_DESCRIPTOR& Range = mSmmMemLibInternalSmramRanges[Index];
        if (Overlaps(Buffer, Length, Range.CpuStart, Range.PhysicalSize)) {
            DEBUG((DEBUG_ERROR, "SmmIsBufferOutsideSmmValid: Overlap: Buffer (0x%lx) - Length (0x%lx), ",
                   Buffer, Length));
            DEBUG((DEBUG_ERROR, "CpuStart (0x%lx) - PhysicalSize (0x%lx)\n", Range.CpuStart,
                   Range.PhysicalSize));
            return FALSE;
        }
    }
    // Before ready-to-lock, staying within the limit and clear of SMRAM is enough.
    if (!mSmmMemLibSmmReadyToLock) {
        return TRUE;
    }
    BOOLEAN InRegion = FALSE;
    for (UINTN Index = 0; Index < mMemoryMapEntryCount; ++Index) {
        const EFI_MEMORY_DESCRIPTOR* Entry = DescriptorAt(mMemoryMap, Index, mDescriptorSize);
        // The buffer must fit whole in one descriptor; one that spans two adjacent descriptors is
        // refused. With an empty captured map, every buffer is refused at this stage.
        if (Buffer >= Entry->PhysicalStart &&
            Buffer + Length <= Entry->PhysicalStart + EFI_PAGES_TO_SIZE(Entry->NumberOfPages)) {
            InRegion = TRUE;
            break;
        }
    }
    if (!InRegion) {
        DEBUG(
            (DEBUG_ERROR,
             "SmmIsBufferOutsideSmmValid: Not in ValidCommunicationRegion: Buffer (0x%lx) - Length (0x%lx)\n",
             Buffer, Length));
        return FALSE;
    }
    // A region of an accepted type can still contain untested memory, so one shared byte is enough
    // to refuse.
    for (UINTN Index = 0; Index < mSmmMemLibGcdMemNumberOfDesc; ++Index) {
        const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& Entry = mSmmMemLibGcdMemSpace[Index];
        if (Overlaps(Buffer, Length, Entry.BaseAddress, Entry.Length)) {
            DEBUG((DEBUG_ERROR,
                   "SmmIsBufferOutsideSmmValid: In Untested Memory Region: Buffer (0x%lx) - Length (0x%lx)\n",
                   Buffer, Length));
            return FALSE;
        }
    }
    if (mSmmMemLibMemoryAttributesTable != NULL) {
        const EFI_MEMORY_ATTRIBUTES_TABLE* Table = mSmmMemLibMemoryAttributesTable;
        for (UINT32 Index = 0; Index < Table->NumberOfEntries; ++Index) {
            // The descriptors follow the table header directly, spaced by the table's own
            // DescriptorSize rather than mDescriptorSize.
            const EFI_MEMORY_DESCRIPTOR* Entry = DescriptorAt(Table + 1, Index, Table->DescriptorSize);
            // Runtime memory is an accepted communication type, so its read-only parts have to be
            // excluded here; runtime entries without the read-only attribute remain usable.
            if ((Entry->Type == EfiRuntimeServicesCode || Entry->Type == EfiRuntimeServicesData) &&
                (Entry->Attribute & EFI_MEMORY_RO) != 0 &&
                Overlaps(Buffer, Length, Entry->PhysicalStart, EFI_PAGES_TO_SIZE(Entry->NumberOfPages))) {
                DEBUG((DEBUG_ERROR,
                       "SmmIsBufferOutsideSmmValid: In RuntimeCode Region: Buffer (0x%lx) - Length (0x%lx)\n",
                       Buffer, Length));
                return FALSE;
            }
        }
    }
    return TRUE;
}
