// The SMM variable driver's protocols, as small as their callers need, over the DXE core's variable store:
// reads, the name walk and writes for SMM code, and the check protocol with which SMM drivers register
// handlers that every write passes first (in the order they were registered; the first refusal is the
// write's result).
#pragma once

#include <vector>

#include "Protocol/SmmVariable.h"
#include "dxe/variable_store.h"
#include "smm/smm_core.h"

namespace simvm::smm {

class SmmVariables {
public:
    // Installs both protocols in the SMM protocol database.
    SmmVariables(SmmCore& core, dxe::VariableStore& store);
    SmmVariables(const SmmVariables&) = delete;
    SmmVariables& operator=(const SmmVariables&) = delete;

    // A write, as the variable driver makes it for a caller outside SMM: the checks, then the store.
    EFI_STATUS Set(const CHAR16* name, const EFI_GUID& guid, UINT32 attributes, UINTN size, const void* data);
    [[nodiscard]] std::size_t CheckHandlers() const { return Handlers.size(); }

private:
    static SmmVariables* Current;
    dxe::VariableStore& Store;
    EFI_SMM_VARIABLE_PROTOCOL Variable{};
    EFI_SMM_VAR_CHECK_PROTOCOL Check{};
    std::vector<VAR_CHECK_SET_VARIABLE_CHECK_HANDLER> Handlers;
};

} // namespace simvm::smm
