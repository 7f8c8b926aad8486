// The SMM system table and the types around it (PI specification, SMM core interface): what the SMM core
// gives every SMM driver, and what the SMM processor driver gives the SMM core at each SMI (the entry
// context). The MM system table of later PI revisions has the same layout.
#pragma once

#include "Pi/PiMultiPhase.h"
#include "Uefi/UefiSpec.h"

inline constexpr UINT64 SMM_SMST_SIGNATURE = SIGNATURE_32('S', 'M', 'S', 'T');
inline constexpr UINT32 EFI_SMM_SYSTEM_TABLE2_REVISION = (1u << 16) | 70u;

struct EFI_SMM_SYSTEM_TABLE2;

// A procedure that one processor runs for another.
using EFI_AP_PROCEDURE = VOID(EFIAPI*)(IN OUT VOID* Buffer);
// A procedure that reports a status (MM MP protocol).
using EFI_AP_PROCEDURE2 = EFI_STATUS(EFIAPI*)(IN VOID* ProcedureArgument);
using EFI_SMM_STARTUP_THIS_AP = EFI_STATUS(EFIAPI*)(IN EFI_AP_PROCEDURE Procedure, IN UINTN CpuNumber,
                                                    IN OUT VOID* ProcArguments OPTIONAL);

// What the SMM processor driver tells the SMM core at every SMI.
struct EFI_SMM_ENTRY_CONTEXT {
    EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
    UINTN CurrentlyExecutingCpu;
    UINTN NumberOfCpus;
    UINTN* CpuSaveStateSize;
    VOID** CpuSaveState;
};
static_assert(sizeof(EFI_SMM_ENTRY_CONTEXT) == 40);

using EFI_SMM_ENTRY_POINT = VOID(EFIAPI*)(IN CONST EFI_SMM_ENTRY_CONTEXT* SmmEntryContext);

// Processor I/O inside SMM (memory and port services of the SMST).
enum EFI_SMM_IO_WIDTH : UINT32 { SMM_IO_UINT8, SMM_IO_UINT16, SMM_IO_UINT32, SMM_IO_UINT64 };
using EFI_SMM_CPU_IO2 = EFI_STATUS(EFIAPI*)(IN CONST VOID* This, IN EFI_SMM_IO_WIDTH Width, IN UINT64 Address,
                                            IN UINTN Count, IN OUT VOID* Buffer);
struct EFI_SMM_IO_ACCESS2 {
    EFI_SMM_CPU_IO2 Read;
    EFI_SMM_CPU_IO2 Write;
};
struct EFI_SMM_CPU_IO2_PROTOCOL {
    EFI_SMM_IO_ACCESS2 Mem;
    EFI_SMM_IO_ACCESS2 Io;
};

using EFI_SMM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(IN CONST EFI_GUID* Protocol, IN VOID* Interface,
                                              IN EFI_HANDLE Handle);
using EFI_SMM_HANDLER_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(IN EFI_HANDLE DispatchHandle,
                                                         IN CONST VOID* Context OPTIONAL,
                                                         IN OUT VOID* CommBuffer OPTIONAL,
                                                         IN OUT UINTN* CommBufferSize OPTIONAL);

// Results of SMI handlers, for SmiManage.
#define EFI_WARN_INTERRUPT_SOURCE_PENDING ENCODE_WARNING(4)
#define EFI_WARN_INTERRUPT_SOURCE_QUIESCED ENCODE_WARNING(5)
#define EFI_INTERRUPT_PENDING ENCODE_ERROR(0)

struct EFI_SMM_SYSTEM_TABLE2 {
    EFI_TABLE_HEADER Hdr;
    CHAR16* SmmFirmwareVendor;
    UINT32 SmmFirmwareRevision;
    EFI_STATUS(EFIAPI* SmmInstallConfigurationTable)
    (IN CONST EFI_SMM_SYSTEM_TABLE2* SystemTable, IN CONST EFI_GUID* Guid, IN VOID* Table,
     IN UINTN TableSize);
    EFI_SMM_CPU_IO2_PROTOCOL SmmIo;
    EFI_ALLOCATE_POOL SmmAllocatePool;
    EFI_FREE_POOL SmmFreePool;
    EFI_ALLOCATE_PAGES SmmAllocatePages;
    EFI_FREE_PAGES SmmFreePages;
    EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
    UINTN CurrentlyExecutingCpu;
    UINTN NumberOfCpus;
    UINTN* CpuSaveStateSize;
    VOID** CpuSaveState;
    UINTN NumberOfTableEntries;
    EFI_CONFIGURATION_TABLE* SmmConfigurationTable;
    EFI_INSTALL_PROTOCOL_INTERFACE SmmInstallProtocolInterface;
    EFI_UNINSTALL_PROTOCOL_INTERFACE SmmUninstallProtocolInterface;
    EFI_HANDLE_PROTOCOL SmmHandleProtocol;
    EFI_STATUS(EFIAPI* SmmRegisterProtocolNotify)
    (IN CONST EFI_GUID* Protocol, IN EFI_SMM_NOTIFY_FN Function, OUT VOID** Registration);
    EFI_LOCATE_HANDLE SmmLocateHandle;
    EFI_LOCATE_PROTOCOL SmmLocateProtocol;
    EFI_STATUS(EFIAPI* SmiManage)
    (IN CONST EFI_GUID* HandlerType, IN CONST VOID* Context OPTIONAL, IN OUT VOID* CommBuffer OPTIONAL,
     IN OUT UINTN* CommBufferSize OPTIONAL);
    EFI_STATUS(EFIAPI* SmiHandlerRegister)
    (IN EFI_SMM_HANDLER_ENTRY_POINT2 Handler, IN CONST EFI_GUID* HandlerType OPTIONAL,
     OUT EFI_HANDLE* DispatchHandle);
    EFI_STATUS(EFIAPI* SmiHandlerUnRegister)(IN EFI_HANDLE DispatchHandle);
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmInstallConfigurationTable) == 40);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmAllocatePool) == 80);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmStartupThisAp) == 112);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, CpuSaveState) == 144);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmmConfigurationTable) == 160);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE2, SmiHandlerUnRegister) == 232);

using EFI_MM_SYSTEM_TABLE = EFI_SMM_SYSTEM_TABLE2;
