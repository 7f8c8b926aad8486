// The local APIC of the calling processor as the SMM processor driver and the multiprocessor start-up use
// it: the mode (xAPIC or x2APIC), the APIC ID, registers, IPIs, virtual-wire mode, the timer, and the
// processor topology that an APIC ID encodes.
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

// ICR low values of the start-up: INIT and start-up IPIs (the vector is the start page), and the
// destination shorthand all excluding self.
inline constexpr UINT32 ICR_LOW_INIT = 0x4500;
inline constexpr UINT32 ICR_LOW_STARTUP = 0x4600;
inline constexpr UINT32 ICR_ALL_EXCLUDING_SELF = 0xC0000;

inline constexpr UINTN XAPIC_SPURIOUS_VECTOR_OFFSET = 0xF0;
inline constexpr UINTN XAPIC_LVT_TIMER_OFFSET = 0x320;
inline constexpr UINTN XAPIC_LVT_LINT0_OFFSET = 0x350;
inline constexpr UINTN XAPIC_LVT_LINT1_OFFSET = 0x360;
inline constexpr UINTN XAPIC_TIMER_INIT_COUNT_OFFSET = 0x380;
inline constexpr UINTN XAPIC_TIMER_DIVIDE_CONFIGURATION_OFFSET = 0x3E0;

UINTN EFIAPI GetLocalApicMode();
// xAPIC to x2APIC sets the x2APIC bit of the APIC base MSR; x2APIC to xAPIC disables the APIC and
// enables it again in xAPIC mode. Nothing without the APIC base MSR.
VOID EFIAPI SetApicMode(IN UINTN ApicMode);
// One APIC register by its xAPIC offset: MMIO in xAPIC mode, MSR 0x800 + Offset / 16 in x2APIC mode.
UINT32 EFIAPI ReadLocalApicReg(IN UINTN MmioOffset);
VOID EFIAPI WriteLocalApicReg(IN UINTN MmioOffset, IN UINT32 Value);
// The APIC ID the processor was given at reset (CPUID), whatever its APIC ID register holds now.
UINT32 EFIAPI GetInitialApicId();
UINTN EFIAPI GetLocalApicBaseAddress();
UINT32 EFIAPI ReadApicId();
VOID EFIAPI LocalApicIpiSend(IN UINT32 ApicId, IN UINT32 IcrLow);
// INIT, 10 ms, a start-up IPI at StartupRoutine (below 1 MiB, 4 KiB aligned) and, unless the processor
// is AMD, a second one 200 µs later: to one APIC ID, or to all processors but the caller.
VOID EFIAPI SendInitSipiSipi(IN UINT32 ApicId, IN UINT32 StartupRoutine);
VOID EFIAPI SendInitSipiSipiAllExcludingSelf(IN UINT32 StartupRoutine);

// Virtual-wire mode: the APIC enabled with spurious vector 0x0F, LINT0 ExtINT and LINT1 NMI, unmasked.
VOID EFIAPI ProgramVirtualWireMode();
// Masks LINT0 and LINT1.
VOID EFIAPI DisableLvtInterrupts();

// The timer: divide value (1 to 128, a power of two), periodic or one-shot, vector, initial count.
UINT32 EFIAPI GetApicTimerInitCount();
VOID EFIAPI GetApicTimerState(OUT UINTN* DivideValue OPTIONAL, OUT BOOLEAN* PeriodicMode OPTIONAL,
                              OUT UINT8* Vector OPTIONAL);
BOOLEAN EFIAPI GetApicTimerInterruptState();
// Programs divide value, mode, vector and initial count, and leaves the timer masked.
VOID EFIAPI InitializeApicTimer(IN UINTN DivideValue, IN UINT32 InitCount, IN BOOLEAN PeriodicMode,
                                IN UINT8 Vector);
VOID EFIAPI DisableApicTimerInterrupt();
VOID EFIAPI EnableApicTimerInterrupt();

// Package, core and thread of an APIC ID.
VOID EFIAPI GetProcessorLocationByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                         OUT UINT32* Core OPTIONAL, OUT UINT32* Thread OPTIONAL);
// Package, die, tile, module, core and thread of an APIC ID.
VOID EFIAPI GetProcessorLocation2ByApicId(IN UINT32 InitialApicId, OUT UINT32* Package OPTIONAL,
                                          OUT UINT32* Die OPTIONAL, OUT UINT32* Tile OPTIONAL,
                                          OUT UINT32* Module OPTIONAL, OUT UINT32* Core OPTIONAL,
                                          OUT UINT32* Thread OPTIONAL);
