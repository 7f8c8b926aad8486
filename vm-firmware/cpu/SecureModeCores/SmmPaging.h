// SMM page tables and memory protection: what the rest of SecureModeCores calls of them.
#pragma once

#include "Library/CpuPageTableLib.h"
#include "Protocol/DebugSupport.h"
#include "Protocol/SmmMemoryAttribute.h"
#include "SecureModeCores.h"

extern PAGING_MODE mPagingMode;
extern UINT8 mPhysicalAddressBits;
extern BOOLEAN m5LevelPagingNeeded;
extern BOOLEAN m1GPageTableSupport;
extern BOOLEAN mSmmReadyToLock;
extern BOOLEAN mIsReadOnlyPageTable;
extern MERVO_SMM_MEMORY_ATTRIBUTE_PROTOCOL mSmmMemoryAttribute;

// Works out the paging parameters, builds the SMM page tables and returns their root (below 4 GiB).
UINTN InitializeSmmPageTables();
UINTN BuildSmmPageTable(PAGING_MODE PagingMode, UINT8 PhysicalAddressBits);
RETURN_STATUS ConvertMemoryPageAttributes(UINTN PageTableBase, PAGING_MODE PagingMode,
                                          PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes,
                                          BOOLEAN IsSet, BOOLEAN* IsModified);
EFI_STATUS SmmSetMemoryAttributes(PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
EFI_STATUS SmmClearMemoryAttributes(PHYSICAL_ADDRESS BaseAddress, UINT64 Length, UINT64 Attributes);
VOID EFIAPI PageFaultInSmm(IN EFI_EXCEPTION_TYPE InterruptType, IN EFI_SYSTEM_CONTEXT SystemContext);
EFI_STATUS EFIAPI GetUefiMemoryMap(IN CONST EFI_GUID* Protocol, IN VOID* Interface, IN EFI_HANDLE Handle);
VOID PerformRemainingTasks();
VOID ConfigSmmCodeAccessCheck();
