#include "dxe_ipl_stand_in.h"

#include "boot_session.h"

#include "Ppi/DxeIpl.h"
#include "Ppi/PeiPhaseEvents.h"

namespace simvm::pei {

namespace {

EFI_PEI_PPI_DESCRIPTOR gEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                  EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};

EFI_STATUS EFIAPI DxeIplEntry(IN CONST EFI_DXE_IPL_PPI*, IN EFI_PEI_SERVICES** PeiServices,
                              IN VOID* HobList) {
    BootSession& session = BootSession::Current();
    session.Call("DxeIpl",
                 {reinterpret_cast<std::uintptr_t>(PeiServices), reinterpret_cast<std::uintptr_t>(HobList)});
    auto** services = const_cast<CONST EFI_PEI_SERVICES**>(PeiServices);
    (*services)->InstallPpi(services, &gEndOfPeiDescriptor);
    session.End(BootResult::DxeIpl, "DXE IPL", "", HobList);
}
EFI_DXE_IPL_PPI gDxeIplPpi = {DxeIplEntry};

} // namespace

void* DxeIplPpi() {
    return &gDxeIplPpi;
}

} // namespace simvm::pei
