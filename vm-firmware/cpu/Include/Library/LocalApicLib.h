// The local APIC as the SMM processor driver uses it: the mode (xAPIC or x2APIC), the APIC ID of the
// calling processor, IPIs, and the processor topology that an APIC ID encodes.
#pragma once

#include "Pi/PiMultiPhase.h"

inline constexpr UINTN LOCAL_APIC_MODE_XAPIC = 1;
inline constexpr UINTN LOCAL_APIC_MODE_X2APIC = 2;

inline constexpr UINT32 MSR_IA32_APIC_BASE = 0x1B;
inline constexpr UINT32 MSR_X2APIC_ID = 0x802;
inline constexpr UINT32 MSR_X2APIC_ICR = 0x830;
inline constexpr UINT32 XAPIC_ID_OFFSET = 0x20;
inline constexpr UINT32 XAPIC_ICR_LOW_OFFSET = 0x300;
inline constexpr UINT32 XAPIC_ICR_HIGH_OFFSET = 0x310;
inline constexpr UINT32 XAPIC_ICR_DELIVERY_STATUS = 1u << 12;

// ICR low values: an SMI to one processor (level assert, physical destination), to all but the sender.
inline constexpr UINT32 ICR_LOW_SMI = 0x4200;
inline constexpr UINT32 ICR_LOW_SMI_ALL_EXCLUDING_SELF = 0xC4200;

UINTN EFIAPI GetLocalApicMode();
UINTN EFIAPI GetLocalApicBaseAddress();
UINT32 EFIAPI ReadApicId();
VOID EFIAPI LocalApicIpiSend(IN UINT32 ApicId, IN UINT32 IcrLow);

// Package, core and thread of an APIC ID.
VOID EFIAPI GetProcessorLocationByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                         OUT UINT32* Core OPTIONAL, OUT UINT32* Thread OPTIONAL);
// Package, die, tile, module, core and thread of an APIC ID.
VOID EFIAPI GetProcessorLocation2ByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                          OUT UINT32* Die OPTIONAL, OUT UINT32* Tile OPTIONAL,
                                          OUT UINT32* Module OPTIONAL, OUT UINT32* Core OPTIONAL,
                                          OUT UINT32* Thread OPTIONAL);
