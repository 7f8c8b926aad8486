// Signature lists (UEFI specification): a header naming the signature type, the list's size, the size of
// its optional header and of each signature, then the signatures, each an owner GUID and its data.
#pragma once

#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gEfiCertX509Guid = {
    0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};

#pragma pack(push, 1)
struct EFI_SIGNATURE_LIST {
    EFI_GUID SignatureType;
    UINT32 SignatureListSize;
    UINT32 SignatureHeaderSize;
    UINT32 SignatureSize;
};

struct EFI_SIGNATURE_DATA {
    EFI_GUID SignatureOwner;
    UINT8 SignatureData[1];
};
#pragma pack(pop)
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);
