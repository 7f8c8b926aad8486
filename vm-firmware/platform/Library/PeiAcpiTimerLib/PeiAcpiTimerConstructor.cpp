// The ACPI timer's constructor in PEI: reads the host bridge's device ID from PCI configuration space and,
// for the chipset it names, enables the power-management I/O space at its usual base unless the chipset
// already has it enabled; the timer port is then the base register's value plus 8.
#include "Library/AcpiTimerLib.h"
#include "Library/DebugLib.h"
#include "Library/PciAccessLib.h"
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiPciLib.h"

namespace {

UINT32 mAcpiTimerPort = 0;

constexpr UINT16 kDeviceIdRegister = 0x02;
constexpr UINT32 kTimerOffset = 8;
constexpr UINT32 kNoPciTimerPort = 0x608;

// Where a chipset keeps its power-management base and the bit that enables its I/O space.
struct PowerManagementLayout {
    UINT8 Device;
    UINT8 Function;
    UINT16 BaseRegister;
    UINT16 EnableRegister;
    UINT8 EnableBit;
    UINT32 BaseValue;
    UINT32 KeptMask; // bits of the base register that programming keeps
};

} // namespace

RETURN_STATUS EFIAPI AcpiTimerLibConstructor() {
    const UINT16 HostBridgeDeviceId = static_cast<UINT16>(PciPortConfigRead(0, 0, 0, kDeviceIdRegister, 2));
    PowerManagementLayout Layout{};
    switch (HostBridgeDeviceId) {
    case I440FX_HOST_BRIDGE_DEVICE_ID:
        Layout = {1, 3, POWER_MANAGEMENT_BASE_REGISTER, 0x80, 0x01, 0xB000, 0xFFFF003F};
        break;
    case Q35_HOST_BRIDGE_DEVICE_ID:
        Layout = {0x1F, 0, POWER_MANAGEMENT_BASE_REGISTER, 0x44, 0x80, 0x600, 0xFFFF007F};
        break;
    case NO_PCI_HOST_DEVICE_ID:
        mAcpiTimerPort = kNoPciTimerPort;
        return RETURN_SUCCESS;
    default:
        DEBUG((DEBUG_ERROR, "%a: Unknown Host Bridge Device ID: 0x%04x\n", "AcpiTimerLibConstructor",
               (UINT32)HostBridgeDeviceId));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        ASSERT_RETURN_ERROR(RETURN_UNSUPPORTED);
        return RETURN_UNSUPPORTED;
    }
    const UINT8 Enable =
        static_cast<UINT8>(PciPortConfigRead(0, Layout.Device, Layout.Function, Layout.EnableRegister, 1));
    if ((Enable & Layout.EnableBit) == 0) {
        const UINT32 Base = PciPortConfigRead(0, Layout.Device, Layout.Function, Layout.BaseRegister, 4);
        PciPortConfigWrite(0, Layout.Device, Layout.Function, Layout.BaseRegister, 4,
                           Layout.BaseValue | (Base & Layout.KeptMask));
        const UINT8 Current =
            static_cast<UINT8>(PciPortConfigRead(0, Layout.Device, Layout.Function, Layout.EnableRegister, 1));
        PciPortConfigWrite(0, Layout.Device, Layout.Function, Layout.EnableRegister, 1,
                           static_cast<UINT8>(Current | Layout.EnableBit));
    }
    const UINT32 Base = PciPortConfigRead(0, Layout.Device, Layout.Function, Layout.BaseRegister, 4);
    mAcpiTimerPort = (Base & ~1u) + kTimerOffset;
    return RETURN_SUCCESS;
}

UINT32 EFIAPI AcpiTimerPort() {
    return mAcpiTimerPort;
}
