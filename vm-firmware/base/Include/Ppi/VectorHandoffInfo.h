// Interrupt vectors an earlier phase has taken and how a later one may hook them (PI specification).
#pragma once

#include "Pi/PiPeiCis.h"

inline constexpr UINT32 EFI_VECTOR_HANDOFF_DO_NOT_HOOK = 0x00000000;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_BEFORE = 0x00000001;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_HOOK_AFTER = 0x00000002;
inline constexpr UINT32 EFI_VECTOR_HANDOFF_LAST_ENTRY = 0x80000000;

struct EFI_VECTOR_HANDOFF_INFO {
    UINT32 VectorNumber;
    UINT32 Attribute;
    EFI_GUID Owner;
};
static_assert(sizeof(EFI_VECTOR_HANDOFF_INFO) == 24);

struct EFI_PEI_VECTOR_HANDOFF_INFO_PPI {
    EFI_VECTOR_HANDOFF_INFO* Info; // ended by an entry with EFI_VECTOR_HANDOFF_LAST_ENTRY
};
inline constexpr EFI_GUID gEfiVectorHandoffInfoPpiGuid = {
    0x3CD652B4, 0x6D33, 0x4DCE, {0x89, 0xDB, 0x83, 0xDF, 0x97, 0x66, 0xFC, 0xCA}};
