// The processor instructions that the virtual-machine firmware executes, one function per instruction.
// Declarations only: the real target implements each in a few lines of assembly, the simulated machine
// implements them for tests and for the simulators. The choice is made at link time; firmware code never
// executes these instructions itself and never dereferences a device register as a pointer.
#pragma once

#include "Base.h"

// Resolved outside the module that calls them, so they stay visible even in modules built with hidden
// visibility.
#define CPU_INSTRUCTION extern "C" __attribute__((visibility("default")))

// Single port input and output (IN, OUT).
CPU_INSTRUCTION UINT8 CpuIoIn8(UINT16 Port);
CPU_INSTRUCTION UINT16 CpuIoIn16(UINT16 Port);
CPU_INSTRUCTION UINT32 CpuIoIn32(UINT16 Port);
CPU_INSTRUCTION VOID CpuIoOut8(UINT16 Port, UINT8 Value);
CPU_INSTRUCTION VOID CpuIoOut16(UINT16 Port, UINT16 Value);
CPU_INSTRUCTION VOID CpuIoOut32(UINT16 Port, UINT32 Value);

// String port input and output with the direction flag cleared first (CLD; REP INS / REP OUTS): Count
// elements of the given width, Buffer ascending.
CPU_INSTRUCTION VOID CpuIoRepIns8(UINT16 Port, UINTN Count, VOID* Buffer);
CPU_INSTRUCTION VOID CpuIoRepIns16(UINT16 Port, UINTN Count, VOID* Buffer);
CPU_INSTRUCTION VOID CpuIoRepIns32(UINT16 Port, UINTN Count, VOID* Buffer);
CPU_INSTRUCTION VOID CpuIoRepOuts8(UINT16 Port, UINTN Count, const VOID* Buffer);
CPU_INSTRUCTION VOID CpuIoRepOuts16(UINT16 Port, UINTN Count, const VOID* Buffer);
CPU_INSTRUCTION VOID CpuIoRepOuts32(UINT16 Port, UINTN Count, const VOID* Buffer);

// Memory string stores and moves with the direction flag cleared first (CLD; REP STOSQ / REP MOVSQ): Count
// 64-bit elements, Destination (and Source) ascending. The base library's bulk fills and copies use them.
CPU_INSTRUCTION VOID CpuRepStos64(VOID* Destination, UINT64 Value, UINTN Count);
CPU_INSTRUCTION VOID CpuRepMovs64(VOID* Destination, const VOID* Source, UINTN Count);

// CPUID with EAX = Leaf and ECX = SubLeaf.
struct CPUID_REGISTERS {
    UINT32 Eax;
    UINT32 Ebx;
    UINT32 Ecx;
    UINT32 Edx;
};
static_assert(sizeof(CPUID_REGISTERS) == 16);
CPU_INSTRUCTION VOID CpuCpuid(UINT32 Leaf, UINT32 SubLeaf, CPUID_REGISTERS* Registers);

// RDRAND of 64 bits: TRUE (carry set) when the processor gave a random number.
CPU_INSTRUCTION BOOLEAN CpuRdRand64(UINT64* Value);

// Model-specific registers (RDMSR, WRMSR).
CPU_INSTRUCTION UINT64 CpuReadMsr(UINT32 Index);
CPU_INSTRUCTION VOID CpuWriteMsr(UINT32 Index, UINT64 Value);

// TDCALL: the general registers that the TDX module and, through a VMCALL, the host can see. The whole
// record is loaded into the registers before the instruction and stored back after it.
struct TDCALL_REGISTERS {
    UINT64 Rax;
    UINT64 Rcx;
    UINT64 Rdx;
    UINT64 R8;
    UINT64 R9;
    UINT64 R10;
    UINT64 R11;
    UINT64 R12;
    UINT64 R13;
    UINT64 R14;
    UINT64 R15;
};
static_assert(sizeof(TDCALL_REGISTERS) == 11 * 8);
static_assert(offsetof(TDCALL_REGISTERS, R10) == 40 && offsetof(TDCALL_REGISTERS, R15) == 80);
CPU_INSTRUCTION VOID CpuTdCall(TDCALL_REGISTERS* Registers);

// Plain loads and stores of memory-mapped device registers (a single access of the given width).
CPU_INSTRUCTION UINT8 CpuMmioLoad8(UINT64 Address);
CPU_INSTRUCTION UINT16 CpuMmioLoad16(UINT64 Address);
CPU_INSTRUCTION UINT32 CpuMmioLoad32(UINT64 Address);
CPU_INSTRUCTION UINT64 CpuMmioLoad64(UINT64 Address);
CPU_INSTRUCTION VOID CpuMmioStore8(UINT64 Address, UINT8 Value);
CPU_INSTRUCTION VOID CpuMmioStore16(UINT64 Address, UINT16 Value);
CPU_INSTRUCTION VOID CpuMmioStore32(UINT64 Address, UINT32 Value);
CPU_INSTRUCTION VOID CpuMmioStore64(UINT64 Address, UINT64 Value);

// The interrupt flag: CLI, STI, and a read of RFLAGS.IF (PUSHFQ; POP). Short sequences that a handler
// must not interleave (the PCI configuration address and data ports) run with interrupts disabled.
CPU_INSTRUCTION VOID CpuInterruptsDisable();
CPU_INSTRUCTION VOID CpuInterruptsEnable();
CPU_INSTRUCTION BOOLEAN CpuInterruptsEnabled();

// Control registers (MOV from and to CR0, CR2, CR3, CR4).
CPU_INSTRUCTION UINTN CpuReadCr0();
CPU_INSTRUCTION UINTN CpuReadCr2();
CPU_INSTRUCTION UINTN CpuReadCr3();
CPU_INSTRUCTION UINTN CpuReadCr4();
CPU_INSTRUCTION VOID CpuWriteCr0(UINTN Value);
CPU_INSTRUCTION VOID CpuWriteCr2(UINTN Value);
CPU_INSTRUCTION VOID CpuWriteCr3(UINTN Value);
CPU_INSTRUCTION VOID CpuWriteCr4(UINTN Value);

// The pseudo-descriptor that SGDT, LGDT, SIDT and LIDT store and load: a 16-bit limit and a 64-bit base,
// packed as the processor lays it out in memory.
#pragma pack(push, 1)
struct IA32_DESCRIPTOR {
    UINT16 Limit;
    UINTN Base;
};
#pragma pack(pop)
static_assert(sizeof(IA32_DESCRIPTOR) == 10 && offsetof(IA32_DESCRIPTOR, Base) == 2);

// The global and interrupt descriptor table registers (SGDT, LGDT, SIDT, LIDT).
CPU_INSTRUCTION VOID CpuReadGdtr(IA32_DESCRIPTOR* Gdtr);
CPU_INSTRUCTION VOID CpuWriteGdtr(const IA32_DESCRIPTOR* Gdtr);
CPU_INSTRUCTION VOID CpuReadIdtr(IA32_DESCRIPTOR* Idtr);
CPU_INSTRUCTION VOID CpuWriteIdtr(const IA32_DESCRIPTOR* Idtr);

// The code segment selector (MOV from CS), and DS, ES, FS, GS and SS loaded with one data selector of the
// current GDT (MOV to each).
CPU_INSTRUCTION UINT16 CpuReadCs();
CPU_INSTRUCTION VOID CpuWriteDataSegments(UINT16 Selector);

// Leaves long mode for 32-bit protected mode: a far jump to the 32-bit code segment CodeSegment of the current
// GDT, paging and EFER.LME cleared, ESP = StackPointer, then a jump to Entry. Never returns.
CPU_INSTRUCTION VOID CpuLeaveLongModeJump(UINT16 CodeSegment, UINT32 Entry, UINT32 StackPointer);

// The task register (STR): the selector of the current TSS.
CPU_INSTRUCTION UINT16 CpuReadTr();

// The stack switch: loads RSP with StackPointer and calls EntryPoint (Context1, Context2) there (MOV RSP;
// CALL). Never returns; StackPointer must leave the callee the 16-byte alignment of a call.
using CPU_STACK_SWITCH_ENTRY = VOID(EFIAPI*)(VOID* Context1, VOID* Context2);
CPU_INSTRUCTION VOID CpuStackSwitch(CPU_STACK_SWITCH_ENTRY EntryPoint, VOID* Context1, VOID* Context2,
                                    VOID* StackPointer);

// The spin-loop hint (PAUSE).
CPU_INSTRUCTION VOID CpuPause();

// HLT: the processor waits until something is delivered to it (on this platform an SMI or an injected
// event; without one it returns after the time of one pause).
CPU_INSTRUCTION VOID CpuHalt();

// MONITOR on the line holding Address, and MWAIT with the hint (target C-state x 16 in EAX, ECX 0): the
// processor waits as in HLT until something is delivered to it or the monitored line is written.
CPU_INSTRUCTION VOID CpuMonitor(UINT64 Address);
CPU_INSTRUCTION VOID CpuMwait(UINT32 Hint);

// LFENCE: a speculation barrier; later instructions start only after every earlier one has completed.
CPU_INSTRUCTION VOID CpuLoadFence();

// Cache maintenance: WBINVD (write back and invalidate every cache), CLFLUSH of the line holding Address.
CPU_INSTRUCTION VOID CpuWriteBackInvalidate();
CPU_INSTRUCTION VOID CpuCacheLineFlush(IN CONST volatile VOID* Address);

// XGETBV: the extended control register Index (0: XCR0, the enabled state components).
CPU_INSTRUCTION UINT64 CpuReadXcr(UINT32 Index);

// VMGEXIT (SEV-ES and SEV-SNP guests): transfers to the hypervisor, which reads the request from the GHCB
// page that the GHCB MSR (0xC0010130) names, or from the MSR itself in the GHCB MSR protocol.
CPU_INSTRUCTION VOID CpuVmgExit();

// VMGEXIT with the general registers an SVSM call passes (RAX, RCX, RDX, R8, R9) loaded before and stored
// back after, as the instruction leaves them.
struct VMGEXIT_REGISTERS {
    UINT64 Rax;
    UINT64 Rcx;
    UINT64 Rdx;
    UINT64 R8;
    UINT64 R9;
};
static_assert(sizeof(VMGEXIT_REGISTERS) == 40);
CPU_INSTRUCTION VOID CpuVmgExitRegisters(VMGEXIT_REGISTERS* Registers);

// PVALIDATE (SEV-SNP guests): validates (Validate TRUE) or rescinds the validation of the page at Address
// of the given size (0: 4 KiB, 1: 2 MiB). Returns the instruction's result code (EAX: 0 success, 1 bad
// input, 6 size mismatch); *Unchanged receives RFLAGS.CF (the validation state did not change).
CPU_INSTRUCTION UINT32 CpuPvalidate(UINT64 Address, UINT32 PageSize, BOOLEAN Validate, BOOLEAN* Unchanged);

// RMPADJUST (SEV-SNP guests): changes the RMP attributes of the 4 KiB page at Address for a less privileged
// VMPL; Attributes bits 7:0 name the target VMPL, bit 16 makes the page a VMSA (clear: no longer one).
// Returns the instruction's result code (EAX: 0 success, 1 bad input, 2 bad permission).
CPU_INSTRUCTION UINT32 CpuRmpAdjust(UINT64 Address, UINT64 Attributes);

// Announces code that the calling module copied to Address (Size bytes) and also carries as C++ steps:
// a processor started at the copy by a start-up IPI runs Steps (Address, EAX at entry: the built-in
// self-test result) instead of the copied instructions. Nothing on the real target, where the copy runs.
using CPU_ANNOUNCED_CODE_STEPS = VOID(EFIAPI*)(UINT64 Address, UINT32 Eax);
CPU_INSTRUCTION VOID CpuAnnounceCode(UINT64 Address, UINT64 Size, CPU_ANNOUNCED_CODE_STEPS Steps);

// Announces that the calling module has stopped for good and now spins until the 64-bit word at Word
// changes (a debugger or another outside agent may change it to release the module). Nothing on the real
// target: the spin loop itself is the stop.
CPU_INSTRUCTION VOID CpuDeadLoopEnter(const volatile UINT64* Word);
