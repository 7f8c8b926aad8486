// SMM communication (PI specification): code outside SMM places a request in a buffer that starts with
// this header and asks for an SMI; the SMM core hands the message after the header, and its length, to
// the SMI handlers registered under the header's GUID.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gEfiSmmCommunicationProtocolGuid = {
    0xC68ED8E2, 0x9DC6, 0x4CBD, {0x9D, 0x94, 0xDB, 0x65, 0xAC, 0xC5, 0xC3, 0x32}};

struct EFI_SMM_COMMUNICATE_HEADER {
    EFI_GUID HeaderGuid;
    UINTN MessageLength; // of Data; the handler's size on return
    UINT8 Data[1];
};
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength) == 16);
static_assert(offsetof(EFI_SMM_COMMUNICATE_HEADER, Data) == 24);
inline constexpr UINTN SMM_COMMUNICATE_HEADER_SIZE = offsetof(EFI_SMM_COMMUNICATE_HEADER, Data);

struct EFI_SMM_COMMUNICATION_PROTOCOL {
    EFI_STATUS(EFIAPI* Communicate)
    (IN CONST EFI_SMM_COMMUNICATION_PROTOCOL* This, IN OUT VOID* CommBuffer, IN OUT UINTN* CommSize OPTIONAL);
};
