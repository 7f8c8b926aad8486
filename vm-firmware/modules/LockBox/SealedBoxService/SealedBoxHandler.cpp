// The communication handler: every record is copied out of the caller's buffer before it is checked, and
// only the copy is used; every address range it names must pass the buffer validation.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SmmMemLib.h"
#include "Platform/CpuInstructions.h"
#include "SealedBoxService.h"

namespace {

// Takes a snapshot of the fixed-size record at the start of the buffer. A larger buffer is
// accepted and its extra bytes are ignored; a shorter one leaves Record untouched. Message is used
// as the format string itself, so it must not contain conversion specifiers.
template <typename T>
BOOLEAN CopyRecord(const VOID* CommBuffer, UINTN Size, T* Record, const CHAR8* Message) {
    if (Size < sizeof(T)) {
        DEBUG((DEBUG_ERROR, Message));
        return FALSE;
    }
    CopyMem(Record, CommBuffer, sizeof(T));
    return TRUE;
}

// Only tests and logs; the caller chooses the status to report. Message is a format string here
// too.
BOOLEAN RangeValid(EFI_PHYSICAL_ADDRESS Buffer, UINT64 Length, const CHAR8* Message) {
    if (!SmmIsBufferOutsideSmmValid(Buffer, Length)) {
        DEBUG((DEBUG_ERROR, Message));
        return FALSE;
    }
    return TRUE;
}

// Gates the commands that change stored boxes or their attributes. The two restore commands do not
// call it, so they keep working once mLocked is set.
BOOLEAN Unlocked() {
    if (mLocked) {
        DEBUG((DEBUG_ERROR, "SealedBoxService Locked!\n"));
        return FALSE;
    }
    return TRUE;
}

} // namespace

// Returns EFI_SUCCESS on every path; the result of the command itself travels back in
// Header->ReturnStatus. When the buffer is missing, too short or fails validation, nothing is
// written to it.
EFI_STATUS EFIAPI SealedBoxServiceHandler(IN EFI_HANDLE, IN CONST VOID*, IN OUT VOID* CommBuffer,
                                          IN OUT UINTN* CommBufferSize) {
    DEBUG((DEBUG_INFO, "SealedBoxService SealedBoxServiceHandler Enter\n"));
    if (CommBuffer == NULL || CommBufferSize == NULL) {
        return EFI_SUCCESS;
    }
    // Read once, so that the header check, the range check and each record check all use the same
    // value.
    const UINTN Size = *CommBufferSize;
    if (Size < sizeof(LockBoxParameterHeader)) {
        DEBUG((DEBUG_ERROR, "SealedBoxService Command Buffer Size invalid!\n"));
        return EFI_SUCCESS;
    }
    // Has to come before the first write through Header, or the status store below could land
    // inside SMRAM.
    if (!SmmIsBufferOutsideSmmValid(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(CommBuffer), Size)) {
        DEBUG((DEBUG_ERROR, "SealedBoxService Command Buffer in SMRAM or overflow!\n"));
        return EFI_SUCCESS;
    }
    auto* Header = static_cast<LockBoxParameterHeader*>(CommBuffer);
    // Preset to all ones, which is what the caller sees when a case breaks without setting a
    // status, as with a short record or an unknown command.
    Header->ReturnStatus = static_cast<UINT64>(-1);
    // Read once, so the logged value and the one switched on are the same even if the buffer
    // changes.
    const UINT32 Command = Header->Command;
    DEBUG((DEBUG_INFO, "SealedBoxService LockBoxParameterHeader - %x\n", Header));
    DEBUG((DEBUG_INFO, "SealedBoxService Command - %x\n", Command));
    switch (Command) {
    case LOCK_BOX_COMMAND_SAVE: {
        LockBoxParameterSave Save{};
        if (!CopyRecord(CommBuffer, Size, &Save,
                        "SealedBoxService Command Buffer Size for SAVE invalid!\n")) {
            break;
        }
        if (!Unlocked()) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        if (!RangeValid(Save.Buffer, Save.Length,
                        "SealedBoxService Save address in SMRAM or buffer overflow!\n")) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        // Stops later loads from running speculatively, with an unchecked address, before the
        // range check has resolved.
        CpuLoadFence();
        Header->ReturnStatus = SaveLockBox(&Save.Guid, reinterpret_cast<VOID*>(Save.Buffer), Save.Length);
        break;
    }
    case LOCK_BOX_COMMAND_UPDATE: {
        LockBoxParameterUpdate Update{};
        if (!CopyRecord(CommBuffer, Size, &Update,
                        "SealedBoxService Command Buffer Size for UPDATE invalid!\n")) {
            break;
        }
        if (!Unlocked()) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        if (!RangeValid(Update.Buffer, Update.Length,
                        "SealedBoxService Update address in SMRAM or buffer overflow!\n")) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        CpuLoadFence();
        Header->ReturnStatus =
            UpdateLockBox(&Update.Guid, Update.Offset, reinterpret_cast<VOID*>(Update.Buffer), Update.Length);
        break;
    }
    case LOCK_BOX_COMMAND_RESTORE: {
        LockBoxParameterRestore Restore{};
        if (!CopyRecord(CommBuffer, Size, &Restore,
                        "SealedBoxService Command Buffer Size for RESTORE invalid!\n")) {
            break;
        }
        // Here the range is the destination of the copy, so the check keeps a restore from writing
        // over SMRAM.
        if (!RangeValid(Restore.Buffer, Restore.Length,
                        "SealedBoxService Restore address in SMRAM or buffer overflow!\n")) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        CpuLoadFence();
        // Zero for both fields means that no destination was given, so NULL pointers are passed
        // on. A zero address with a nonzero length takes the normal path below.
        if (Restore.Buffer == 0 && Restore.Length == 0) {
            Header->ReturnStatus = RestoreLockBox(&Restore.Guid, NULL, NULL);
            break;
        }
        // Goes in as the capacity of the caller's buffer and comes back as the size reported by
        // RestoreLockBox. A local keeps that update out of the shared buffer until the status is
        // known.
        UINTN Length = Restore.Length;
        const EFI_STATUS Status =
            RestoreLockBox(&Restore.Guid, reinterpret_cast<VOID*>(Restore.Buffer), &Length);
        // Written to the live buffer because Restore is a private copy the caller cannot see. If
        // the caller offers 16 and RestoreLockBox answers EFI_BUFFER_TOO_SMALL with 64, the caller
        // reads 64 and can retry; on other errors its Length stays as sent.
        if (Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL) {
            static_cast<LockBoxParameterRestore*>(CommBuffer)->Length = Length;
        }
        Header->ReturnStatus = Status;
        break;
    }
    case LOCK_BOX_COMMAND_SET_ATTRIBUTES: {
        LockBoxParameterSetAttributes Attributes{};
        if (!CopyRecord(CommBuffer, Size, &Attributes,
                        "SealedBoxService Command Buffer Size for SET_ATTRIBUTES invalid!\n")) {
            break;
        }
        if (!Unlocked()) {
            Header->ReturnStatus = EFI_ACCESS_DENIED;
            break;
        }
        // The record names no address range, so this case needs neither RangeValid nor the fence.
        Header->ReturnStatus = SetLockBoxAttributes(&Attributes.Guid, Attributes.Attributes);
        break;
    }
    // Uses nothing beyond the header, whose size was checked on entry, so no record is copied.
    case LOCK_BOX_COMMAND_RESTORE_ALL_IN_PLACE:
        Header->ReturnStatus = RestoreAllLockBoxInPlace();
        break;
    default:
        DEBUG((DEBUG_ERROR, "SealedBoxService Command invalid!\n"));
        break;
    }
    // Reached from every case, failed ones included, so a caller must set Command again before
    // reusing the buffer.
    Header->Command = static_cast<UINT32>(-1);
    DEBUG((DEBUG_INFO, "SealedBoxService SealedBoxServiceHandler Exit\n"));
    return EFI_SUCCESS;
}
