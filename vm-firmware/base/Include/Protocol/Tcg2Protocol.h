// TCG2 protocol (TCG EFI Protocol Specification): the TPM 2.0 as boot services see it. Its capability
// structure, command submission and PCR bank services; the event log services keep their slots untyped
// until a caller needs them.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiTcg2ProtocolGuid = {
    0x607F766C, 0x7455, 0x42BE, {0x93, 0x0B, 0xE4, 0xD7, 0x6D, 0xB2, 0x72, 0x0F}};

// Hash algorithm bitmap bits, shared by the capability structure and the PCR bank services.
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA1 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA256 = 0x00000002;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA384 = 0x00000004;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SHA512 = 0x00000008;
inline constexpr UINT32 EFI_TCG2_BOOT_HASH_ALG_SM3_256 = 0x00000010;
// Event log formats.
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 0x00000001;
inline constexpr UINT32 EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 0x00000002;

struct EFI_TCG2_VERSION {
    UINT8 Major;
    UINT8 Minor;
};

// Size is set by the caller to the size it knows (36) before GetCapability.
struct EFI_TCG2_BOOT_SERVICE_CAPABILITY {
    UINT8 Size;
    EFI_TCG2_VERSION StructureVersion;
    EFI_TCG2_VERSION ProtocolVersion;
    UINT32 HashAlgorithmBitmap;
    UINT32 SupportedEventLogs;
    BOOLEAN TPMPresentFlag;
    UINT16 MaxCommandSize;
    UINT16 MaxResponseSize;
    UINT32 ManufacturerID;
    UINT32 NumberOfPCRBanks;
    UINT32 ActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_BOOT_SERVICE_CAPABILITY) == 36);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, HashAlgorithmBitmap) == 8);
static_assert(offsetof(EFI_TCG2_BOOT_SERVICE_CAPABILITY, ActivePcrBanks) == 32);

struct EFI_TCG2_PROTOCOL;

using EFI_TCG2_GET_CAPABILITY = EFI_STATUS(EFIAPI*)(
    IN EFI_TCG2_PROTOCOL* This, IN OUT EFI_TCG2_BOOT_SERVICE_CAPABILITY* ProtocolCapability);
using EFI_TCG2_SUBMIT_COMMAND = EFI_STATUS(EFIAPI*)(IN EFI_TCG2_PROTOCOL* This,
                                                    IN UINT32 InputParameterBlockSize,
                                                    IN UINT8* InputParameterBlock,
                                                    IN UINT32 OutputParameterBlockSize,
                                                    IN UINT8* OutputParameterBlock);
using EFI_TCG2_GET_ACTIVE_PCR_BANKS = EFI_STATUS(EFIAPI*)(IN EFI_TCG2_PROTOCOL* This,
                                                          OUT UINT32* ActivePcrBanks);
using EFI_TCG2_SET_ACTIVE_PCR_BANKS = EFI_STATUS(EFIAPI*)(IN EFI_TCG2_PROTOCOL* This,
                                                          IN UINT32 ActivePcrBanks);
using EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS = EFI_STATUS(EFIAPI*)(IN EFI_TCG2_PROTOCOL* This,
                                                                        OUT UINT32* OperationPresent,
                                                                        OUT UINT32* Response);

struct EFI_TCG2_PROTOCOL {
    EFI_TCG2_GET_CAPABILITY GetCapability;
    VOID* GetEventLog;
    VOID* HashLogExtendEvent;
    EFI_TCG2_SUBMIT_COMMAND SubmitCommand;
    EFI_TCG2_GET_ACTIVE_PCR_BANKS GetActivePcrBanks;
    EFI_TCG2_SET_ACTIVE_PCR_BANKS SetActivePcrBanks;
    EFI_TCG2_GET_RESULT_OF_SET_ACTIVE_PCR_BANKS GetResultOfSetActivePcrBanks;
};
