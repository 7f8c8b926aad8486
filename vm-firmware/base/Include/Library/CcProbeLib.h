// Which kind of confidential guest the module runs in, and the hypervisor calls of a TDX guest.
//
// Builds with TDX support (VMFW_TDX_SUPPORT=1) carry everything here; the others carry only
// StringIoUnrollNeeded, CcGuestIsSev and CcGuestIsTdx.
#pragma once

#include "Uefi/UefiBaseType.h"

// The confidential-computing work area that earlier boot phases fill; its first byte is the guest type.
inline constexpr UINT64 CC_WORK_AREA_ADDRESS = 0x80B000;
inline constexpr UINT8 CC_GUEST_TYPE_TDX = 2;

inline constexpr UINT32 MSR_SEV_STATUS = 0xC0010131;
inline constexpr UINT64 SEV_STATUS_SEV_ENABLED = BIT0;
inline constexpr UINT64 SEV_STATUS_SEV_ES_ENABLED = BIT1;

// Host call (TDVMCALL) sub-functions: the host's exit-reason numbers.
inline constexpr UINT64 TDVMCALL_HALT = 12;
inline constexpr UINT64 TDVMCALL_IO = 30;
inline constexpr UINT64 TDVMCALL_MMIO = 48;
inline constexpr UINT64 TDVMCALL_READ = 0;
inline constexpr UINT64 TDVMCALL_WRITE = 1;

// TDCALL leaves.
inline constexpr UINT64 TDCALL_TDVMCALL = 0;
inline constexpr UINT64 TDCALL_TDINFO = 1;

// The build setting (PCD token) that names the confidential-computing technology of the guest.
inline constexpr UINTN PCD_CC_GUEST_ATTRIBUTE_TOKEN = 9;
inline constexpr UINT64 CC_ATTR_TYPE_AMD_SEV = 1;  // bits 8 to 15
inline constexpr UINT64 CC_ATTR_INTEL_TDX = 0x200; // low 16 bits

// TRUE only on an SEV guest without SEV-ES, where string port I/O must be done one element at a time.
BOOLEAN EFIAPI StringIoUnrollNeeded();

// TRUE when the guest attribute setting names the AMD SEV family, or TDX. The setting is read on the
// first call of either and kept.
BOOLEAN EFIAPI CcGuestIsSev();
BOOLEAN EFIAPI CcGuestIsTdx();

// Queries of the guest attribute setting. On an SEV guest CC_ATTR_AMD_SEV asks for any SEV type,
// CC_ATTR_AMD_SEV_SNP for SEV-SNP exactly and CC_ATTR_SEV_ES_DEBUG_VIRTUALIZATION for that feature bit;
// any other query asks whether the attribute's type (its low 16 bits) is the query.
inline constexpr UINT64 CC_ATTR_AMD_SEV = 0x100;
inline constexpr UINT64 CC_ATTR_AMD_SEV_ES = 0x101;
inline constexpr UINT64 CC_ATTR_AMD_SEV_SNP = 0x102;
inline constexpr UINT64 CC_ATTR_SEV_ES_DEBUG_VIRTUALIZATION = 0x10000;
BOOLEAN EFIAPI ConfidentialGuestIs(IN UINT64 Query);

#if VMFW_TDX_SUPPORT
// The guest-type byte of the work area, read on the first call and kept (the PEI form reads it each time).
UINT8 EFIAPI GuestTypeFromWorkArea();
BOOLEAN EFIAPI IsTdxGuest();

// A host call (TDVMCALL) with the given sub-function and arguments (R12 to R15). Returns the TDCALL failure
// or the host's status; stores the host's output (R11) in Output when given.
UINT64 EFIAPI TdxHostCall(IN UINT64 SubFunction, IN UINT64 Arg1, IN UINT64 Arg2, IN UINT64 Arg3,
                          IN UINT64 Arg4, OUT UINT64* Output OPTIONAL);

// A plain TDCALL. On success and with Results given, stores RCX, RDX, R8, R9, R10 and R11 there.
UINT64 EFIAPI TdxModuleCall(IN UINT64 Leaf, IN UINT64 Rcx, IN UINT64 Rdx, IN UINT64 R8,
                            OUT UINT64* Results OPTIONAL);

// The bit that marks a guest-physical address as shared with the host; 0 when TD information fails.
UINT64 EFIAPI TdSharedBitMaskGet();

// TRUE on a TDX guest as CPUID shows it: the vendor "GenuineIntel", the hypervisor bit, a maximum leaf of
// at least 0x21 and leaf 0x21 reporting "IntelTDX    ".
BOOLEAN EFIAPI TdxGuestDetect();
// MSR access that works in a TDX guest too: there the x2APIC MSRs the TDX module virtualises (0x808,
// 0x80A, 0x80B, 0x810-0x827) are plain RDMSR and every other MSR is a host call (31 read, 32 write); a
// failed host call ends in the halt request. Elsewhere plain RDMSR and WRMSR.
UINT64 EFIAPI TdxAwareMsrRead(IN UINT32 Index);
VOID EFIAPI TdxAwareMsrWrite(IN UINT32 Index, IN UINT64 Value);
#endif
