// The work of EarlyApStarter once permanent memory exists: the exception gates, the multiprocessor
// initialisation, the self-test record, the MP services, the MP information 2 HOBs and the unmapping of the
// volumes' pre-migration copies.
#pragma once

#include "Pi/PiPeiCis.h"

inline constexpr UINTN MP_INFORMATION2_ENTRY_SIZE = 56;
inline constexpr UINTN MP_INFORMATION2_ENTRIES_PER_HOB = 1169;

// The migrated FV information HOB: where a volume lay before the PEI core copied it to permanent memory.
inline constexpr EFI_GUID gMigratedFvInfoGuid = {
    0xC1AB12F7, 0x74AA, 0x408D, {0xA2, 0xF4, 0xC6, 0xCE, 0xFD, 0x17, 0x98, 0x71}};
struct MIGRATED_FV_INFO {
    UINT32 FvOrgBase; // the pre-migration copy
    UINT32 FvNewBase;
    UINT32 FvDataBase;
    UINT32 FvLength;
};

// The maximum processor count of the build; the notification hands it to the multiprocessor start-up.
inline constexpr UINT32 EARLY_AP_STARTER_MAX_PROCESSORS = 64;

// The MP services PPI list of the build (the SEV build's, or the plain builds' single-processor one).
EFI_PEI_PPI_DESCRIPTOR* EFIAPI MpServicesPpiList();

EFI_STATUS EFIAPI MemoryDiscoveredPpiNotifyCallback(IN EFI_PEI_SERVICES** PeiServices,
                                                    IN EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor,
                                                    IN VOID* Ppi);

// The exception set-up of the notification: the gates of the first min(32, IDT size) vectors, as the vector
// hand-off information asks. EFI_INVALID_PARAMETER for a hand-off attribute of 3 or more.
EFI_STATUS EFIAPI ExceptionHandlersSetUp();

// The MP information 2 HOBs of the processors the MP services report (1,169 entries a HOB at most, ended
// by an empty HOB whose index is the processor count). CoreTypes: one byte per processor, or NULL (0).
VOID EFIAPI MpInformation2HobsBuild(IN UINTN ProcessorCount, IN CONST UINT8* CoreTypes OPTIONAL);
