// The ACPI timer's constructor for DXE modules: finds which chipset the host bridge belongs to and reads the
// power-management base register of that chipset.
#include "Library/AcpiTimerLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/HobLib.h"
#include "Library/IoLib.h"
#include "Library/PciAccessLib.h"

namespace {

// The I/O base of the power-management registers, from the chipset's base register; 0 until found.
UINT16 mPmBase = 0;
constexpr UINT16 kPmTimerOffset = 8;

struct PowerManagementFunction {
    UINT16 BaseMask;
    UINT8 Device;
    UINT8 Function;
};

} // namespace

RETURN_STATUS EFIAPI AcpiTimerLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    const VOID* HobStart = HobListGet();
    const auto* Hob = static_cast<const EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&gPlatformInfoHobGuid, HobStart));
    if (Hob == NULL) {
        DEBUG((DEBUG_ERROR, "PlatformInfoHob is not found.\n"));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return RETURN_UNSUPPORTED;
    }
    // The device ID lies inside the HOB only when the HOB is long enough to hold it.
    UINT16 HostBridgeDeviceId = 0;
    if (Hob->Header.HobLength >=
        sizeof(EFI_HOB_GUID_TYPE) + PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET + sizeof(UINT16)) {
        CopyMem(&HostBridgeDeviceId,
                reinterpret_cast<const UINT8*>(Hob + 1) + PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET,
                sizeof(HostBridgeDeviceId));
    }
    PowerManagementFunction Pm{};
    switch (HostBridgeDeviceId) {
    case I440FX_HOST_BRIDGE_DEVICE_ID:
        Pm = {0xFFC0, 1, 3}; // PIIX4 power management function
        break;
    case Q35_HOST_BRIDGE_DEVICE_ID:
        Pm = {0xFF80, 0x1F, 0}; // ICH9 LPC bridge
        break;
    case NO_PCI_HOST_DEVICE_ID:
        return RETURN_SUCCESS; // no PCI chipset: nothing to read
    default:
        DEBUG((DEBUG_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", "AcpiTimerLibConstructor",
               (UINT32)HostBridgeDeviceId));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return RETURN_UNSUPPORTED;
    }
    mPmBase = static_cast<UINT16>(PciConfigRead32(0, Pm.Device, Pm.Function, POWER_MANAGEMENT_BASE_REGISTER) &
                                  Pm.BaseMask);
    return RETURN_SUCCESS;
}

UINT32 EFIAPI AcpiTimerCounterRead() {
    if (mPmBase == 0) {
        return 0;
    }
    return PortRead32(static_cast<UINT16>(mPmBase + kPmTimerOffset)) & ACPI_TIMER_COUNT_MASK;
}
