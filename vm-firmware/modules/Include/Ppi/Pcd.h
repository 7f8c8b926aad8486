// The PEI build-setting PPIs: the full PCD PPI (by token number and by token-space GUID), the PI PCD PPI, and
// the two information PPIs. Their setting callback and information record.
#pragma once

#include "Pi/PiPeiCis.h"
#include "Protocol/Pcd.h"

// The full PCD PPI has the slots of the DXE PCD protocol, in the same order; so has its setting callback.
using PCD_SET_CALLBACK = PCD_PROTOCOL_CALLBACK;
using FullPcdPpi = PCD_PROTOCOL;

struct EFI_PEI_PCD_PPI {
    VOID(EFIAPI* SetSku)(IN UINTN SkuId);
    UINT8(EFIAPI* Get8)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT16(EFIAPI* Get16)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT32(EFIAPI* Get32)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINT64(EFIAPI* Get64)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    VOID*(EFIAPI* GetPtr)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    BOOLEAN(EFIAPI* GetBool)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    UINTN(EFIAPI* GetSize)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber);
    EFI_STATUS(EFIAPI* Set8)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT8 Value);
    EFI_STATUS(EFIAPI* Set16)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT16 Value);
    EFI_STATUS(EFIAPI* Set32)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT32 Value);
    EFI_STATUS(EFIAPI* Set64)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN UINT64 Value);
    EFI_STATUS(EFIAPI* SetPtr)
    (IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN OUT UINTN* SizeOfBuffer, IN VOID* Buffer);
    EFI_STATUS(EFIAPI* SetBool)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, IN BOOLEAN Value);
    EFI_STATUS(EFIAPI* CallbackOnSet)
    (IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_SET_CALLBACK CallBackFunction);
    EFI_STATUS(EFIAPI* CancelCallback)
    (IN CONST EFI_GUID* Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_SET_CALLBACK CallBackFunction);
    EFI_STATUS(EFIAPI* GetNextToken)(IN CONST EFI_GUID* Guid OPTIONAL, IN OUT UINTN* TokenNumber);
    EFI_STATUS(EFIAPI* GetNextTokenSpace)(IN OUT CONST EFI_GUID** Guid);
};
static_assert(sizeof(EFI_PEI_PCD_PPI) == 18 * 8);

// PCD type codes (PI specification).
enum EFI_PCD_TYPE : UINT32 {
    EFI_PCD_TYPE_8,
    EFI_PCD_TYPE_16,
    EFI_PCD_TYPE_32,
    EFI_PCD_TYPE_64,
    EFI_PCD_TYPE_BOOL,
    EFI_PCD_TYPE_PTR
};

struct EFI_PCD_INFO {
    EFI_PCD_TYPE PcdType;
    UINTN PcdSize;
    CHAR8* PcdName;
};
static_assert(sizeof(EFI_PCD_INFO) == 24 && offsetof(EFI_PCD_INFO, PcdSize) == 8);

struct PcdInfoPpi {
    EFI_STATUS(EFIAPI* GetInfo)(IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo);
    EFI_STATUS(EFIAPI* GetInfoEx)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo);
    UINTN(EFIAPI* GetSku)();
};
struct EFI_GET_PCD_INFO_PPI {
    EFI_STATUS(EFIAPI* GetInfo)(IN CONST EFI_GUID* Guid, IN UINTN TokenNumber, OUT EFI_PCD_INFO* PcdInfo);
    UINTN(EFIAPI* GetSku)();
};

inline constexpr EFI_GUID gFullPcdPpiGuid = {
    0x06E81C58, 0x4AD7, 0x44BC, {0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80}};
inline constexpr EFI_GUID gEfiPeiPcdPpiGuid = {
    0x01F34D25, 0x4DE2, 0x23AD, {0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1}};
inline constexpr EFI_GUID gPcdInfoPpiGuid = {
    0x4D8B155B, 0xC059, 0x4C8F, {0x89, 0x26, 0x06, 0xFD, 0x43, 0x31, 0xDB, 0x8A}};
inline constexpr EFI_GUID gEfiGetPcdInfoPpiGuid = {
    0xA60C6B59, 0xE459, 0x425D, {0x9C, 0x69, 0x0B, 0xCC, 0x9C, 0xB2, 0x7D, 0x81}};
