// Access to the hypervisor's fw_cfg device: item selection, byte-wise and DMA reads, and file lookup.
#pragma once

#include "Uefi/UefiSpec.h"

#include <cstddef>

inline constexpr UINT16 FW_CFG_IO_SELECTOR = 0x510;
inline constexpr UINT16 FW_CFG_IO_DATA = 0x511;
inline constexpr UINT16 FW_CFG_IO_DMA_ADDRESS_HIGH = 0x514;
inline constexpr UINT16 FW_CFG_IO_DMA_ADDRESS_LOW = 0x518;
inline constexpr UINT16 FW_CFG_ITEM_SIGNATURE = 0x0000;
inline constexpr UINT16 FW_CFG_ITEM_INTERFACE_VERSION = 0x0001;
inline constexpr UINT16 FW_CFG_ITEM_FILE_DIR = 0x0019;
inline constexpr UINT32 FW_CFG_SIGNATURE_QEMU = 0x554D4551;
inline constexpr UINT32 FW_CFG_F_DMA = 0x2;
inline constexpr UINT32 FW_CFG_DMA_CTL_ERROR = 0x01;
inline constexpr UINT32 FW_CFG_DMA_CTL_READ = 0x02;
inline constexpr UINTN FW_CFG_FILE_NAME_SIZE = 56;

// The DMA access record; every field big-endian.
struct FW_CFG_DMA_ACCESS {
    UINT32 Control;
    UINT32 Length;
    UINT64 Address;
};
static_assert(sizeof(FW_CFG_DMA_ACCESS) == 16);
static_assert(offsetof(FW_CFG_DMA_ACCESS, Length) == 4);
static_assert(offsetof(FW_CFG_DMA_ACCESS, Address) == 8);

// The module's name, used in the fatal IOMMU messages; defined once by every module that carries fw_cfg.
extern "C" const CHAR8* const gEfiCallerBaseName;

RETURN_STATUS EFIAPI QemuFwCfgInitialize();
// QemuFwCfgInitialize in the form of a library constructor, for the module entry frame.
RETURN_STATUS EFIAPI QemuFwCfgLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN EFIAPI FwCfgPresent();
VOID EFIAPI FwCfgSelectItem(IN UINT16 Key);
VOID EFIAPI FwCfgReadBytes(IN UINTN Size, OUT VOID* Buffer);
UINT32 EFIAPI FwCfgRead32();
VOID EFIAPI FwCfgTransfer(IN UINTN Size, IN OUT VOID* Buffer);
RETURN_STATUS EFIAPI FwCfgFileFind(IN CONST CHAR8* Name, OUT UINT16* Item, OUT UINTN* Size);
