// The variable flash information HOB that the platform writes before the PEI modules run: where the
// variable store, the fault-tolerant-write spare area and its work space lie in flash.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr EFI_GUID gNvFlashInfoHobGuid = {
    0x5D11C653, 0x8154, 0x4AC3, {0xA8, 0xC2, 0xFB, 0xA2, 0x89, 0x20, 0xFC, 0x90}};

struct NvFlashInfo {
    UINT64 Version; // not read by these modules
    UINT64 NvVariableBaseAddress;
    UINT64 NvVariableLength;
    UINT64 FtwSpareBaseAddress;
    UINT64 FtwSpareLength;
    UINT64 FtwWorkingBaseAddress;
    UINT64 FtwWorkingLength;
};
static_assert(sizeof(NvFlashInfo) == 56);
static_assert(offsetof(NvFlashInfo, NvVariableBaseAddress) == 8);
static_assert(offsetof(NvFlashInfo, FtwSpareBaseAddress) == 24);
static_assert(offsetof(NvFlashInfo, FtwWorkingBaseAddress) == 40);

// Where the regions lie when no HOB names them.
inline constexpr UINT64 NV_STORAGE_DEFAULT_BASE = 0xFFC00000;
inline constexpr UINT64 NV_STORAGE_DEFAULT_LENGTH = 0x40000;
inline constexpr UINT64 FTW_WORKING_DEFAULT_BASE = 0xFFC41000;
inline constexpr UINT64 FTW_WORKING_DEFAULT_LENGTH = 0x1000;
inline constexpr UINT64 FTW_SPARE_DEFAULT_BASE = 0xFFC42000;
inline constexpr UINT64 FTW_SPARE_DEFAULT_LENGTH = 0x42000;
