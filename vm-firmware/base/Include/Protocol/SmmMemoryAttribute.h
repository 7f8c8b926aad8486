// The SMM memory attribute protocol: read, set and clear the RP, XP and RO attributes of SMM's page tables.
#pragma once

#include "Uefi/UefiBaseType.h"

// Declares a table of three calls that work on the page attributes of an address range given by
// base and length.
inline constexpr EFI_GUID gMervoSmmMemoryAttributeProtocolGuid = {
    0x69B792EA, 0x39CE, 0x402D, {0xA2, 0xA6, 0xF7, 0x21, 0xDE, 0x35, 0x1D, 0xFE}};

struct MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL;
using MERVO_SMM_GET_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                            IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            IN UINT64 Length, OUT UINT64* Attributes);
using MERVO_SMM_SET_MEMORY_ATTRIBUTES = EFI_STATUS(EFIAPI*)(IN MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL* This,
                                                            IN EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            IN UINT64 Length, IN UINT64 Attributes);

// Set and clear share one function type, and their Attributes argument is a mask of the bits to
// change. Removing a protection therefore means passing its bit to ClearMemoryAttributes, not
// passing zero to SetMemoryAttributes.
struct MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL {
    MERVO_SMM_GET_MEMORY_ATTRIBUTES GetMemoryAttributes;
    MERVO_SMM_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
    MERVO_SMM_SET_MEMORY_ATTRIBUTES ClearMemoryAttributes;
};
