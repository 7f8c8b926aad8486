// PCI configuration reads through the mechanism the host bridge offers.
#include "Library/IoLib.h"
#include "Library/PcdLib.h"
#include "Library/PciAccessLib.h"
#include "Platform/CpuInstructions.h"

namespace {
BOOLEAN mPciExpressAccess = FALSE;
}

RETURN_STATUS EFIAPI PciAccessChoiceConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    mPciExpressAccess =
        LibPcdGet16(PCD_HOST_BRIDGE_DEVICE_ID_TOKEN) == Q35_HOST_BRIDGE_DEVICE_ID ? TRUE : FALSE;
    return RETURN_SUCCESS;
}

BOOLEAN EFIAPI PciExpressAccessChosen() {
    return mPciExpressAccess;
}

UINT32 EFIAPI PciConfigRead32(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register) {
    if (mPciExpressAccess) {
        return MmioLoad32(PciExpressAddress(Bus, Device, Function, Register));
    }
    // No interrupt handler may move the address port between the address write and the data read.
    const BOOLEAN InterruptsWereEnabled = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    const UINT32 SavedAddress = PortRead32(PCI_CONFIGURATION_ADDRESS_PORT);
    PortWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciPortAddress(Bus, Device, Function, Register));
    const UINT32 Value = PortRead32(PCI_CONFIGURATION_DATA_PORT);
    PortWrite32(PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
    if (InterruptsWereEnabled) {
        CpuInterruptsEnable();
    }
    return Value;
}
