// EarlyVariableReader: the read-only variable PPI of PEI. Variables are read straight from the stores: a
// store handed over in a HOB first (it overrides the NV store), then the NV store in flash.
#include "EarlyVariableReader.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiServicesLib.h"

namespace {

// Answers variable reads and listings from two stores without keeping any position between calls.
// GetVariable and NextVariableName both use VariableFind, which also tells them the store of the
// match, so that the bytes are read from there. NextVariableName then walks the headers behind the
// match, moves from the HOB store to the NV store at most once, and asks VariableHidden which
// entries to leave out. The name and GUID the caller passes back are what marks its place in the
// listing.
EFI_PEI_READ_ONLY_VARIABLE2_PPI mVariablePpi = {GetVariable, NextVariableName};
// The list has a single descriptor, which therefore carries the end flag. It is static because the
// PEI core keeps the pointer to it.
EFI_PEI_PPI_DESCRIPTOR mVariablePpiList = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                           const_cast<EFI_GUID*>(&gEfiPeiReadOnlyVariable2PpiGuid),
                                           &mVariablePpi};

// The variable in the HOB store, else in the NV store.
EFI_STATUS VariableFind(const VariableNameRef* Name, const EFI_GUID* Guid, VariableStoreType* Type,
                        VariableStoreInfo* StoreInfo, VariableRef* Variable) {
    // Only an empty name may come without a GUID.
    if (!VariableNameIsEmpty(Name) && Guid == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    VariableStoreFind(VariableStoreTypeHob, StoreInfo);
    if (VariableStoreSearch(Name, Guid, StoreInfo, Variable) == EFI_SUCCESS) {
        *Type = VariableStoreTypeHob;
        return EFI_SUCCESS;
    }
    // StoreInfo is overwritten, so on success it describes the store that holds the variable, as
    // the callers need for reading from it. Any failure in the HOB store, not just a missing name,
    // leads here.
    VariableStoreFind(VariableStoreTypeNv, StoreInfo);
    if (VariableStoreSearch(Name, Guid, StoreInfo, Variable) == EFI_SUCCESS) {
        *Type = VariableStoreTypeNv;
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

// TRUE when NextVariableName skips the variable: an old copy (State 0x3E) whose store holds another copy
// that the search prefers, or an NV variable that the HOB store also holds.
BOOLEAN VariableHidden(VariableStoreType Type, VariableStoreInfo* StoreInfo, const VariableRef* Variable) {
    // The name is given by its place in the store, so no buffer is needed to hold its text.
    const VariableNameRef Name = {NULL, StoreInfo, Variable};
    VariableRef Found{};
    // If an old copy at one address has a preferred copy at another, the search returns the other
    // address and the old one is skipped. If the old copy is all there is, the search returns its
    // own address and it stays listed.
    if (Variable->State == NV_VAR_DELETED_TRANSITION &&
        VariableStoreSearch(&Name, &Variable->VendorGuid, StoreInfo, &Found) == EFI_SUCCESS &&
        Found.Address != Variable->Address) {
        return TRUE;
    }
    if (Type == VariableStoreTypeNv) {
        VariableStoreInfo HobStore{};
        // A local record, because the caller's StoreInfo must go on describing the NV store it is
        // walking.
        VariableStoreFind(VariableStoreTypeHob, &HobStore);
        if (VariableStoreSearch(&Name, &Variable->VendorGuid, &HobStore, &Found) == EFI_SUCCESS) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

EFI_STATUS EFIAPI GetVariable(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This, IN CONST CHAR16* VariableName,
                              IN CONST EFI_GUID* VariableGuid, OUT UINT32* Attributes OPTIONAL,
                              IN OUT UINTN* DataSize, OUT VOID* Data OPTIONAL) {
    (void)This;
    // Data is not tested yet: a null Data with a size of 0 is a valid way to ask for the size.
    if (VariableName == NULL || VariableGuid == NULL || DataSize == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (VariableName[0] == 0) {
        return EFI_NOT_FOUND;
    }
    const VariableNameRef Name = {VariableName, NULL, NULL};
    VariableStoreType Type = VariableStoreTypeMax;
    VariableStoreInfo StoreInfo{};
    VariableRef Variable{};
    const EFI_STATUS Status = VariableFind(&Name, VariableGuid, &Type, &StoreInfo, &Variable);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // Set before the size check, so the caller gets the attributes even when the buffer is too
    // small.
    if (Attributes != NULL) {
        *Attributes = Variable.Attributes;
    }
    // For a variable of 8 bytes and a *DataSize of 0, the caller gets 8 back with this status and
    // can call again with a buffer.
    if (*DataSize < Variable.DataSize) {
        *DataSize = Variable.DataSize;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (Data == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (!StoreBytesRead(&StoreInfo, Variable.DataAddress, Variable.DataSize, Data)) {
        return EFI_NOT_FOUND;
    }
    *DataSize = Variable.DataSize;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI NextVariableName(IN CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                   IN OUT UINTN* VariableNameSize, IN OUT CHAR16* VariableName,
                                   IN OUT EFI_GUID* VariableGuid) {
    (void)This;
    if (VariableNameSize == NULL || VariableName == NULL || VariableGuid == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    VariableStoreType Type = VariableStoreTypeHob;
    VariableStoreInfo StoreInfo{};
    VariableRef Variable{};
    UINT64 Address = 0;
    // An empty name starts the listing at the first variable of the HOB store.
    if (VariableName[0] == 0) {
        VariableStoreFind(Type, &StoreInfo);
        Address = StoreInfo.VariablesStart;
    } else {
        const VariableNameRef Name = {VariableName, NULL, NULL};
        const EFI_STATUS Status = VariableFind(&Name, VariableGuid, &Type, &StoreInfo, &Variable);
        if (EFI_ERROR(Status)) {
            return Status;
        }
        // The listing resumes behind the variable named by the caller. Type now says which store
        // that was, and so whether the NV store is still to come.
        Address = Variable.Next;
    }
    for (;;) {
        // A store that fails the check is passed over like an empty one, so without a usable HOB
        // store the listing goes straight on to the NV store.
        const BOOLEAN Usable = VariableStoreCheck(&StoreInfo) == EFI_SUCCESS ? TRUE : FALSE;
        for (; Usable && VariableHeaderGet(&StoreInfo, Address, &Variable); Address = Variable.Next) {
            // A variable without a name cannot be named back: it is not listed.
            if (Variable.NameSize == 0 ||
                (Variable.State != NV_VAR_ADDED && Variable.State != NV_VAR_DELETED_TRANSITION) ||
                VariableHidden(Type, &StoreInfo, &Variable)) {
                // The loop's own step still runs and moves Address to the next header.
                continue;
            }
            // Only the size is changed, so the caller can repeat the call with the same name and
            // GUID and a larger buffer.
            if (*VariableNameSize < Variable.NameSize) {
                *VariableNameSize = Variable.NameSize;
                return EFI_BUFFER_TOO_SMALL;
            }
            // The name is read before the GUID is replaced, so a failed read leaves the caller's
            // GUID as it was.
            if (!StoreBytesRead(&StoreInfo, Variable.NameAddress, Variable.NameSize, VariableName)) {
                return EFI_NOT_FOUND;
            }
            CopyMem(VariableGuid, &Variable.VendorGuid, sizeof(EFI_GUID));
            *VariableNameSize = Variable.NameSize;
            return EFI_SUCCESS;
        }
        // The NV store is the last one, so running out of variables there ends the listing.
        if (Type == VariableStoreTypeNv) {
            return EFI_NOT_FOUND;
        }
        ASSERT(Type < VariableStoreTypeMax);
        Type = VariableStoreTypeNv;
        VariableStoreFind(Type, &StoreInfo);
        Address = StoreInfo.VariablesStart;
    }
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
EarlyVariableReaderEntry(IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES** PeiServices) {
    (void)FileHandle;
    (void)PeiServices;
    return PeiPpiInstall(&mVariablePpiList);
}
