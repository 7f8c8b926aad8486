// CertTrustForm: copies the CA list and the cipher-suite list that the hypervisor gives through fw_cfg into
// the variables HTTPS boot reads, then publishes the "Tls Auth Configuration" form on which the user enrols
// or deletes CA certificates.
#include "CertTrustForm.h"
#include "CertTrustFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/QemuFwCfgLib.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiServiceTables.h"

// Runs when the driver is loaded and again when it is unloaded. CertTrustFormEntry hands kFrame to
// the entry frame, which leads to CertTrustFormMain: it refreshes the two variables first, then
// fills a zeroed private record, publishes the form through TlsAuthFormInit and hangs the record
// on the image handle. CertTrustFormUnload finds the record again through that handle.
// TlsAuthFormUnload undoes a complete or a partial set-up alike, because it tests each field
// before releasing it, and it frees the record last.
TLS_AUTH_CONFIG_PRIVATE_DATA* mTlsAuthPrivateData = NULL;

namespace {

constexpr CHAR8 kModule[] = "CertTrustForm";

// One vendor node carrying the form set GUID, then the end node. Each length is split into low and
// high byte; the vendor node is 4 header bytes plus a 16-byte GUID, so 20 and 0. Install and
// uninstall must both pass this same object, since protocol interfaces are matched by address.
HII_VENDOR_DEVICE_PATH mTlsAuthConfigHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gTlsAuthConfigFormSetGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// A failure after which the firmware must not go on: the status is asserted, and the processor waits for
// good.
VOID Stop(EFI_STATUS Status) {
    ASSERT_EFI_ERROR(Status);
}

// Deletes the variable; any failure but its absence stops the firmware.
VOID VariableDeleteOrStop(CONST CHAR8* Function, CONST CHAR16* Name, CONST EFI_GUID* Guid) {
    // A size of 0 is how SetVariable is told to delete.
    const EFI_STATUS Status =
        gRT->SetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), 0, 0, NULL);
    // EFI_NOT_FOUND already is the wanted state, so it passes as success.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) {
        DEBUG((DEBUG_ERROR, "%a:%a: failed to delete %g:\"%s\"\n", kModule, Function, Guid, Name));
        Stop(Status);
    }
}

VOID SetCaCerts() {
    UINT16 Item = 0;
    UINTN Size = 0;
    // Without fw_cfg, or without the file, the variable keeps what it holds. The presence test
    // comes first, so no file is looked up when there is no fw_cfg.
    if (!FwCfgPresent() || RETURN_ERROR(FwCfgFileFind("etc/mervo/https/cacerts", &Item, &Size))) {
        DEBUG((DEBUG_VERBOSE, "%a:%a: not touching CA cert list\n", kModule, "SetCaCerts"));
        return;
    }
    // Deletion comes before the write because SetVariable refuses to change the attributes of an
    // existing variable; one stored earlier as non-volatile would block the volatile write below.
    VariableDeleteOrStop("SetCaCerts", kTlsCaCertificateName, &gEfiTlsCaCertificateGuid);
    // An empty file is a valid request for no CA certificates, and the deletion above has already
    // met it. The cipher list treats the same case as fatal.
    if (Size == 0) {
        DEBUG((DEBUG_VERBOSE, "%a:%a: applied empty CA cert list\n", kModule, "SetCaCerts"));
        return;
    }
    VOID* Certs = PoolAllocate(Size);
    if (Certs == NULL) {
        DEBUG((DEBUG_ERROR, "%a:%a: failed to allocate HttpsCaCerts\n", kModule, "SetCaCerts"));
        return;
    }
    // Selecting the item sets the read position to its start, so it must come directly before the
    // read.
    FwCfgSelectItem(Item);
    FwCfgReadBytes(Size, Certs);
    // Boot service access alone makes the variable volatile and hidden from the running system, so
    // it lasts for this boot. A failure here is only logged, and the firmware goes on without the
    // list.
    const EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16*>(kTlsCaCertificateName),
                                               const_cast<EFI_GUID*>(&gEfiTlsCaCertificateGuid),
                                               EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Certs);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a:%a: failed to set %g:\"%s\": %r\n", kModule, "SetCaCerts",
               &gEfiTlsCaCertificateGuid, kTlsCaCertificateName, Status));
    } else {
        DEBUG((DEBUG_VERBOSE, "%a:%a: stored CA cert list (%Lu byte(s))\n", kModule, "SetCaCerts",
               static_cast<UINT64>(Size)));
    }
    PoolFree(Certs);
}

VOID SetCipherSuites() {
    UINT16 Item = 0;
    UINTN Size = 0;
    if (!FwCfgPresent() || RETURN_ERROR(FwCfgFileFind("etc/mervo/https/ciphers", &Item, &Size))) {
        DEBUG((DEBUG_VERBOSE, "%a:%a: not touching cipher suites\n", kModule, "SetCipherSuites"));
        return;
    }
    // The old list goes before the size is looked at, so an empty file never leaves earlier suites
    // in force.
    VariableDeleteOrStop("SetCipherSuites", kHttpTlsCipherListName, &gEdkiiHttpTlsCipherListGuid);
    if (Size == 0) {
        DEBUG((DEBUG_ERROR, "%a:%a: list of cipher suites must not be empty\n", kModule, "SetCipherSuites"));
        Stop(EFI_INVALID_PARAMETER);
        return;
    }
    VOID* Ciphers = PoolAllocate(Size);
    if (Ciphers == NULL) {
        DEBUG((DEBUG_ERROR, "%a:%a: failed to allocate HttpsCiphers\n", kModule, "SetCipherSuites"));
        Stop(EFI_OUT_OF_RESOURCES);
        return;
    }
    FwCfgSelectItem(Item);
    FwCfgReadBytes(Size, Ciphers);
    const EFI_STATUS Status = gRT->SetVariable(const_cast<CHAR16*>(kHttpTlsCipherListName),
                                               const_cast<EFI_GUID*>(&gEdkiiHttpTlsCipherListGuid),
                                               EFI_VARIABLE_BOOTSERVICE_ACCESS, Size, Ciphers);
    // Unlike a CA list that cannot be stored, a cipher list that cannot be stored stops the
    // firmware.
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a:%a: failed to set %g:\"%s\"\n", kModule, "SetCipherSuites",
               &gEdkiiHttpTlsCipherListGuid, kHttpTlsCipherListName));
        Stop(Status);
    } else {
        DEBUG((DEBUG_VERBOSE, "%a:%a: stored list of cipher suites (%Lu byte(s))\n", kModule,
               "SetCipherSuites", static_cast<UINT64>(Size)));
    }
    PoolFree(Ciphers);
}

EFI_STATUS EFIAPI CertTrustFormUnload(IN EFI_HANDLE ImageHandle) {
    TLS_AUTH_CONFIG_PRIVATE_DATA* Private = NULL;
    // The private protocol's interface is the record itself. If it is absent, nothing has been set
    // up on this handle and the error goes back with nothing torn down.
    EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, const_cast<EFI_GUID*>(&gTlsAuthConfigPrivateGuid),
                                            reinterpret_cast<VOID**>(&Private));
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // clang-format off
    ASSERT(Private->Signature == ((('T') | ('A' << 8)) | ((('C') | ('D' << 8)) << 16)));
    // clang-format on
    gBS->UninstallMultipleProtocolInterfaces(ImageHandle, &gTlsAuthConfigPrivateGuid, Private, NULL);
    // This frees the record, so the private protocol has to be off the handle before it, and
    // Private must not be read after it.
    TlsAuthFormUnload(Private);
    FileExplorerLibDestructor(ImageHandle, gST);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CertTrustFormMain(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE*) {
    SetCaCerts();
    SetCipherSuites();
    VOID* Existing = NULL;
    // TEST_PROTOCOL only asks whether the protocol is there and does not fill Existing. It keeps a
    // second record off the same handle.
    if (!EFI_ERROR(gBS->OpenProtocol(ImageHandle, const_cast<EFI_GUID*>(&gTlsAuthConfigPrivateGuid),
                                     &Existing, ImageHandle, ImageHandle, EFI_OPEN_PROTOCOL_TEST_PROTOCOL))) {
        return EFI_ALREADY_STARTED;
    }
    // Zeroed memory matters: the NULL handles and pointers tell TlsAuthFormUnload which steps were
    // never reached.
    auto* Private =
        static_cast<TLS_AUTH_CONFIG_PRIVATE_DATA*>(PoolAllocateZeroed(sizeof(TLS_AUTH_CONFIG_PRIVATE_DATA)));
    if (Private == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    // The characters sit in ascending bytes, which gives 0x44434154. Signature and functions are
    // set before TlsAuthFormInit, because that call makes ConfigAccess reachable by others.
    Private->Signature = TLS_AUTH_CONFIG_PRIVATE_DATA_SIGNATURE;
    Private->ConfigAccess.ExtractConfig = TlsAuthExtractConfig;
    Private->ConfigAccess.RouteConfig = TlsAuthRouteConfig;
    Private->ConfigAccess.Callback = TlsAuthCallback;
    EFI_STATUS Status = TlsAuthFormInit(Private);
    if (!EFI_ERROR(Status)) {
        EFI_HANDLE Handle = ImageHandle;
        Status = gBS->InstallMultipleProtocolInterfaces(&Handle, &gTlsAuthConfigPrivateGuid, Private, NULL);
    }
    // Covers both a failed form set-up and a failed protocol installation; in the second case the
    // published form is withdrawn again.
    if (EFI_ERROR(Status)) {
        TlsAuthFormUnload(Private);
        FileExplorerLibDestructor(ImageHandle, gST);
        return Status;
    }
    // Set last, so the global never points to a record whose set-up failed.
    mTlsAuthPrivateData = Private;
    return EFI_SUCCESS;
}

constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_DEVICE_PATHS,
                                              ENTRY_FRAME_RUNTIME_SERVICES,
                                              {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None},
                                              ENTRY_FRAME_FW_CFG,
                                              {FileExplorerLibConstructor, ENTRY_FRAME_CHECK::EfiError}};
constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, FALSE, kLibraries, CertTrustFormMain,
                                CertTrustFormUnload,      {}};

} // namespace

// On failure this leaves in place whatever it had installed; the caller must then run
// TlsAuthFormUnload, as CertTrustFormMain does.
EFI_STATUS TlsAuthFormInit(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    // DriverHandle is NULL in the zeroed record, so a new handle is created for the two protocols.
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &Private->DriverHandle, &gEfiDevicePathProtocolGuid, &mTlsAuthConfigHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, NULL);
    if (EFI_ERROR(Status)) {
        Private->DriverHandle = NULL;
        return Status;
    }
    // The package list is tied to DriverHandle, where the browser finds ConfigAccess, so the
    // protocols must be installed first.
    Private->RegisteredHandle = HiiPackageListAdd(&gTlsAuthConfigFormSetGuid, Private->DriverHandle,
                                                  kTlsAuthForms.data(), kTlsAuthStrings.data(), NULL);
    if (Private->RegisteredHandle == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Private->CertGuid = static_cast<EFI_GUID*>(PoolAllocateZeroed(sizeof(EFI_GUID)));
    if (Private->CertGuid == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
}

VOID TlsAuthFormUnload(TLS_AUTH_CONFIG_PRIVATE_DATA* Private) {
    // The forms go before the handle they refer to.
    if (Private->RegisteredHandle != NULL) {
        HiiPackageListRemove(Private->RegisteredHandle);
        Private->RegisteredHandle = NULL;
    }
    if (Private->DriverHandle != NULL) {
        gBS->UninstallMultipleProtocolInterfaces(
            Private->DriverHandle, &gEfiDevicePathProtocolGuid, &mTlsAuthConfigHiiVendorDevicePath,
            &gEfiHiiConfigAccessProtocolGuid, &Private->ConfigAccess, NULL);
        Private->DriverHandle = NULL;
    }
    CertFileContextClean(Private);
    if (Private->CertGuid != NULL) {
        PoolFree(Private->CertGuid);
        Private->CertGuid = NULL;
    }
    // On the failure path of CertTrustFormMain the global was not yet set to this record, hence
    // the comparison.
    if (mTlsAuthPrivateData == Private) {
        mTlsAuthPrivateData = NULL;
    }
    PoolFree(Private);
}

extern "C" __attribute__((visibility("default"))) EFI_STATUS EFIAPI
CertTrustFormEntry(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable) {
    return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
}
