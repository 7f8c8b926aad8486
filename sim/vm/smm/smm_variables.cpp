/*
 * Puts the SMM variable and variable-check protocols in front of one variable store. Reads and the
 * name walk go straight to the store, while a write, whether it comes through the protocol or from
 * a C++ caller, goes through Set and so past the registered handlers.
 */
#include "smm/smm_variables.h"

namespace simvm::smm {

SmmVariables* SmmVariables::Current = nullptr;

SmmVariables::SmmVariables(SmmCore& core, dxe::VariableStore& store) : Store(store) {
    // The protocol functions get no This pointer and the lambdas capture nothing, so this static
    // is their one way back to the object; the instance built last answers the calls.
    Current = this;
    Variable.SmmGetVariable = [](CHAR16* name, EFI_GUID* guid, UINT32* attributes, UINTN* size, VOID* data)
                                  EFIAPI -> EFI_STATUS {
        if (name == nullptr || guid == nullptr || size == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        return Current->Store.Get(name, guid, attributes, size, data);
    };
    Variable.SmmGetNextVariableName = [](UINTN* size, CHAR16* name, EFI_GUID* guid) EFIAPI -> EFI_STATUS {
        return Current->Store.GetNextName(size, name, guid);
    };
    Variable.SmmSetVariable = [](CHAR16* name, EFI_GUID* guid, UINT32 attributes, UINTN size, VOID* data)
                                  EFIAPI -> EFI_STATUS {
        if (name == nullptr || guid == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        return Current->Set(name, *guid, attributes, size, data);
    };
    Variable.SmmQueryVariableInfo = [](UINT32, UINT64*, UINT64*, UINT64*)
                                        EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    Check.SmmRegisterSetVariableCheckHandler = [](VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler)
                                                   EFIAPI -> EFI_STATUS {
        if (handler == nullptr) {
            return EFI_INVALID_PARAMETER;
        }
        Current->Handlers.push_back(handler);
        return EFI_SUCCESS;
    };
    EFI_HANDLE handle = nullptr;
    core.InstallProtocol(&handle, gEfiSmmVariableProtocolGuid, &Variable);
    core.InstallProtocol(&handle, gSmmVarCheckProtocolGuid, &Check);
}

EFI_STATUS SmmVariables::Set(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN size,
                             const void* data) {
    // One copy serves the handlers and the store, so a handler that changes the GUID through its
    // pointer changes it for those after it.
    EFI_GUID vendor = guid;
    // A handler must not register another during this walk, as push_back may move the vector.
    for (VAR_CHECK_SET_VARIABLE_CHECK_HANDLER handler : Handlers) {
        const EFI_STATUS status =
            handler(const_cast<CHAR16*>(name), &vendor, attributes, size, const_cast<void*>(data));
        if (EFI_ERROR(status)) {
            return status;
        }
    }
    return Store.Set(name, &vendor, attributes, size, data);
}

} // namespace simvm::smm
