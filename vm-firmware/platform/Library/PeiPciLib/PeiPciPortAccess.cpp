// PCI configuration access through the ports 0xCF8/0xCFC. The port functions of the I/O library take the
// guest's path (host calls on a TDX guest in the builds with TDX support, plain IN and OUT otherwise).
#include "Library/DebugLib.h"
#include "Library/IoLib.h"
#include "Library/PciAccessLib.h"
#include "Library/PeiPciLib.h"
#include "Platform/CpuInstructions.h"

namespace {

// The data port of the register's byte lane and the access, between the address write and the restore.
template <typename Access> UINT32 WithAddressSelected(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register,
                                                      Access&& Body) {
    const BOOLEAN InterruptsWereEnabled = CpuInterruptsEnabled();
    CpuInterruptsDisable();
    const UINT32 SavedAddress = PortRead32(PCI_CONFIGURATION_ADDRESS_PORT);
    PortWrite32(PCI_CONFIGURATION_ADDRESS_PORT, PciPortAddress(Bus, Device, Function, Register));
    const UINT32 Value = Body(static_cast<UINT16>(PCI_CONFIGURATION_DATA_PORT + (Register & 3)));
    PortWrite32(PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
    if (InterruptsWereEnabled) {
        CpuInterruptsEnable();
    }
    return Value;
}

} // namespace

UINT32 EFIAPI PciPortConfigRead(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register,
                                IN UINTN Width) {
    ASSERT(Width == 1 || Width == 2 || Width == 4);
    return WithAddressSelected(Bus, Device, Function, Register, [Width](UINT16 Port) -> UINT32 {
        switch (Width) {
        case 1:
            return PortRead8(Port);
        case 2:
            return PortRead16(Port);
        default:
            return PortRead32(Port);
        }
    });
}

VOID EFIAPI PciPortConfigWrite(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register,
                               IN UINTN Width, IN UINT32 Value) {
    ASSERT(Width == 1 || Width == 2 || Width == 4);
    WithAddressSelected(Bus, Device, Function, Register, [Width, Value](UINT16 Port) -> UINT32 {
        switch (Width) {
        case 1:
            PortWrite8(Port, static_cast<UINT8>(Value));
            break;
        case 2:
            PortWrite16(Port, static_cast<UINT16>(Value));
            break;
        default:
            PortWrite32(Port, Value);
            break;
        }
        return 0;
    });
}

UINT8 EFIAPI PciConfigRead8(IN UINT16 Register) {
    return static_cast<UINT8>(PciPortConfigRead(0, 0, 0, Register, 1));
}

UINT16 EFIAPI PciConfigWrite16(IN UINT16 Register, IN UINT16 Value) {
    PciPortConfigWrite(0, 0, 0, Register, 2, Value);
    return Value;
}

UINT8 EFIAPI PciConfigOr8(IN UINT16 Register, IN UINT8 Bits) {
    return static_cast<UINT8>(WithAddressSelected(0, 0, 0, Register, [Bits](UINT16 Port) -> UINT32 {
        return PortWrite8(Port, static_cast<UINT8>(PortRead8(Port) | Bits));
    }));
}

UINT32 EFIAPI PciConfigWrite32(IN UINT16 Register, IN UINT32 Value) {
    PciPortConfigWrite(0, 0, 0, Register, 4, Value);
    return Value;
}
