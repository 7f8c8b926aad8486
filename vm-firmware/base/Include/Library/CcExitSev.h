// The SEV-ES and SEV-SNP calls of the confidential-guest support: the GHCB and its MSR protocol, guest
// termination, SVSM calls, PVALIDATE and page-state changes.
#pragma once

#include "Uefi/UefiBaseType.h"

inline constexpr UINT32 MSR_SEV_ES_GHCB = 0xC0010130;
inline constexpr UINT32 MSR_SVSM_CAA = 0xC001F000;
inline constexpr UINT64 GHCB_EVENT_GP = 0x8000030D; // #GP, a valid exception event

// GHCB page fields, at the offsets the GHCB protocol gives them.
inline constexpr UINT32 GHCB_CPL = 0xCB;
inline constexpr UINT32 GHCB_RAX = 0x1F8;
inline constexpr UINT32 GHCB_RCX = 0x308;
inline constexpr UINT32 GHCB_RDX = 0x310;
inline constexpr UINT32 GHCB_RBX = 0x318;
inline constexpr UINT32 GHCB_SW_EXIT_CODE = 0x390;
inline constexpr UINT32 GHCB_SW_EXIT_INFO1 = 0x398;
inline constexpr UINT32 GHCB_SW_EXIT_INFO2 = 0x3A0;
inline constexpr UINT32 GHCB_SW_SCRATCH = 0x3A8;
inline constexpr UINT32 GHCB_XCR0 = 0x3E8;
inline constexpr UINT32 GHCB_VALID_BITMAP = 0x3F0;
inline constexpr UINT32 GHCB_SHARED_BUFFER = 0x800;
inline constexpr UINTN GHCB_SHARED_BUFFER_SIZE = 2032;
inline constexpr UINTN GHCB_CLEARED_BYTES = 2048;

// Per-processor data right after the GHCB page.
inline constexpr UINTN GHCB_DR7_VALID = 0x1000;
inline constexpr UINTN GHCB_DR7_VALUE = 0x1008;
inline constexpr UINTN GHCB_VC_DEPTH = 0x1010;
inline constexpr UINTN GHCB_BACKUP_PAGES = 0x1018;

// SVSM information (SEC and PEI leave it) and the SEV-SNP CPUID table page.
inline constexpr UINT64 SVSM_INFORMATION_PRESENT = 0x80D148;
inline constexpr UINT64 SVSM_INFORMATION_CAA = 0x80D150;
inline constexpr UINT64 SEV_SNP_CPUID_TABLE = 0x80E000;

// Exit codes.
inline constexpr UINT64 SVM_EXIT_DR7_READ = 0x27, SVM_EXIT_DR7_WRITE = 0x37, SVM_EXIT_RDTSC = 0x6E,
                        SVM_EXIT_RDPMC = 0x6F, SVM_EXIT_CPUID = 0x72, SVM_EXIT_INVD = 0x76,
                        SVM_EXIT_IOIO = 0x7B, SVM_EXIT_MSR = 0x7C, SVM_EXIT_VMMCALL = 0x81,
                        SVM_EXIT_RDTSCP = 0x87, SVM_EXIT_WBINVD = 0x89, SVM_EXIT_MONITOR = 0x8A,
                        SVM_EXIT_MWAIT = 0x8B, SVM_EXIT_NPF = 0x400, SVM_EXIT_MMIO_READ = 0x80000001,
                        SVM_EXIT_MMIO_WRITE = 0x80000002, SVM_EXIT_SNP_PAGE_STATE_CHANGE = 0x80000010,
                        SVM_EXIT_UNSUPPORTED = 0x8000FFFF;

// A page-state change: the header, then UINT64 entries.
struct SNP_PAGE_STATE_HEADER {
    UINT16 CurrentEntry;
    UINT16 EndEntry;
    UINT32 Reserved;
};
static_assert(sizeof(SNP_PAGE_STATE_HEADER) == 8);
inline constexpr UINT64 SNP_PAGE_STATE_PRIVATE = 1;
inline constexpr UINT64 SNP_PAGE_STATE_SHARED = 2;
inline constexpr UINTN SNP_PAGE_STATE_MAX_ENTRY = 253;      // what the GHCB shared buffer holds
inline constexpr UINTN SNP_PAGE_STATE_BUFFER_ENTRIES = 506; // what a buffer page holds
// Entry: bits 11:0 current page, 51:12 frame, 55:52 operation, 56 page size (1: 2 MiB).
inline constexpr UINT64 SnpPageStateEntry(UINT64 Frame, UINT64 Operation, BOOLEAN Large) {
    return (Frame << 12) | (Operation << 52) | (Large ? (1ull << 56) : 0);
}

// Writes the exit code and information, executes VMGEXIT and returns 0 or the event to raise.
UINT64 EFIAPI GhcbExitCall(IN OUT UINT8* Ghcb, IN UINT64 ExitCode, IN UINT64 ExitInfo1, IN UINT64 ExitInfo2);
VOID EFIAPI GhcbSetField(IN OUT UINT8* Ghcb, IN UINT32 Offset, IN UINT64 Value);
UINT64 EFIAPI GhcbField(IN CONST UINT8* Ghcb, IN UINT32 Offset);
BOOLEAN EFIAPI GhcbFieldValid(IN CONST UINT8* Ghcb, IN UINT32 Offset);
// Clears the first 2,048 bytes with interrupts disabled.
VOID EFIAPI GhcbClear(IN OUT UINT8* Ghcb);
[[noreturn]] VOID EFIAPI SevGuestTerminate();

struct SVSM_CALL_DATA {
    UINT8* CallingArea;
    UINT64 RaxIn, RcxIn, RdxIn, R8In, R9In;
    UINT64 RaxOut, RcxOut, RdxOut, R8Out, R9Out;
    volatile UINT8* CallPending;
};
UINT64 EFIAPI SvsmCallWithRetry(IN OUT SVSM_CALL_DATA* SvsmCallData);
BOOLEAN EFIAPI SvsmIsPresent();
UINT64 EFIAPI SvsmCallingArea();
BOOLEAN EFIAPI SevSnpIsActive();

// Validates (operation private) or rescinds the validation of (operation shared) every entry of the
// buffer from its current entry to its end entry.
VOID EFIAPI BasePvalidate(IN OUT SNP_PAGE_STATE_HEADER* Buffer);
// Changes the page state of PageCount pages from BaseAddress; Buffer is one page.
VOID EFIAPI InternalSetPageState(IN OUT VOID* Buffer, IN BOOLEAN Private, IN UINTN PageCount,
                                 IN UINT64 BaseAddress);
