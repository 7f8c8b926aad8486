// A PEI module for tests: as a PEIM (TestProbePeiEntry) it records each call with the PEI services pointer it
// finds below the IDT, prints at the dispatch level (PEIMs print every level) and registers for shadow on
// its first call; its command entry (TestProbePeiCommand) runs parts of the PEI form of the base library.
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiMemoryAllocationLib.h"
#include "Library/PeiPciLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "Library/PeiServicesLib.h"

#include "TestProbePeiCommands.h"
#include "TestProbePeiRecord.h"

namespace {

// Keeps the history of a PEIM's calls in GUID HOBs, so that the count does not depend on module
// globals and outlasts a reload at another address. The entry counts its earlier records to get
// the call number, adds a record for this call, prints, and on the first call also registers for
// shadow and records the status. The command entry is independent of this: it maps a number and
// two arguments to one library call.
UINT32 CallsBefore(EFI_PEI_FILE_HANDLE FileHandle) {
    UINT32 Calls = 0;
    for (VOID* Hob = FirstGuidHobFind(&gTestProbePeiRecordGuid); Hob != NULL;) {
        const auto* Record = reinterpret_cast<const TEST_PEIM_RECORD*>(static_cast<EFI_HOB_GUID_TYPE*>(Hob) + 1);
        // The first call can leave two records, an entry and a status. Counting entries alone
        // gives 1 there, so the next call is number 2. The file handle keeps apart PEIMs that
        // share the record GUID.
        if (Record->Kind == TEST_PEIM_RECORD_ENTRY && Record->File == reinterpret_cast<UINTN>(FileHandle)) {
            ++Calls;
        }
        const auto* Header = static_cast<const EFI_HOB_GENERIC_HEADER*>(Hob);
        // The search goes on behind this HOB; starting at the HOB itself would find it again
        // without end.
        Hob = NextGuidHobFind(&gTestProbePeiRecordGuid, reinterpret_cast<const UINT8*>(Hob) + Header->HobLength);
    }
    return Calls;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
TestProbePeiEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    // Counted before this call's own record is built, which would otherwise be included.
    const UINT32 Call = CallsBefore(FileHandle) + 1;
    EFI_BOOT_MODE BootMode = 0;
    (*PeiServices)->GetBootMode(PeiServices, &BootMode);
    auto* Record = static_cast<TEST_PEIM_RECORD*>(GuidHobBuild(&gTestProbePeiRecordGuid, sizeof(TEST_PEIM_RECORD)));
    if (Record != NULL) {
        *Record = TEST_PEIM_RECORD{TEST_PEIM_RECORD_ENTRY, Call, reinterpret_cast<UINTN>(FileHandle),
                                   reinterpret_cast<UINTN>(&TestProbePeiEntry), reinterpret_cast<UINTN>(PeiServices),
                                   BootMode, reinterpret_cast<UINTN>(PeiServicesPointerGet()), {}};
    }
    DEBUG((DEBUG_DISPATCH, "TestProbePei: a dispatch-level message at call %u\n", Call));
    DEBUG((DEBUG_INFO, "TestProbePei: call %u, PeiServices %p\n", Call, PeiServices));
    // Registering makes the PEI core run the module again from permanent memory. That later run
    // has a higher number and must not register a second time.
    if (Call == 1) {
        const EFI_STATUS Status = (*PeiServices)->RegisterForShadow(FileHandle);
        auto* Result = static_cast<TEST_PEIM_RECORD*>(GuidHobBuild(&gTestProbePeiRecordGuid, sizeof(TEST_PEIM_RECORD)));
        if (Result != NULL) {
            *Result = TEST_PEIM_RECORD{TEST_PEIM_RECORD_STATUS, Call, reinterpret_cast<UINTN>(FileHandle),
                                       reinterpret_cast<UINTN>(&TestProbePeiEntry), reinterpret_cast<UINTN>(PeiServices),
                                       0, Status, {}};
        }
    }
    // A refused registration shows only in the status record, not in the result.
    return EFI_SUCCESS;
}

extern "C" __attribute__((visibility("default"))) UINT64 EFIAPI TestProbePeiCommand(UINT64 Command, UINT64 A, UINT64 B) {
    using Cmd = TestProbePeiCommandCode;
    switch (static_cast<Cmd>(Command)) {
    case Cmd::Print:
        // The format is passed without arguments, so the text in B must hold no conversions.
        DEBUG((A, reinterpret_cast<const CHAR8*>(B)));
        return 0;
    case Cmd::ServicesPointerGet:
        return reinterpret_cast<UINTN>(PeiServicesPointerGet());
    case Cmd::AcpiTimerConstruct:
        // The port is asked for only after the constructor succeeded. All ones cannot be mistaken
        // for a port, as I/O port numbers have 16 bits.
        return AcpiTimerLibConstructor() == RETURN_SUCCESS ? AcpiTimerPort() : ~0ull;
    case Cmd::PmTimerRead:
        return PmTimerRead();
    case Cmd::PmTicksToNanoseconds:
        return PmTicksToNanoseconds(A);
    case Cmd::GuidHobBuild:
        return reinterpret_cast<UINTN>(GuidHobBuild(reinterpret_cast<const EFI_GUID*>(A), B));
    case Cmd::FirstGuidHob:
        // This is the address of the HOB header, whereas GuidHobBuild gives the data, 24 bytes
        // further on: 8 of generic header and 16 of GUID.
        return reinterpret_cast<UINTN>(FirstGuidHobFind(reinterpret_cast<const EFI_GUID*>(A)));
    case Cmd::PoolAllocate:
        return reinterpret_cast<UINTN>(PoolAllocate(A));
    case Cmd::AlignedPagesAllocate:
        return reinterpret_cast<UINTN>(AlignedPagesAllocate(A, B));
    case Cmd::StatusCodeReport:
        return StatusCodeReportPlain(static_cast<EFI_STATUS_CODE_TYPE>(A), static_cast<EFI_STATUS_CODE_VALUE>(B));
    case Cmd::PciConfigOr8:
        return PciConfigOr8(static_cast<UINT16>(A), static_cast<UINT8>(B));
    case Cmd::GuestTypeRead:
#if VMFW_TDX_SUPPORT
        return GuestTypeFromWorkArea();
#else
        return ~0ull;
#endif
    }
    return ~0ull;
}
