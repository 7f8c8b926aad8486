// StatusSinkStage: registers one status-code handler with the router, which records every code (type, value,
// instance) in a ring of 85 records inside a GUID HOB, so that later phases can read the PEI code history.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiServicesLib.h"
#include "Ppi/StatusCodeHandler.h"

namespace {

// The packet header and its records, padded to the HOB's 8-byte length.
constexpr UINTN kPacketSize =
    (sizeof(MemoryRecordPacket) + MEMORY_RECORD_CAPACITY * sizeof(MemoryRecord) + 7) & ~UINTN{7};

EFI_STATUS EFIAPI MemoryRecordWorker(IN CONST EFI_PEI_SERVICES** PeiServices,
                                     IN EFI_STATUS_CODE_TYPE CodeType, IN EFI_STATUS_CODE_VALUE Value,
                                     IN UINT32 Instance, IN CONST EFI_GUID* CallerId,
                                     IN CONST EFI_STATUS_CODE_DATA* Data) {
    (void)PeiServices;
    (void)CallerId;
    (void)Data;
    auto* Hob = static_cast<EFI_HOB_GUID_TYPE*>(FirstGuidHobFind(&gStatusMemoryRecordGuid));
    // clang-format off
    ASSERT(Hob != ((void *) 0));
    // clang-format on
    if (Hob == NULL) {
        return EFI_SUCCESS;
    }
    auto* Packet = reinterpret_cast<MemoryRecordPacket*>(Hob + 1);
    auto* Records = reinterpret_cast<MemoryRecord*>(Packet + 1);
    if (Packet->NextRecord < MEMORY_RECORD_CAPACITY) {
        Records[Packet->NextRecord] = {CodeType, Value, Instance};
    }
    ++Packet->NextRecord;
    if (Packet->NextRecord >= Packet->RecordCapacity) {
        ++Packet->WrapCount;
        Packet->NextRecord = 0;
    }
    return EFI_SUCCESS;
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
StatusSinkStageEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    EFI_PEI_RSC_HANDLER_PPI* RscHandler = NULL;
    EFI_STATUS Status =
        PeiPpiLocate(&gEfiPeiRscHandlerPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&RscHandler));
    ASSERT_EFI_ERROR(Status);
    auto* Packet = static_cast<MemoryRecordPacket*>(GuidHobBuild(&gStatusMemoryRecordGuid, kPacketSize));
    // clang-format off
    ASSERT(Packet != ((void *) 0));
    // clang-format on
    if (Packet != NULL) {
        ZeroMem(Packet, kPacketSize);
        Packet->RecordCapacity = MEMORY_RECORD_CAPACITY;
    }
    if (RscHandler != NULL) {
        Status = RscHandler->Register(MemoryRecordWorker);
        ASSERT_EFI_ERROR(Status);
    }
    return EFI_SUCCESS;
}
