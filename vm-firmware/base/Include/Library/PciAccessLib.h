// PCI configuration access for DXE modules. The host bridge decides the mechanism: the Q35 chipset has the
// memory-mapped window at 0xE0000000, the i440FX chipset only the address and data ports 0xCF8/0xCFC.
#pragma once

#include "Uefi/UefiSpec.h"

// The build setting that holds the host bridge's 16-bit device ID.
inline constexpr UINTN PCD_HOST_BRIDGE_DEVICE_ID_TOKEN = 20;
inline constexpr UINT16 I440FX_HOST_BRIDGE_DEVICE_ID = 0x1237; // i440FX
inline constexpr UINT16 Q35_HOST_BRIDGE_DEVICE_ID = 0x29C0;
inline constexpr UINT16 NO_PCI_HOST_DEVICE_ID = 0x0D57; // a machine without a PCI host bridge

inline constexpr UINT64 PCI_EXPRESS_BASE_ADDRESS = 0xE0000000;
inline constexpr UINT16 PCI_CONFIGURATION_ADDRESS_PORT = 0xCF8;
inline constexpr UINT16 PCI_CONFIGURATION_DATA_PORT = 0xCFC;

// The memory-mapped address of a configuration register.
constexpr UINT64 PciExpressAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
    return PCI_EXPRESS_BASE_ADDRESS | (UINT64{Bus} << 20) | (UINT64{Device & 0x1Fu} << 15) |
           (UINT64{Function & 0x7u} << 12) | (Register & 0xFFFu);
}

// The value of the configuration address port that selects a register (enable bit set).
constexpr UINT32 PciPortAddress(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Register) {
    return 0x80000000u | (UINT32{Bus} << 16) | (UINT32{Device & 0x1Fu} << 11) |
           (UINT32{Function & 0x7u} << 8) | (Register & 0xFCu);
}

// The library constructor: chooses memory-mapped access when the host bridge setting names the Q35 chipset.
RETURN_STATUS EFIAPI PciAccessChoiceConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN EFIAPI PciExpressAccessChosen();

// A 32-bit configuration register (Register 4-byte aligned). Through the ports the address-data pair runs
// with interrupts disabled and the address port is given back its old value.
UINT32 EFIAPI PciConfigRead32(IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register);
