// The SMM sleep-state dispatch protocol (PI specification): SMM handlers for the entry into, or the exit
// from, a sleep state; and the protocol the SMM core installs when an S3 resume has ended.
#pragma once

#include "Pi/PiSmmCis.h"

inline constexpr EFI_GUID gEfiSmmSxDispatch2ProtocolGuid = {
    0x456D2859, 0xA84B, 0x4E47, {0xA2, 0xEE, 0x32, 0x76, 0xD8, 0x86, 0x99, 0x7D}};
inline constexpr EFI_GUID gEndOfS3ResumeGuid = {
    0x96F5296D, 0x05F7, 0x4F3C, {0x84, 0x67, 0xE4, 0x56, 0x89, 0x0E, 0x0C, 0xB5}};

enum EFI_SLEEP_TYPE : UINT32 { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType };
enum EFI_SLEEP_PHASE : UINT32 { SxEntry, SxExit, EfiMaximumPhase };

struct EFI_SMM_SX_REGISTER_CONTEXT {
    EFI_SLEEP_TYPE Type;
    EFI_SLEEP_PHASE Phase;
};

struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
    EFI_STATUS(EFIAPI* Register)
    (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL* This, IN EFI_SMM_HANDLER_ENTRY_POINT2 DispatchFunction,
     IN CONST EFI_SMM_SX_REGISTER_CONTEXT* RegisterContext, OUT EFI_HANDLE* DispatchHandle);
    EFI_STATUS(EFIAPI* UnRegister)
    (IN CONST EFI_SMM_SX_DISPATCH2_PROTOCOL* This, IN EFI_HANDLE DispatchHandle);
};
