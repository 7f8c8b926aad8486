// The MP information 2 HOBs: the processors that PEI found, in chunks (a HOB with no processors ends the
// chain). Each entry starts with an EFI_PROCESSOR_INFORMATION; EntrySize gives the distance between entries.
#pragma once

#include "Pi/PiMultiPhase.h"

inline constexpr EFI_GUID gMpInformation2HobGuid = {
    0x417A7F64, 0xF4E9, 0x4B32, {0x84, 0x6A, 0x5C, 0xC4, 0xD8, 0x62, 0x18, 0x79}};

struct MP_INFORMATION2_HOB_DATA {
    UINT16 NumberOfProcessors;
    UINT16 EntrySize;
    UINT8 Version;
    UINT8 Reserved[3];
    UINT64 ProcessorIndex;
    // EntrySize-byte entries follow.
};
static_assert(sizeof(MP_INFORMATION2_HOB_DATA) == 16 &&
              offsetof(MP_INFORMATION2_HOB_DATA, ProcessorIndex) == 8);
