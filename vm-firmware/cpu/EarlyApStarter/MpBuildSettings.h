// The build settings of the multiprocessor start-up, fixed in the build (the module reads no setting at run
// time): the AP wait loop, the MWAIT target C-state, the per-processor GHCB pages and the hypervisor
// features an SEV-SNP guest needs.
#pragma once

#include "Uefi/UefiBaseType.h"

struct MP_BUILD_SETTINGS {
    UINT8 ApLoopMode;     // 1 HLT, 2 MWAIT, 3 run (PAUSE) loop
    UINT8 ApTargetCState; // the MWAIT hint is this value x 16
    UINT64 GhcbBase;      // two 4 KiB pages per processor: processor n's GHCB at GhcbBase + n x 0x2000
    UINT64 GhcbHypervisorFeatures; // under SEV-SNP bits 0 (SEV-SNP) and 1 (AP creation) must be set
};

// The GHCB pages of this build: below the boot volume, clear of the fixed records (64 processors).
inline constexpr UINT64 MP_BUILD_GHCB_BASE = 0xE00000;

// The settings of this build; a build that differs (a test) sets its own before the initialisation.
CONST MP_BUILD_SETTINGS* EFIAPI MpBuildSettings();
VOID EFIAPI MpBuildSettingsSet(IN CONST MP_BUILD_SETTINGS* Settings);
