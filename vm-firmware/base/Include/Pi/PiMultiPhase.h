// Types that several PI phases share: SMRAM descriptors and the processor information of MP services.
#pragma once

#include "Uefi/UefiBaseType.h"

// SMRAM region states.
inline constexpr UINT64 EFI_SMRAM_OPEN = 0x00000001;
// Each state is a separate bit, so RegionState can hold several at once: closed and locked is 0x6,
// and 0x16 once allocated too. Test single bits, not the whole value.
inline constexpr UINT64 EFI_SMRAM_CLOSED = 0x00000002;
inline constexpr UINT64 EFI_SMRAM_LOCKED = 0x00000004;
inline constexpr UINT64 EFI_CACHEABLE = 0x00000008;
inline constexpr UINT64 EFI_ALLOCATED = 0x00000010;
inline constexpr UINT64 EFI_NEEDS_TESTING = 0x00000020;
inline constexpr UINT64 EFI_NEEDS_ECC_INITIALIZATION = 0x00000040;

struct EFI_SMRAM_DESCRIPTOR {
    EFI_PHYSICAL_ADDRESS PhysicalStart;
    // The same region as code on the processor addresses it; it may differ from PhysicalStart, so
    // the two are not interchangeable.
    EFI_PHYSICAL_ADDRESS CpuStart;
    UINT64 PhysicalSize;
    UINT64 RegionState;
};
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32 && offsetof(EFI_SMRAM_DESCRIPTOR, RegionState) == 24);

struct EFI_CPU_PHYSICAL_LOCATION {
    UINT32 Package;
    UINT32 Core;
    UINT32 Thread;
};

struct EFI_CPU_PHYSICAL_LOCATION2 {
    UINT32 Package;
    UINT32 Module;
    UINT32 Tile;
    UINT32 Die;
    UINT32 Core;
    UINT32 Thread;
};

struct EFI_PROCESSOR_INFORMATION {
    UINT64 ProcessorId;
    // A combination of the PROCESSOR_ bits below: 0x7 is an enabled, healthy BSP, 0x6 an enabled,
    // healthy AP.
    UINT32 StatusFlag;
    EFI_CPU_PHYSICAL_LOCATION Location;
    // Filled only when the caller asks with CPU_V2_EXTENDED_TOPOLOGY; Location is the three-level
    // form.
    EFI_CPU_PHYSICAL_LOCATION2 ExtendedInformation; // EXTENDED_PROCESSOR_INFORMATION
};
static_assert(sizeof(EFI_PROCESSOR_INFORMATION) == 48);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, Location) == 12);
static_assert(offsetof(EFI_PROCESSOR_INFORMATION, ExtendedInformation) == 24);

inline constexpr UINT32 PROCESSOR_AS_BSP_BIT = 0x00000001;
inline constexpr UINT32 PROCESSOR_ENABLED_BIT = 0x00000002;
inline constexpr UINT32 PROCESSOR_HEALTH_STATUS_BIT = 0x00000004;
// GetProcessorInfo's flag for the extended topology.
inline constexpr UINTN CPU_V2_EXTENDED_TOPOLOGY = 1ull << 24;
