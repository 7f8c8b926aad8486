// Variable policy protocol: rules that the variable services enforce on named variables (size limits,
// required and forbidden attributes, locks). The boot manager locks each platform-recovery option it writes.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gVariablePolicyProtocolGuid = {
    0x81D1675C, 0x86F6, 0x48DF, {0xBD, 0x95, 0x9A, 0x6E, 0x4F, 0x09, 0x25, 0xC3}};

inline constexpr UINT32 VARIABLE_POLICY_ENTRY_REVISION = 0x00010000;
inline constexpr UINT8 VARIABLE_POLICY_TYPE_LOCK_NOW = 1;

// The entry: this header, then the variable name (UCS-2 with terminator) at OffsetToName.
#pragma pack(push, 1)
struct VARIABLE_POLICY_ENTRY {
    UINT32 Version;
    UINT16 Size; // header and name
    UINT16 OffsetToName;
    EFI_GUID Namespace;
    UINT32 MinSize;
    UINT32 MaxSize;
    UINT32 AttributesMustHave;
    UINT32 AttributesCantHave;
    UINT8 LockPolicyType;
    UINT8 Reserved[3];
};
#pragma pack(pop)
static_assert(sizeof(VARIABLE_POLICY_ENTRY) == 44);
static_assert(offsetof(VARIABLE_POLICY_ENTRY, Namespace) == 8);
static_assert(offsetof(VARIABLE_POLICY_ENTRY, LockPolicyType) == 40);

using VARIABLE_POLICY_DISABLE = EFI_STATUS(EFIAPI*)();
using VARIABLE_POLICY_IS_ENABLED = EFI_STATUS(EFIAPI*)(OUT BOOLEAN* State);
using VARIABLE_POLICY_REGISTER = EFI_STATUS(EFIAPI*)(IN CONST VARIABLE_POLICY_ENTRY* PolicyEntry);
using VARIABLE_POLICY_DUMP = EFI_STATUS(EFIAPI*)(OUT UINT8* Policy OPTIONAL, IN OUT UINT32* Size);
using VARIABLE_POLICY_LOCK = EFI_STATUS(EFIAPI*)();

struct VARIABLE_POLICY_PROTOCOL {
    UINT64 Revision;
    VARIABLE_POLICY_DISABLE DisableVariablePolicy;
    VARIABLE_POLICY_IS_ENABLED IsVariablePolicyEnabled;
    VARIABLE_POLICY_REGISTER RegisterVariablePolicy;
    VARIABLE_POLICY_DUMP DumpVariablePolicy;
    VARIABLE_POLICY_LOCK LockVariablePolicy;
};
static_assert(offsetof(VARIABLE_POLICY_PROTOCOL, RegisterVariablePolicy) == 3 * 8);
