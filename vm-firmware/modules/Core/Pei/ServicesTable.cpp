// The PEI services table template (28 entries in the PI order) and the default CPU I/O and PCI
// configuration PPIs that it points to until a platform PEIM replaces them.
#include "PhaseOneKernel.h"
#include "Ppi/CpuIo.h"

namespace {

// Supplies the initial contents of the PEI services table. The two memory services wrap library
// calls in the EFIAPI, no-result form the table needs, and the default PPIs give callers valid
// pointers before real access exists. Their functions that return a status say
// EFI_NOT_AVAILABLE_YET, while plain reads give 0 and plain writes are dropped.
VOID EFIAPI ServiceCopyMem(IN VOID* Destination, IN VOID* Source, IN UINTN Length) {
    CopyMem(Destination, Source, Length);
}

VOID EFIAPI ServiceSetMem(IN VOID* Buffer, IN UINTN Size, IN UINT8 Value) {
    SetMem(Buffer, Size, Value);
}

EFI_STATUS EFIAPI CpuIoAccessNotAvailable(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_CPU_IO_PPI*,
                                          IN EFI_PEI_CPU_IO_PPI_WIDTH, IN UINT64, IN UINTN, IN OUT VOID*) {
    return EFI_NOT_AVAILABLE_YET;
}

// There is no status to return, so a caller cannot tell this 0 from a real value of 0.
template <typename T>
T EFIAPI CpuIoReadNothing(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_CPU_IO_PPI*, IN UINT64) {
    return 0;
}

template <typename T>
VOID EFIAPI CpuIoWriteNothing(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_CPU_IO_PPI*, IN UINT64, IN T) {}

EFI_STATUS EFIAPI PciCfgNotAvailable(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_PCI_CFG2_PPI*,
                                     IN EFI_PEI_PCI_CFG_PPI_WIDTH, IN UINT64, IN OUT VOID*) {
    return EFI_NOT_AVAILABLE_YET;
}

EFI_STATUS EFIAPI PciCfgModifyNotAvailable(IN CONST EFI_PEI_SERVICES**, IN CONST EFI_PEI_PCI_CFG2_PPI*,
                                           IN EFI_PEI_PCI_CFG_PPI_WIDTH, IN UINT64, IN VOID*, IN VOID*) {
    return EFI_NOT_AVAILABLE_YET;
}

// Filled by position: memory access, I/O access, then I/O reads and writes, then memory reads and
// writes. The I/O and memory functions have the same types, so the compiler would not notice the
// groups being swapped.
EFI_PEI_CPU_IO_PPI gDefaultCpuIoPpi = {
    {CpuIoAccessNotAvailable, CpuIoAccessNotAvailable},
    {CpuIoAccessNotAvailable, CpuIoAccessNotAvailable},
    CpuIoReadNothing<UINT8>,
    CpuIoReadNothing<UINT16>,
    CpuIoReadNothing<UINT32>,
    CpuIoReadNothing<UINT64>,
    CpuIoWriteNothing<UINT8>,
    CpuIoWriteNothing<UINT16>,
    CpuIoWriteNothing<UINT32>,
    CpuIoWriteNothing<UINT64>,
    CpuIoReadNothing<UINT8>,
    CpuIoReadNothing<UINT16>,
    CpuIoReadNothing<UINT32>,
    CpuIoReadNothing<UINT64>,
    CpuIoWriteNothing<UINT8>,
    CpuIoWriteNothing<UINT16>,
    CpuIoWriteNothing<UINT32>,
    CpuIoWriteNothing<UINT64>,
};

// Read and write share one signature and so one function; the final 0 is the PCI segment.
EFI_PEI_PCI_CFG2_PPI gDefaultPciCfgPpi = {PciCfgNotAvailable, PciCfgNotAvailable, PciCfgModifyNotAvailable,
                                          0};

} // namespace

// Entries are matched to fields by position, so their order must follow the structure. The
// header's CRC32 is 0 in this constant.
const EFI_PEI_SERVICES gServicesTemplate = {
    {PEI_SERVICES_SIGNATURE, PEI_SERVICES_REVISION, sizeof(EFI_PEI_SERVICES), 0, 0},
    PeiInstallPpi,
    PeiReInstallPpi,
    PeiLocatePpi,
    PeiNotifyPpi,
    PeiGetBootMode,
    PeiSetBootMode,
    PeiGetHobList,
    PeiCreateHob,
    PeiFfsFindNextVolume,
    PeiFfsFindNextFile,
    PeiFfsFindSectionData,
    PeiInstallPeiMemory,
    PeiAllocatePagesService,
    PeiAllocatePool,
    ServiceCopyMem,
    ServiceSetMem,
    PeiReportStatusCode,
    PeiResetSystem,
    &gDefaultCpuIoPpi,
    &gDefaultPciCfgPpi,
    PeiFfsFindFileByName,
    PeiFfsGetFileInfo,
    PeiFfsGetVolumeInfo,
    PeiRegisterForShadow,
    PeiFfsFindSectionData3,
    PeiFfsGetFileInfo2,
    PeiResetSystem2,
    PeiFreePagesService,
};
