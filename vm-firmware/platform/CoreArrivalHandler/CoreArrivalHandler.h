// CoreArrivalHandler: processor hot-plug in SMM. The hypervisor's register block through MM CPU I/O, the
// hot-plug SMI handler, the relocation of new processors into SMRAM and the ejection of removed ones.
#pragma once

#include "CpuHotPlugData.h"
#include "Protocol/MmCpuIo.h"
#include "Protocol/SmmCpuService.h"
#include "Uefi/UefiSpec.h"

// The hypervisor's processor hot-plug register block.
inline constexpr UINT16 ICH9_APM_CNT = 0xB2;
inline constexpr UINT8 ICH9_APM_CNT_CPU_HOTPLUG = 4;
inline constexpr UINT16 QEMU_CPUHP_R_CMD_DATA2 = 0xCD8;
inline constexpr UINT16 QEMU_CPUHP_W_CPU_SEL = 0xCD8;
inline constexpr UINT16 QEMU_CPUHP_R_CPU_STAT = 0xCDC;
inline constexpr UINT16 QEMU_CPUHP_W_CPU_STAT = 0xCDC;
inline constexpr UINT16 QEMU_CPUHP_W_CMD = 0xCDD;
inline constexpr UINT16 QEMU_CPUHP_RW_CMD_DATA = 0xCE0;
inline constexpr UINT8 QEMU_CPUHP_STAT_ENABLED = BIT0;
inline constexpr UINT8 QEMU_CPUHP_STAT_INSERT = BIT1;
inline constexpr UINT8 QEMU_CPUHP_STAT_REMOVE = BIT2;
inline constexpr UINT8 QEMU_CPUHP_STAT_EJECT = BIT3;
inline constexpr UINT8 QEMU_CPUHP_STAT_FW_REMOVE = BIT4;
inline constexpr UINT8 QEMU_CPUHP_CMD_GET_PENDING = 0x0;
inline constexpr UINT8 QEMU_CPUHP_CMD_GET_ARCH_ID = 0x3;

// Build-setting tokens of the reference build.
inline constexpr UINTN PCD_CPU_HOTPLUG_SUPPORT = 0x1B;
inline constexpr UINTN PCD_CPU_HOT_PLUG_DATA_ADDRESS = 53;
inline constexpr UINTN PCD_CPU_HOT_EJECT_DATA_ADDRESS = 58;

using APIC_ID = UINT32;
inline constexpr UINT64 CPU_HOT_PLUG_NO_APIC_ID = MAX_UINT64;

// The relocation context at the default SMBASE.
struct FIRST_SMI_HANDLER_CONTEXT {
    volatile UINT64 ApicIdGate;
    volatile UINT32 NewSmbase;
    volatile UINT8 AboutToLeaveSmm;
};
static_assert(offsetof(FIRST_SMI_HANDLER_CONTEXT, NewSmbase) == 8);
static_assert(offsetof(FIRST_SMI_HANDLER_CONTEXT, AboutToLeaveSmm) == 12);
inline constexpr UINT64 SMM_DEFAULT_SMBASE = 0x30000;
inline constexpr UINT64 SMM_HANDLER_OFFSET = 0x8000;

// The real-mode code (FirstSmiHandler.S).
extern "C" const UINT8 gcFirstSmiHandler[];
extern "C" const UINT16 gcFirstSmiHandlerSize;
extern "C" const UINT8 gcPostSmmPen[];
extern "C" const UINT16 gcPostSmmPenSize;

// The driver's state.
extern EFI_MM_CPU_IO_PROTOCOL* mMmCpuIo;
extern EFI_SMM_CPU_SERVICE_PROTOCOL* mMmCpuService;
extern CPU_HOT_PLUG_DATA* mCpuHotPlugData;
extern CPU_HOT_EJECT_DATA* mCpuHotEjectData;
extern UINT32 mPostSmmPenAddress;
// One per processor slot: set by a removed processor in EjectCpu just before it halts for good.
extern volatile UINT8* mEjectHalting;
// Counted by every SMI's hot-plug handler, and by the boot processor once it has ejected what it could in
// that SMI: the other processors wait for the two to agree.
extern volatile UINT32 mSmiCount;
extern volatile UINT32 mEjectedInSmi;

// A fatal condition: an assertion failure, then a halt. Returns only when an outside agent releases it.
VOID CpuHotplugFatal(IN CONST CHAR8* FileName, IN UINTN LineNumber);

// --- The register block (QemuCpuhp.cpp); a failed access is fatal ---
UINT32 QemuCpuhpReadCommandData2();
UINT8 QemuCpuhpReadCpuStatus();
UINT32 QemuCpuhpReadCommandData();
VOID QemuCpuhpWriteCpuSelector(IN UINT32 Selector);
VOID QemuCpuhpWriteCpuStatus(IN UINT8 CpuStatus);
VOID QemuCpuhpWriteCommand(IN UINT8 Command);
EFI_STATUS QemuCpuhpCollectApicIds(OUT APIC_ID* PluggedApicIds, OUT UINT32* PluggedCount,
                                   OUT APIC_ID* ToUnplugApicIds, OUT UINT32* ToUnplugSelectors,
                                   OUT UINT32* ToUnplugCount, IN UINT32 ApicIdCount);

// --- Relocation (Smbase.cpp) ---
VOID SmbaseInstallFirstSmiHandler();
EFI_STATUS SmbaseAllocatePostSmmPen(OUT UINT32* PenAddress);
VOID SmbaseReinstallPostSmmPen(IN UINT32 PenAddress);
VOID SmbaseReleasePostSmmPen(IN UINT32 PenAddress);
EFI_STATUS SmbaseRelocate(IN APIC_ID ApicId, IN UINTN Smbase, IN UINT32 PenAddress);

// --- Adding and removing (CpuHotplug.cpp, CpuEject.cpp) ---
EFI_STATUS ProcessHotAddedCpus(IN APIC_ID* PluggedApicIds, IN UINT32 PluggedApicIdCount);
EFI_STATUS UnplugCpus(IN APIC_ID* ToUnplugApicIds, IN UINT32* ToUnplugSelectors, IN UINT32 ToUnplugCount);
VOID EFIAPI EjectCpu(IN UINTN ProcessorNum);
