/*
 * Ends a simulated boot at the point where the PEI core calls the DXE IPL PPI. DxeIplEntry records
 * the call in the current BootSession, then either passes control to the S3 resume PPI or installs
 * the end-of-PEI PPI and ends the session with the HOB list.
 */
#include "dxe_ipl_stand_in.h"

#include "boot_session.h"

#include "Guid/AcpiS3Context.h"
#include "Ppi/DxeIpl.h"
#include "Ppi/PeiPhaseEvents.h"

namespace simvm::pei {

namespace {

// BootConfig::boot_mode must carry this same 17 for a boot to take the resume path.
constexpr EFI_BOOT_MODE kBootOnS3Resume = 17;

// The terminate flag makes this single descriptor a whole list; without it the core would read on
// past it.
EFI_PEI_PPI_DESCRIPTOR gEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                  EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), nullptr};

EFI_STATUS EFIAPI DxeIplEntry(IN CONST EFI_DXE_IPL_PPI*, IN EFI_PEI_SERVICES** PeiServices,
                              IN VOID* HobList) {
    BootSession& session = BootSession::Current();
    session.Call("DxeIpl",
                 {reinterpret_cast<std::uintptr_t>(PeiServices), reinterpret_cast<std::uintptr_t>(HobList)});
    auto** services = const_cast<CONST EFI_PEI_SERVICES**>(PeiServices);
    // On an S3 resume the S3 resume PPI takes over instead of DXE, and never comes back.
    EFI_BOOT_MODE mode = 0;
    EFI_PEI_S3_RESUME2_PPI* s3 = nullptr;
    // Both conditions must hold: in S3 mode without a resume PPI the boot goes on to the ordinary
    // end below.
    if ((*services)->GetBootMode(services, &mode) == EFI_SUCCESS && mode == kBootOnS3Resume &&
        (*services)->LocatePpi(services, &gEfiPeiS3Resume2PpiGuid, 0, nullptr,
                               reinterpret_cast<VOID**>(&s3)) == EFI_SUCCESS) {
        session.Call("S3Resume", {reinterpret_cast<std::uintptr_t>(s3)});
        s3->S3RestoreConfig2(s3);
        // Reached only if the resume PPI does come back, which is reported as a stop and not as a
        // DXE hand-over.
        session.End(BootResult::Stopped, "the S3 resume PPI returned", "DxeIpl");
    }
    (*services)->InstallPpi(services, &gEndOfPeiDescriptor);
    // Ending the session comes last, because the end-of-PEI notifications run from the InstallPpi
    // call before it.
    session.End(BootResult::DxeIpl, "DXE IPL", "", HobList);
}
EFI_DXE_IPL_PPI gDxeIplPpi = {DxeIplEntry};

} // namespace

void* DxeIplPpi() {
    return &gDxeIplPpi;
}

} // namespace simvm::pei
