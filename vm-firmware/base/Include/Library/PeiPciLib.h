// PCI configuration access in PEI through the address and data ports 0xCF8/0xCFC. Each access saves and
// disables interrupts and gives the address port back its old value, so that nothing changes the address
// between the address write and the data access.
#pragma once

#include "Uefi/UefiBaseType.h"

// A register of any function, with the width given (1, 2 or 4 bytes).
UINT32 EFIAPI PciPortConfigRead(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register,
                                IN UINTN Width);
VOID EFIAPI PciPortConfigWrite(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register,
                               IN UINTN Width, IN UINT32 Value);

// Registers of the host bridge (bus 0, device 0, function 0).
UINT8 EFIAPI PciConfigRead8(IN UINT16 Register);
UINT16 EFIAPI PciConfigWrite16(IN UINT16 Register, IN UINT16 Value);
UINT8 EFIAPI PciConfigOr8(IN UINT16 Register, IN UINT8 Bits);
UINT32 EFIAPI PciConfigWrite32(IN UINT16 Register, IN UINT32 Value);
