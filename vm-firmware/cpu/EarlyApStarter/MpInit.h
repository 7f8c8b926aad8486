// The initialisation of the multiprocessor start-up library and the hand-off HOBs it publishes for later
// phases.
#pragma once

#include "MpLib.h"

#pragma pack(push, 1)
// One processor of an MpHandOff HOB.
struct PROCESSOR_HAND_OFF {
    UINT32 ApicId;
    UINT32 Health;
    UINT64 StartupSignalAddress;
    UINT64 StartupProcedureAddress;
};
struct MP_HAND_OFF {
    UINT32 ProcessorIndex; // number of the first processor in this HOB
    UINT32 CpuCount;       // records in this HOB
};
struct MP_HAND_OFF_CONFIG {
    UINT32 WaitLoopExecutionMode;
    UINT32 StartupSignalValue;
};
#pragma pack(pop)
static_assert(sizeof(PROCESSOR_HAND_OFF) == 24 && sizeof(MP_HAND_OFF) == 8 &&
              sizeof(MP_HAND_OFF_CONFIG) == 8);

inline constexpr EFI_GUID gMpHandOffGuid = {
    0x11E2BD88, 0xED38, 0x4ABD, {0xA3, 0x99, 0x21, 0xF2, 0x5F, 0xD0, 0x7A, 0x60}};
inline constexpr EFI_GUID gMpHandOffConfigGuid = {
    0xDABBD793, 0x7B46, 0x4144, {0x8A, 0xD4, 0x10, 0x1C, 0x7C, 0x08, 0xEB, 0xFA}};

// The microcode patch HOB: read at start as the patch cache (region address and size), written at the end
// with each processor's patch offset.
inline constexpr EFI_GUID gMicrocodePatchHobGuid = {
    0xD178F11D, 0x8716, 0x418E, {0xA1, 0x31, 0x96, 0x7D, 0x2A, 0xC4, 0x28, 0x43}};

// The MTRRs of the calling processor into Mtrrs, and Mtrrs into them (with caches disabled meanwhile).
VOID EFIAPI MtrrGetAll(OUT MTRR_SETTINGS* Mtrrs);
VOID EFIAPI MtrrSetAll(IN CONST MTRR_SETTINGS* Mtrrs);
// The microcode region from the patch-cache HOB (address and size stay 0 without one).
VOID EFIAPI GetMicrocodePatchInfoFromHob(IN OUT CPU_MP_DATA* CpuMpData);
// Loads, on the calling processor (number ProcessorNumber), the region's best update for it.
VOID EFIAPI LoadMicrocodeForProcessor(IN CPU_MP_DATA* CpuMpData, IN UINTN ProcessorNumber);
// Microcode on the boot processor, its MTRRs read, and both taken over by every AP.
VOID EFIAPI SyncMicrocodeAndMtrrs(IN CPU_MP_DATA* CpuMpData);

// Counts and prepares the processors of a guest with at most MaxLogicalProcessorNumber of them; *Result
// receives the record. EFI_OUT_OF_RESOURCES when MpBuffer cannot be allocated.
EFI_STATUS EFIAPI MpInitLibInitialize(IN UINT32 MaxLogicalProcessorNumber, OUT CPU_MP_DATA** Result OPTIONAL);
// The MpHandOff HOBs (2,729 records each at most), the MpHandOffConfig HOB and the CPU MP data HOB.
VOID EFIAPI PublishCpuMpDataHobs(IN CPU_MP_DATA* CpuMpData);
