// The SMM communication handler through which code outside SMM reaches the services until End of DXE.
// The size is read once and the fixed part of each payload is copied into SMRAM before it is checked;
// only the copy is used afterwards.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/SmmMemLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Protocol/SmmReadyToLock.h"
#include "SafeFlashWriter.h"

namespace {

// Serves the fault-tolerant write functions to callers outside SMM through one communication
// buffer: a 16-byte header, then a payload whose layout depends on the function number.
// SmmFtwHandler checks the buffer and the phase, Dispatch checks the payload size and calls the
// service on mDevice, and the outcome goes back in the header's ReturnStatus. FtwHandlerRegister
// must supply the device before a request can arrive, and FtwEndOfDxeRegister arranges the
// notification that later closes the interface.
constexpr UINT64 FTW_FUNCTION_GET_MAX_BLOCK_SIZE = 1;
constexpr UINT64 FTW_FUNCTION_ALLOCATE = 2;
constexpr UINT64 FTW_FUNCTION_WRITE = 3;
constexpr UINT64 FTW_FUNCTION_RESTART = 4;
constexpr UINT64 FTW_FUNCTION_ABORT = 5;
constexpr UINT64 FTW_FUNCTION_GET_LAST_WRITE = 6;
// The size of FtwCommunicateHeader, two UINT64 fields; the payload starts right after it.
constexpr UINTN FTW_COMMUNICATE_HEADER_BYTES = 16;

#pragma pack(push, 1)
struct FtwCommunicateHeader {
    UINT64 Function;
    UINT64 ReturnStatus;
};
struct FtwAllocatePayload {
    EFI_GUID CallerId;
    UINT64 PrivateDataSize;
    UINT64 NumberOfWrites;
};
// Length bytes of new data follow this struct, then PrivateDataSize bytes of private data. Unused
// keeps Length at offset 40.
struct FtwWritePayload {
    UINT64 Lba;
    UINT64 Offset;
    UINT64 PrivateDataSize;
    UINT64 FvbBaseAddress;
    UINT32 FvbAttributes;
    UINT32 Unused;
    UINT64 Length;
};
struct FtwRestartPayload {
    UINT64 FvbBaseAddress;
    UINT32 FvbAttributes;
    UINT32 Unused;
};
// Used in both directions: CallerId and PrivateDataSize come in, and the whole struct is written
// back with the results. The private data follows at byte 49.
struct FtwGetLastWritePayload {
    EFI_GUID CallerId;
    UINT64 Lba;
    UINT64 Offset;
    UINT64 Length;
    UINT64 PrivateDataSize;
    UINT8 Complete;
};
#pragma pack(pop)
// The layouts are a contract with callers outside SMM, so a change of size must fail the build.
// Without the packing, 8-byte alignment would pad the 49-byte struct to 56 and move the private
// data.
static_assert(sizeof(FtwAllocatePayload) == 32 && sizeof(FtwWritePayload) == 48);
static_assert(sizeof(FtwRestartPayload) == 16 && sizeof(FtwGetLastWritePayload) == 49);

FtwDevice* mDevice = NULL;
// Goes from FALSE to TRUE once and is not reset, so the interface stays closed until the next
// start.
BOOLEAN mEndOfDxe = FALSE;

EFI_STATUS EFIAPI EndOfDxeNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    mEndOfDxe = TRUE;
    return EFI_SUCCESS;
}

// Turns the base address and attributes a caller sends into a handle from SMM's own list. Both
// must match exactly and the first match wins; without one the result is EFI_ABORTED. The loop
// leaves by break, not return, so that the handle list is freed.
EFI_STATUS FindFvbByBaseAndAttributes(UINT64 Base, UINT32 Attributes, EFI_HANDLE* Handle) {
    EFI_HANDLE* Handles = NULL;
    UINTN Count = 0;
    if (EFI_ERROR(FtwListFvbHandles(&Handles, &Count))) {
        return EFI_ABORTED;
    }
    EFI_STATUS Status = EFI_ABORTED;
    for (UINTN Index = 0; Index < Count; ++Index) {
        EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* Fvb = NULL;
        if (EFI_ERROR(gSmst->SmmHandleProtocol(Handles[Index],
                                               const_cast<EFI_GUID*>(&gEfiSmmFirmwareVolumeBlockProtocolGuid),
                                               reinterpret_cast<VOID**>(&Fvb)))) {
            break;
        }
        EFI_PHYSICAL_ADDRESS Address = 0;
        EFI_FVB_ATTRIBUTES_2 Current = 0;
        if (!EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Address)) && Address == Base &&
            !EFI_ERROR(Fvb->GetAttributes(Fvb, &Current)) && Current == Attributes) {
            *Handle = Handles[Index];
            Status = EFI_SUCCESS;
            break;
        }
    }
    PoolFree(Handles);
    return Status;
}

// Expects Dispatch to have checked that the fixed 48 bytes are there. The sizes inside them are
// then held against the payload: 4096 data bytes with 32 private bytes need 48 + 4096 + 32 = 4176.
EFI_STATUS HandleWrite(UINT8* Payload, UINTN PayloadSize) {
    FtwWritePayload Copy;
    CopyMem(&Copy, Payload, sizeof(Copy));
    UINT64 Total = 0;
    // A plain sum could wrap and pass the size check: a Length of 0xFFFFFFFFFFFFFFF0 plus 48 gives
    // 32.
    if (__builtin_add_overflow(Copy.Length, sizeof(Copy), &Total) ||
        __builtin_add_overflow(Total, Copy.PrivateDataSize, &Total)) {
        return EFI_ACCESS_DENIED;
    }
    if (Total > PayloadSize) {
        DEBUG((DEBUG_ERROR, "Write: Data size exceed communication buffer size limit!\n"));
        return EFI_ACCESS_DENIED;
    }
    EFI_HANDLE Handle = NULL;
    EFI_STATUS Status = FindFvbByBaseAndAttributes(Copy.FvbBaseAddress, Copy.FvbAttributes, &Handle);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The service copies as many private-data bytes as the open sequence declares: the payload must hold
    // them.
    if (Copy.PrivateDataSize < FtwOpenPrivateSize(mDevice)) {
        DEBUG((DEBUG_ERROR, "Write: Private data size below the sequence's!\n"));
        return EFI_ACCESS_DENIED;
    }
    // Keeps the processor from running ahead speculatively with Length and PrivateDataSize before
    // the checks above are settled.
    __builtin_ia32_lfence();
    UINT8* Data = Payload + sizeof(Copy);
    VOID* PrivateData = Copy.PrivateDataSize == 0 ? NULL : Data + Copy.Length;
    return FtwWrite(&mDevice->Protocol, Copy.Lba, static_cast<UINTN>(Copy.Offset),
                    static_cast<UINTN>(Copy.Length), PrivateData, Handle, Data);
}

EFI_STATUS HandleGetLastWrite(UINT8* Payload, UINTN PayloadSize) {
    FtwGetLastWritePayload Copy;
    CopyMem(&Copy, Payload, sizeof(Copy));
    UINT64 Total = 0;
    if (__builtin_add_overflow(Copy.PrivateDataSize, sizeof(Copy), &Total)) {
        return EFI_ACCESS_DENIED;
    }
    if (Total > PayloadSize) {
        DEBUG((DEBUG_ERROR, "Data size exceed communication buffer size limit!\n"));
        return EFI_ACCESS_DENIED;
    }
    // Passed by address: it tells the service how much room follows the fixed part, and the value
    // the service leaves there goes back to the caller.
    UINTN PrivateDataSize = static_cast<UINTN>(Copy.PrivateDataSize);
    EFI_LBA Lba = 0;
    UINTN Offset = 0;
    UINTN Length = 0;
    BOOLEAN Complete = FALSE;
    const EFI_STATUS Status = FtwGetLastWrite(&mDevice->Protocol, &Copy.CallerId, &Lba, &Offset, &Length,
                                              &PrivateDataSize, Payload + sizeof(Copy), &Complete);
    Copy.Lba = Lba;
    Copy.Offset = Offset;
    Copy.Length = Length;
    Copy.Complete = Complete;
    Copy.PrivateDataSize = PrivateDataSize;
    // Done whatever the status is, so after a failure the caller's fields are overwritten too.
    CopyMem(Payload, &Copy, sizeof(Copy));
    return Status;
}

// Reports on two channels. The return value is an error only when the payload is too small for the
// function, which the caller sees as EFI_ACCESS_DENIED; the service's own result, or
// EFI_UNSUPPORTED for an unknown number, goes through Status unchanged. An Allocate with 24
// payload bytes instead of 32 is thus denied before anything is read from it.
EFI_STATUS Dispatch(UINT64 Function, UINT8* Payload, UINTN PayloadSize, EFI_STATUS* Status) {
    switch (Function) {
    case FTW_FUNCTION_GET_MAX_BLOCK_SIZE: {
        if (PayloadSize < sizeof(UINT64)) {
            DEBUG((DEBUG_ERROR, "GetMaxBlockSize: SMM communication buffer size invalid!\n"));
            return EFI_BAD_BUFFER_SIZE;
        }
        UINTN BlockSize = 0;
        *Status = FtwGetMaxBlockSize(&mDevice->Protocol, &BlockSize);
        // UINTN is widened to the fixed 8 bytes of the payload, the size checked above.
        const UINT64 Out = BlockSize;
        CopyMem(Payload, &Out, sizeof(Out));
        return EFI_SUCCESS;
    }
    case FTW_FUNCTION_ALLOCATE: {
        if (PayloadSize < sizeof(FtwAllocatePayload)) {
            DEBUG((DEBUG_ERROR, "Allocate: SMM communication buffer size invalid!\n"));
            return EFI_BAD_BUFFER_SIZE;
        }
        FtwAllocatePayload Copy;
        CopyMem(&Copy, Payload, sizeof(Copy));
        *Status = FtwAllocate(&mDevice->Protocol, &Copy.CallerId, static_cast<UINTN>(Copy.PrivateDataSize),
                              static_cast<UINTN>(Copy.NumberOfWrites));
        return EFI_SUCCESS;
    }
    case FTW_FUNCTION_WRITE:
        if (PayloadSize < sizeof(FtwWritePayload)) {
            DEBUG((DEBUG_ERROR, "Write: SMM communication buffer size invalid!\n"));
            return EFI_BAD_BUFFER_SIZE;
        }
        *Status = HandleWrite(Payload, PayloadSize);
        return EFI_SUCCESS;
    case FTW_FUNCTION_RESTART: {
        if (PayloadSize < sizeof(FtwRestartPayload)) {
            DEBUG((DEBUG_ERROR, "Restart: SMM communication buffer size invalid!\n"));
            return EFI_BAD_BUFFER_SIZE;
        }
        FtwRestartPayload Copy;
        CopyMem(&Copy, Payload, sizeof(Copy));
        EFI_HANDLE Handle = NULL;
        *Status = FindFvbByBaseAndAttributes(Copy.FvbBaseAddress, Copy.FvbAttributes, &Handle);
        // When no volume matches, the lookup's error stands as the result and no restart is tried.
        if (!EFI_ERROR(*Status)) {
            *Status = FtwRestart(&mDevice->Protocol, Handle);
        }
        return EFI_SUCCESS;
    }
    case FTW_FUNCTION_ABORT:
        *Status = FtwAbort(&mDevice->Protocol);
        return EFI_SUCCESS;
    case FTW_FUNCTION_GET_LAST_WRITE:
        if (PayloadSize < sizeof(FtwGetLastWritePayload)) {
            DEBUG((DEBUG_ERROR, "GetLastWrite: SMM communication buffer size invalid!\n"));
            return EFI_BAD_BUFFER_SIZE;
        }
        *Status = HandleGetLastWrite(Payload, PayloadSize);
        return EFI_SUCCESS;
    default:
        *Status = EFI_UNSUPPORTED;
        return EFI_SUCCESS;
    }
}

// Returns EFI_SUCCESS on each path, because that value goes to the SMM core; the caller's result
// is in ReturnStatus. Where the buffer is missing, too short or misplaced, nothing is written to
// it.
EFI_STATUS EFIAPI SmmFtwHandler(IN EFI_HANDLE, IN CONST VOID*, IN OUT VOID* CommBuffer,
                                IN OUT UINTN* CommBufferSize) {
    if (CommBuffer == NULL || CommBufferSize == NULL) {
        return EFI_SUCCESS;
    }
    const UINTN Size = *CommBufferSize; // read once
    // Also guards the subtraction for the payload size below, which would wrap to a huge number
    // for a Size under 16.
    if (Size < FTW_COMMUNICATE_HEADER_BYTES) {
        DEBUG((DEBUG_ERROR, "SmmFtwHandler: SMM communication buffer size invalid!\n"));
        return EFI_SUCCESS;
    }
    // Has to come before the first access through Header: a range that overlaps SMRAM would turn
    // the writes of results into writes to SMRAM.
    if (!SmmIsBufferOutsideSmmValid(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(CommBuffer), Size)) {
        DEBUG((DEBUG_ERROR, "SmmFtwHandler: SMM Primary(communication buffer) is not valid!\n"));
        return EFI_SUCCESS;
    }
    auto* Header = static_cast<FtwCommunicateHeader*>(CommBuffer);
    const UINT64 Function = Header->Function;
    // Stands after the buffer checks because it writes ReturnStatus, and before Dispatch so that
    // the queries are refused as well as the writes.
    if (mEndOfDxe) {
        DEBUG((DEBUG_ERROR,
               "SmmFtwHandler: Not safe to do the operation: %x after End Of Dxe, so access denied!\n",
               Function));
        Header->ReturnStatus = EFI_ACCESS_DENIED;
        return EFI_SUCCESS;
    }
    EFI_STATUS Status = EFI_SUCCESS;
    if (EFI_ERROR(Dispatch(Function, static_cast<UINT8*>(CommBuffer) + FTW_COMMUNICATE_HEADER_BYTES,
                           Size - FTW_COMMUNICATE_HEADER_BYTES, &Status))) {
        // A refused request never reads as success.
        Status = EFI_ACCESS_DENIED;
    }
    Header->ReturnStatus = Status;
    return EFI_SUCCESS;
}

} // namespace

EFI_STATUS FtwHandlerRegister(FtwDevice* Dev) {
    // Set before the handler is registered, since the functions it reaches use mDevice without a
    // null check.
    mDevice = Dev;
    EFI_HANDLE Dispatch = NULL;
    return gSmst->SmiHandlerRegister(SmmFtwHandler, &gEfiSmmFaultTolerantWriteProtocolGuid, &Dispatch);
}

// Until this registration succeeds and the protocol appears, mEndOfDxe stays FALSE and requests
// are served.
EFI_STATUS FtwEndOfDxeRegister() {
    VOID* Registration = NULL;
    return gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, EndOfDxeNotify, &Registration);
}
