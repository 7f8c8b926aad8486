// MemoryClearLock: the memory-overwrite-request lock of the TCG specification for Platform Reset Attack
// Mitigation. The entry creates the lock variable unlocked; every later write of the request or the lock
// variable passes the check handler, which refuses it once the lock is set, refuses deletion, and takes
// only one-byte values (0 or 1 for the lock).
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SmmVariable.h"

namespace {

// A variable is identified by its name together with its vendor GUID, so each GUID here belongs
// with one of the two names below.
constexpr EFI_GUID gEfiMemoryOverwriteControlDataGuid = {
    0xE20939BE, 0x32D4, 0x41BE, {0xA1, 0x50, 0x89, 0x7F, 0x85, 0xD4, 0x98, 0x29}};
constexpr EFI_GUID gEfiMemoryOverwriteRequestControlLockGuid = {
    0xBB983CCF, 0x151D, 0x40E1, {0xA0, 0x7B, 0x4A, 0x17, 0xBE, 0x16, 0x82, 0x92}};
constexpr CHAR16 MEMORY_OVERWRITE_REQUEST_VARIABLE_NAME[] = u"MemoryOverwriteRequestControl";
constexpr CHAR16 MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_NAME[] = u"MemoryOverwriteRequestControlLock";

constexpr UINT32 kLockAttributes =
    EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT8 MOR_LOCK_DATA_UNLOCKED = 0;
// The largest value a caller may store in the lock; when the stored lock is read back, any nonzero
// value counts as locked.
constexpr UINT8 MOR_LOCK_DATA_LOCKED_WITHOUT_KEY = 1;

// Set by the driver entry before the check handler is registered; the handler uses it without a
// NULL test.
EFI_SMM_VARIABLE_PROTOCOL* mSmmVariable = NULL;

BOOLEAN IsVariable(const CHAR16* Name, const EFI_GUID* Guid, const CHAR16* Expected,
                   const EFI_GUID& ExpectedGuid) {
    return WideStrCompare(Name, Expected) == 0 && CompareGuid(Guid, &ExpectedGuid) ? TRUE : FALSE;
}

// Success lets the write go on and an error refuses it. Writes to other variables leave at once,
// before the lock is read.
EFI_STATUS EFIAPI MorLockVariableCheck(IN CHAR16* VariableName, IN EFI_GUID* VendorGuid, IN UINT32 Attributes,
                                       IN UINTN DataSize, IN VOID* Data) {
    const BOOLEAN Lock = IsVariable(VariableName, VendorGuid, MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_NAME,
                                    gEfiMemoryOverwriteRequestControlLockGuid);
    if (!Lock && !IsVariable(VariableName, VendorGuid, MEMORY_OVERWRITE_REQUEST_VARIABLE_NAME,
                             gEfiMemoryOverwriteControlDataGuid)) {
        return EFI_SUCCESS;
    }
    UINT8 LockValue = MOR_LOCK_DATA_UNLOCKED;
    UINTN LockSize = sizeof(LockValue);
    const EFI_STATUS Status = mSmmVariable->SmmGetVariable(
        const_cast<CHAR16*>(MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_NAME),
        const_cast<EFI_GUID*>(&gEfiMemoryOverwriteRequestControlLockGuid), NULL, &LockSize, &LockValue);
    // The stored lock decides, not the incoming data. With 0 stored, writing 1 to the lock passes;
    // after that a write of 0 to the lock, or of any value to the request variable, ends here.
    if (!EFI_ERROR(Status) && LockValue != MOR_LOCK_DATA_UNLOCKED) {
        return EFI_INVALID_PARAMETER; // locked: both variables stay as they are until the next boot
    }
    // SetVariable treats zero attributes or zero size as a deletion. The NULL test also has to
    // precede the read of Data below.
    if (Attributes == 0 || DataSize == 0 || Data == NULL) {
        return EFI_INVALID_PARAMETER; // neither may be deleted
    }
    if (DataSize != sizeof(UINT8)) {
        return EFI_INVALID_PARAMETER;
    }
    // For the lock, 0 and 1 pass and 2 is refused. The request variable's byte is not
    // range-checked, so 0x11 passes there.
    if (Lock && *static_cast<const UINT8*>(Data) > MOR_LOCK_DATA_LOCKED_WITHOUT_KEY) {
        return EFI_INVALID_PARAMETER;
    }
    return EFI_SUCCESS;
}

EFI_STATUS MorLockDriverEntryPointSmm() {
    DEBUG((DEBUG_INFO, "MorLockDriverEntryPointSmm\n"));
    EFI_STATUS Status = gSmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmVariableProtocolGuid), NULL,
                                                 reinterpret_cast<VOID**>(&mSmmVariable));
    ASSERT_EFI_ERROR(Status);
    EFI_SMM_VAR_CHECK_PROTOCOL* SmmVarCheck = NULL;
    Status = gSmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gSmmVarCheckProtocolGuid), NULL,
                                      reinterpret_cast<VOID**>(&SmmVarCheck));
    ASSERT_EFI_ERROR(Status);
    // Unlocked at every boot, before the check exists.
    UINT8 Data = MOR_LOCK_DATA_UNLOCKED;
    // The lock is non-volatile, so a 1 set during the last boot is still stored here. Once
    // registered, the handler would see that 1 and refuse this write of 0, so the reset must come
    // before the registration.
    Status = mSmmVariable->SmmSetVariable(const_cast<CHAR16*>(MEMORY_OVERWRITE_REQUEST_CONTROL_LOCK_NAME),
                                          const_cast<EFI_GUID*>(&gEfiMemoryOverwriteRequestControlLockGuid),
                                          kLockAttributes, sizeof(Data), &Data);
    // On failure the handler is not registered and the error becomes the driver's entry status.
    if (EFI_ERROR(Status)) {
        return Status;
    }
    Status = SmmVarCheck->SmmRegisterSetVariableCheckHandler(MorLockVariableCheck);
    ASSERT_EFI_ERROR(Status);
    return Status;
}

// The status is only asserted on, not returned, so the caller has no result to test.
VOID RunConstructor(RETURN_STATUS Status) {
    ASSERT_RETURN_ERROR(Status);
}

} // namespace

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
MemoryClearLockEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    gImageHandle = ImageHandle;
    ASSERT(gImageHandle != NULL);
    gST = SystemTable;
    ASSERT(gST != NULL);
    gBS = SystemTable->BootServices;
    ASSERT(gBS != NULL);
    // Must precede the driver entry, whose first calls go through gSmst.
    RunConstructor(SmmServicesTableLibConstructor(ImageHandle, SystemTable));
    return MorLockDriverEntryPointSmm();
}
