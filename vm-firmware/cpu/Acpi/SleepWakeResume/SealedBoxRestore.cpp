// The lock boxes of SleepWakeResume's build with SMM: restored by SealedBoxService through SMM communication,
// or, while SMM cannot be entered yet (or the communication PPI is missing), straight from SMRAM through the
// lock-box context the service published among the SMM configuration tables.
#include "Guid/SealedBox.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"
#include "LockBoxRestore.h"
#include "Pi/PiSmmCis.h"
#include "Ppi/SmmCommunication.h"
#include "S3Resume.h"

namespace {

constexpr UINTN kDebugInfo = 0x00000040;

// The request buffer: the communication header, then the command's record.
#pragma pack(push, 1)
template <typename Parameter> struct LOCK_BOX_REQUEST {
    // The two header fields take 16 and 8 bytes, so with packing the record starts at offset 24 of
    // the buffer.
    EFI_GUID HeaderGuid;
    UINTN MessageLength;
    Parameter Data;
};
#pragma pack(pop)
// 24 bytes of communication header plus a 48-byte restore record; the request below it is 24 plus
// the 16-byte record header alone. A change in either layout stops the build here instead of
// sending a malformed message.
static_assert(sizeof(LOCK_BOX_REQUEST<LockBoxParameterRestore>) == 72);
static_assert(sizeof(LOCK_BOX_REQUEST<LockBoxParameterHeader>) == 40);

// A missing PPI is an expected outcome: it is printed, and the NULL sends both public restores
// down their SMRAM path.
EFI_PEI_SMM_COMMUNICATION_PPI* CommunicationPpi() {
    EFI_PEI_SMM_COMMUNICATION_PPI* Ppi = NULL;
    const EFI_STATUS Status =
        PeiPpiLocate(&gEfiPeiSmmCommunicationPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Ppi));
    if (EFI_ERROR(Status)) {
        DEBUG((kDebugInfo, "SealedBoxServicePeiLib LocatePpi - (%r)\n", Status));
        return NULL;
    }
    return Ppi;
}

// A service result as the caller sees it: bit 63 set when non-zero.
RETURN_STATUS ServiceStatus(UINT64 ReturnStatus) {
    // For example 14 becomes 0x800000000000000E, which is RETURN_NOT_FOUND. The all-ones value
    // that the requests preset stays all ones and so remains an error.
    return ReturnStatus == 0 ? RETURN_SUCCESS : static_cast<RETURN_STATUS>(ReturnStatus | MAX_BIT);
}

// Calls Visit for every box in SMRAM until it returns FALSE.
template <typename Visit> VOID ForEachSmramBox(Visit&& VisitBox) {
    const SealedBoxServiceContext* Context = GetLockBoxContextFromSmram();
    if (Context == NULL) {
        return;
    }
    const auto* Head = reinterpret_cast<const ListLink*>(static_cast<UINTN>(Context->LockBoxDataAddress));
    // The list is circular and its head is a bare link outside any entry, so the walk ends on
    // returning to the head. An empty list has a head that points to itself and gives no visits.
    for (const ListLink* Link = Head->ForwardLink; Link != Head; Link = Link->ForwardLink) {
        // The links point at the Link member inside an entry, so its offset is subtracted to reach
        // the start of the entry.
        const auto* Entry = reinterpret_cast<const LockBoxEntry*>(reinterpret_cast<const UINT8*>(Link) -
                                                                  offsetof(LockBoxEntry, Link));
        // A wrong signature means the link did not lead to an entry, so its ForwardLink cannot be
        // followed either. The walk ends here and later boxes are not visited.
        if (Entry->Signature != LOCK_BOX_ENTRY_SIGNATURE) {
            ReportAssert(__FILE__, __LINE__, "CR has Bad Signature");
            return;
        }
        if (!VisitBox(Entry)) {
            return;
        }
    }
}

// Looks the box up without entering SMM. The regions are opened before the walk because the
// context, the list and the saved copies are all read directly.
RETURN_STATUS RestoreFromSmram(CONST EFI_GUID* Guid, VOID* Buffer, UINTN* Length) {
    SmramRegionsApply(SmramOpen);
    const LockBoxEntry* Found = NULL;
    ForEachSmramBox([&](const LockBoxEntry* Entry) {
        // The first entry with the GUID wins; FALSE ends the walk there.
        if (CompareMem(&Entry->Guid, Guid, sizeof(EFI_GUID)) == 0) {
            Found = Entry;
            return FALSE;
        }
        return TRUE;
    });
    // This also covers a missing context, since the walk then visits nothing.
    if (Found == NULL) {
        return RETURN_NOT_FOUND;
    }
    // The attributes and the original address go along because a NULL Buffer asks for an in-place
    // restore, which is granted only to boxes marked for it.
    return LockBoxCopyOut(Found->Attributes, Found->Buffer, Found->SmramBuffer, Found->Length, Buffer,
                          Length);
}

// The direct counterpart of the restore-all command. It returns success even when there is no
// context or no marked box.
RETURN_STATUS RestoreAllInPlaceFromSmram() {
    SmramRegionsApply(SmramOpen);
    ForEachSmramBox([](const LockBoxEntry* Entry) {
        // Boxes without the attribute are skipped silently here, whereas asking for one of them by
        // GUID with no buffer is an error.
        if ((Entry->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
            CopyMem(reinterpret_cast<VOID*>(static_cast<UINTN>(Entry->Buffer)),
                    reinterpret_cast<CONST VOID*>(static_cast<UINTN>(Entry->SmramBuffer)),
                    static_cast<UINTN>(Entry->Length));
        }
        return TRUE;
    });
    return RETURN_SUCCESS;
}

} // namespace

// Follows a chain of addresses: the descriptor in the ACPI variable HOB, the SMM S3 resume state
// at its CpuStart, the SMM system table named there, and the configuration table that carries the
// service's GUID. SMRAM must be readable by then, which is why the callers open it first.
CONST SealedBoxServiceContext* EFIAPI GetLockBoxContextFromSmram() {
    const auto* Smram = static_cast<CONST EFI_SMRAM_DESCRIPTOR*>(AcpiVariableSmramDescriptor());
    ASSERT(Smram != NULL && "GuidHob != ((void *) 0)");
    if (Smram == NULL) {
        return NULL;
    }
    const auto* State = reinterpret_cast<CONST SMM_S3_RESUME_STATE*>(static_cast<UINTN>(Smram->CpuStart));
    const auto* Smst = reinterpret_cast<CONST EFI_SMM_SYSTEM_TABLE2*>(static_cast<UINTN>(State->Smst));
    const SealedBoxServiceContext* Context = NULL;
    // A zero Smst skips the loop and leaves Context NULL, the same result as a table without the
    // service's GUID.
    for (UINTN Index = 0; Smst != NULL && Index < Smst->NumberOfTableEntries; ++Index) {
        const EFI_CONFIGURATION_TABLE& Table = Smst->SmmConfigurationTable[Index];
        if (CompareMem(&Table.VendorGuid, &gSealedBoxCommunicationGuid, sizeof(EFI_GUID)) == 0) {
            Context = static_cast<const SealedBoxServiceContext*>(Table.VendorTable);
            break;
        }
    }
    ASSERT(Context != NULL && "SealedBoxServiceContext != ((void *) 0)");
    return Context;
}

// There is nothing to prepare: the PPI and the context are looked up anew on each restore, so a
// PPI installed later is still picked up.
VOID EFIAPI LockBoxRestoreInitialize() {}

RETURN_STATUS EFIAPI RestoreLockBox(IN CONST GUID* Guid, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL) {
    DEBUG((kDebugInfo, "SealedBoxServicePeiLib RestoreLockBox - Enter\n"));
    RETURN_STATUS Status = RETURN_SUCCESS;
    // Both given means a copy into the caller's buffer, both NULL means in place. One without the
    // other is refused before any request is sent.
    if ((Buffer == NULL) != (Length == NULL)) {
        Status = RETURN_INVALID_PARAMETER;
    } else if (EFI_PEI_SMM_COMMUNICATION_PPI* Ppi = CommunicationPpi()) {
        LOCK_BOX_REQUEST<LockBoxParameterRestore> Request{};
        CopyMem(&Request.HeaderGuid, &gSealedBoxCommunicationGuid, sizeof(EFI_GUID));
        Request.MessageLength = sizeof(LockBoxParameterRestore);
        Request.Data.Header.Command = LOCK_BOX_COMMAND_RESTORE;
        Request.Data.Header.DataLength = sizeof(LockBoxParameterRestore);
        // The service overwrites this with its result. If it never handles the request, the preset
        // value reads as an error and not as success.
        Request.Data.Header.ReturnStatus = MAX_UINT64;
        CopyMem(&Request.Data.Guid, Guid, sizeof(EFI_GUID));
        // A NULL Buffer travels as address 0, which is how the in-place restore is requested.
        Request.Data.Buffer = reinterpret_cast<UINTN>(Buffer);
        Request.Data.Length = Length != NULL ? *Length : 0;
        DEBUG((kDebugInfo, "SealedBoxServicePeiLib CommBuffer - %x\n", &Request));
        DEBUG((kDebugInfo, "SealedBoxServicePeiLib LockBoxParameterRestore - %x\n", &Request.Data));
        UINTN Size = sizeof(Request);
        const EFI_STATUS Sent = Ppi->Communicate(Ppi, &Request, &Size);
        // Only this status leads to the SMRAM path. For other results of Communicate, the
        // ReturnStatus in the buffer decides.
        if (Sent == EFI_NOT_STARTED) {
            DEBUG((kDebugInfo, "SealedBoxServicePeiLib Communicate - (%r)\n", Sent));
            Status = RestoreFromSmram(Guid, Buffer, Length);
        } else {
            // The length is handed back on failure too, so a caller with a 4-byte buffer for an
            // 8-byte box gets 8 and can try again.
            if (Length != NULL) {
                *Length = static_cast<UINTN>(Request.Data.Length);
            }
            Status = ServiceStatus(Request.Data.Header.ReturnStatus);
        }
    } else {
        Status = RestoreFromSmram(Guid, Buffer, Length);
    }
    DEBUG((kDebugInfo, "SealedBoxServicePeiLib RestoreLockBox - Exit (%r)\n", Status));
    return Status;
}

RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace() {
    DEBUG((kDebugInfo, "SealedBoxServicePeiLib RestoreAllLockBoxInPlace - Enter\n"));
    RETURN_STATUS Status = RETURN_SUCCESS;
    if (EFI_PEI_SMM_COMMUNICATION_PPI* Ppi = CommunicationPpi()) {
        // This command names no box, so its record is just the header: no GUID, buffer or length
        // follows.
        LOCK_BOX_REQUEST<LockBoxParameterHeader> Request{};
        CopyMem(&Request.HeaderGuid, &gSealedBoxCommunicationGuid, sizeof(EFI_GUID));
        Request.MessageLength = sizeof(LockBoxParameterHeader);
        Request.Data.Command = LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE;
        Request.Data.DataLength = sizeof(LockBoxParameterHeader);
        Request.Data.ReturnStatus = MAX_UINT64;
        UINTN Size = sizeof(Request);
        const EFI_STATUS Sent = Ppi->Communicate(Ppi, &Request, &Size);
        if (Sent == EFI_NOT_STARTED) {
            DEBUG((kDebugInfo, "SealedBoxServicePeiLib Communicate - (%r)\n", Sent));
            Status = RestoreAllInPlaceFromSmram();
        } else {
            Status = ServiceStatus(Request.Data.ReturnStatus);
        }
    } else {
        Status = RestoreAllInPlaceFromSmram();
    }
    DEBUG((kDebugInfo, "SealedBoxServicePeiLib RestoreAllLockBoxInPlace - Exit (%r)\n", Status));
    return Status;
}
