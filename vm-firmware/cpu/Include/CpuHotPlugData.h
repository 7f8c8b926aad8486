// The processor hot-plug data that the SMM processor driver keeps and publishes through build settings
// (53: CPU_HOT_PLUG_DATA, 58: CPU_HOT_EJECT_DATA), and that the hot-plug handler reads and fills: one
// definition of both records for the two drivers.
#pragma once

#include "Uefi/UefiBaseType.h"

// The processor slots: APIC ID (all ones: no processor) and SMBASE of each.
struct CPU_HOT_PLUG_DATA {
    UINT32 Revision;
    UINT32 ArrayLength; // EntryCount
    UINT64* ApicId;
    UINT64* SmBase;
    UINT32 Reserved;
    UINT32 SmrrBase; // SmramRangeBase
    UINT32 SmrrSize; // SmramRangeSize
};
static_assert(offsetof(CPU_HOT_PLUG_DATA, ArrayLength) == 4 && offsetof(CPU_HOT_PLUG_DATA, ApicId) == 8);
static_assert(offsetof(CPU_HOT_PLUG_DATA, SmBase) == 16 && offsetof(CPU_HOT_PLUG_DATA, Reserved) == 24);
static_assert(offsetof(CPU_HOT_PLUG_DATA, SmrrBase) == 28 && offsetof(CPU_HOT_PLUG_DATA, SmrrSize) == 32);

using CPU_HOT_EJECT_HANDLER = VOID(EFIAPI*)(IN UINTN ProcessorNum);
struct CPU_HOT_EJECT_DATA {
    volatile UINT64* QemuSelectorMap;       // SelectorMap
    volatile CPU_HOT_EJECT_HANDLER Handler; // EjectHandler
    UINT32 ArrayLength;                     // EntryCount
};
static_assert(offsetof(CPU_HOT_EJECT_DATA, Handler) == 8 && offsetof(CPU_HOT_EJECT_DATA, ArrayLength) == 16);
