// The #VE handler of TDX guests: the instruction that raised it is emulated through host calls (TDVMCALL);
// what cannot be emulated ends in the halt request and a dead loop, as a TD cannot go on without it.
#include "Library/BaseMemoryLib.h"
#include "Library/CcExitLib.h"
#include "Library/CcInstructionDecoder.h"
#include "Library/CcProbeLib.h"
#include "Library/DebugLib.h"
#include "Platform/CpuInstructions.h"

#if VMFW_TDX_SUPPORT

namespace {

// Leaf of the TDX module call that fetches the details of the pending #VE.
constexpr UINT64 kTdcallVeInfo = 3;
constexpr UINT64 kTdvmcallCpuid = 10;
constexpr UINT64 kTdvmcallRdmsr = 31;
constexpr UINT64 kTdvmcallWrmsr = 32;

// Exit reasons (the host's numbering).
constexpr UINT32 kExitCpuid = 10, kExitHlt = 12, kExitIo = 30, kExitRdmsr = 31, kExitWrmsr = 32,
                 kExitEptViolation = 48;

// What the TDX module reports about a #VE. InstructionLength is what finally moves RIP; for an EPT
// violation it is replaced by the decoded length.
struct VE_INFO {
    UINT32 ExitReason;
    UINT64 Qualification;
    UINT64 GuestLinearAddress;
    UINT64 GuestPhysicalAddress;
    UINT32 InstructionLength;
    UINT32 InstructionInformation;
};

// The end for a #VE that cannot be resolved. The host may resume the guest after the halt request,
// so the loop keeps control from ever returning to the failed instruction.
[[noreturn]] VOID HaltForever() {
    TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
    for (;;) {
        PauseLoopForever();
    }
}

// The low Size bytes set: 2 gives 0xFFFF. Size 8 is handled apart because shifting a 64-bit value
// by 64 is undefined.
UINT64 Mask(UINTN Size) {
    return Size >= 8 ? ~0ull : (1ull << (8 * Size)) - 1;
}

// CPUID through the host: EAX-EDX come back in R12-R15.
UINT64 HostCpuid(EFI_SYSTEM_CONTEXT_X64& C) {
    // The registers are set up by hand because CPUID returns four values, while TdxHostCall is
    // used here for calls that return one.
    TDCALL_REGISTERS Registers{};
    Registers.Rax = TDCALL_TDVMCALL;
    Registers.Rcx = 0xFFCC;
    Registers.R11 = kTdvmcallCpuid;
    Registers.R12 = C.Rax & 0xFFFFFFFFull;
    Registers.R13 = C.Rcx & 0xFFFFFFFFull;
    CpuTdCall(&Registers);
    // RAX is the status of the TDCALL itself and R10 the host's answer. Either one being nonzero
    // is a failure and leaves the guest's registers unchanged.
    const UINT64 Status = Registers.Rax != 0 ? Registers.Rax : Registers.R10;
    if (Status == 0) {
        C.Rax = Registers.R12 & 0xFFFFFFFFull;
        C.Rbx = Registers.R13 & 0xFFFFFFFFull;
        C.Rcx = Registers.R14 & 0xFFFFFFFFull;
        C.Rdx = Registers.R15 & 0xFFFFFFFFull;
    }
    ZeroMem(&Registers, sizeof(Registers));
    return Status;
}

// Emulates port I/O from the exit qualification alone, without decoding the instruction. A
// qualification of 0x03F80008 is a one-byte IN from port 0x3F8: bits 0 to 2 hold the size minus
// one, bit 3 the direction and the upper half the port.
UINT64 IoExit(EFI_SYSTEM_CONTEXT_X64& C, const VE_INFO& Info) {
    const UINTN Size = static_cast<UINTN>(Info.Qualification & 7) + 1;
    const BOOLEAN In = (Info.Qualification & BIT3) != 0 ? TRUE : FALSE;
    const BOOLEAN String = (Info.Qualification & BIT4) != 0 ? TRUE : FALSE;
    const BOOLEAN Rep = (Info.Qualification & BIT5) != 0 ? TRUE : FALSE;
    const UINT64 Port = (Info.Qualification >> 16) & 0xFFFF;
    const UINT64 ValueMask = Mask(Size);
    if (!String) {
        UINT64 Value = 0;
        const UINT64 Status =
            In ? TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_READ, Port, 0, &Value)
               : TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_WRITE, Port, C.Rax & ValueMask, NULL);
        if (Status == 0 && In) {
            // A 4-byte IN clears the upper half of RAX, while the 1-byte and 2-byte forms keep the
            // bits they do not write.
            C.Rax = Size == 4 ? (Value & ValueMask) : (C.Rax & ~ValueMask) | (Value & ValueMask);
        }
        return Status;
    }
    // One host call per element; REP counts RCX down.
    UINT64 Count = Rep ? C.Rcx : 1;
    while (Count != 0) {
        UINT64 Status = 0;
        if (In) {
            UINT64 Value = 0;
            Status = TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_READ, Port, 0, &Value);
            if (Status == 0) {
                // Memory and RDI change only after the host has delivered the element.
                CopyMem(reinterpret_cast<VOID*>(C.Rdi), &Value, Size);
                C.Rdi += Size;
            }
        } else {
            UINT64 Value = 0;
            // Value is cleared first, so the bytes above Size go to the host as zeros.
            CopyMem(&Value, reinterpret_cast<const VOID*>(C.Rsi), Size);
            Status = TdxHostCall(TDVMCALL_IO, Size, TDVMCALL_WRITE, Port, Value, NULL);
            if (Status == 0) {
                C.Rsi += Size;
            }
        }
        if (Status != 0) {
            return Status;
        }
        --Count;
        // RCX is updated per element, in step with the pointer, so the registers always show how
        // far the string has come.
        if (Rep) {
            --C.Rcx;
        }
    }
    return 0;
}

// An EPT violation on shared memory is MMIO: the instruction is decoded and the access made by the host.
// Returns FALSE for any failure (printed), TRUE with the decoded length in *Length.
BOOLEAN MmioExit(EFI_SYSTEM_CONTEXT_X64& C, const VE_INFO& Info, UINT32* Length) {
    const UINT64 SharedBit = TdSharedBitMaskGet();
    // Only addresses with the shared bit are device memory that the host may emulate. A violation
    // on private memory, or an unknown shared bit, is refused.
    if (SharedBit == 0 || (Info.GuestPhysicalAddress & SharedBit) == 0) {
        DEBUG((DEBUG_ERROR, "%a: EPT-violation #VE on private memory is not allowed!", "MmioExit"));
        return FALSE;
    }
    CC_INSTRUCTION_DATA Instruction;
    CC_MMIO_ACCESS Access;
    const auto* Rip = reinterpret_cast<const UINT8*>(C.Rip);
    const EFI_STATUS Status = CcDecodeMmio(Rip, CC_INSTRUCTION_MAX_BYTES + 1, &C, &Instruction, &Access);
    if (Status == EFI_UNSUPPORTED) {
        DEBUG((DEBUG_ERROR, "%a: Invalid MMIO opcode (%x)\n", "ParseMmioExitInstructions",
               static_cast<UINT32>(Instruction.OpCode[0])));
        return FALSE;
    }
    if (EFI_ERROR(Status)) {
        if (Instruction.ModRmPresent && Instruction.Mod == 3) {
            DEBUG((DEBUG_ERROR, "%a: Parse Ext.ModRm.Mod error! (OpCode: 0x%x)\n",
                   "ParseMmioExitInstructions", static_cast<UINT32>(Instruction.OpCode[0])));
        } else {
            DEBUG((DEBUG_ERROR, "%a: Initialize InstructionData failed! (%r)\n", "ParseMmioExitInstructions",
                   Status));
        }
        return FALSE;
    }
    // The address computed from the instruction must be the one that faulted, apart from the
    // shared bit, which the page tables may supply. This holds only where device memory is
    // identity mapped. With bit 47 as the shared bit, an access to 0xFEC00000 must have faulted at
    // 0x8000FEC00000.
    if ((Access.Address | SharedBit) != Info.GuestPhysicalAddress) {
        DEBUG((DEBUG_ERROR, "%a: Address is not correct! (%d: 0x%llx != 0x%llx)\n",
               "ParseMmioExitInstructions", static_cast<UINT32>(Instruction.OpCode[0]),
               Access.Address | SharedBit, Info.GuestPhysicalAddress));
        return FALSE;
    }
    // Carries the data to store for a write and receives the host's data for a read.
    UINT64 Value = Access.Value;
    if (EFI_ERROR(TdxMmioReadWrite(static_cast<UINT32>(Access.Size), Access.Write, Info.GuestPhysicalAddress,
                                   &Value))) {
        return FALSE;
    }
    // Only a read has a result to put into the instruction's destination; this waits until the
    // host call has succeeded.
    if (!Access.Write) {
        CcMmioComplete(&Access, Value);
    }
    *Length = static_cast<UINT32>(Instruction.Length);
    if (DebugMessageEnabled()) {
        DEBUG((DEBUG_VERBOSE, "TDX: #TD[EPT] instruction (%p):", Rip));
        for (UINTN Index = 0; Index < Instruction.Length && Index < CC_INSTRUCTION_MAX_BYTES; ++Index) {
            DEBUG((DEBUG_VERBOSE, "%02x ", static_cast<UINT32>(Rip[Index])));
        }
        DEBUG((DEBUG_VERBOSE, "\n"));
    }
    DEBUG((DEBUG_VERBOSE, "MMIO #VE happened, ExitReasion is %d, ExitQualification = 0x%x.\n",
           Info.ExitReason, static_cast<UINT32>(Info.Qualification)));
    return TRUE;
}

} // namespace

// Makes one MMIO access through the host. Value is masked to Size in both directions, and for a
// read it is stored only on success, so after an error the caller still has its old value.
EFI_STATUS EFIAPI TdxMmioReadWrite(IN UINT32 Size, IN BOOLEAN Write, IN UINT64 Address,
                                   IN OUT UINT64* Value) {
    // Checked before the host is called, because Mask would accept a size such as 3 without
    // complaint.
    if (Size != 1 && Size != 2 && Size != 4 && Size != 8) {
        DEBUG((DEBUG_ERROR, "%a: Invalid MmioSize - %d\n", "TdxMmioReadWrite", Size));
        return EFI_INVALID_PARAMETER;
    }
    UINT64 Status = 0;
    if (Write) {
        Status = TdxHostCall(TDVMCALL_MMIO, Size, TDVMCALL_WRITE, Address, *Value & Mask(Size), NULL);
    } else {
        UINT64 Read = 0;
        Status = TdxHostCall(TDVMCALL_MMIO, Size, TDVMCALL_READ, Address, 0, &Read);
        if (Status == 0) {
            *Value = Read & Mask(Size);
        }
    }
    if (Status != 0) {
        DEBUG((DEBUG_ERROR, "%a: TdVmcall failed with %llx\n", "TdxMmioReadWrite", Status));
        return EFI_ABORTED;
    }
    return EFI_SUCCESS;
}

// Entry point for a #VE: it fetches the details, emulates by exit reason and moves RIP past the
// instruction. It either succeeds or never returns, so this build has no exception to report
// through ExceptionType.
EFI_STATUS EFIAPI CcExitHandleVe(IN OUT EFI_EXCEPTION_TYPE* ExceptionType,
                                 IN OUT EFI_SYSTEM_CONTEXT SystemContext) {
    (void)ExceptionType;
    EFI_SYSTEM_CONTEXT_X64& C = *SystemContext.SystemContextX64;
    UINT64 Results[6] = {};
    {
        // Comes before any other work, because a further #VE raised before the details are fetched
        // cannot be delivered as a #VE. Without the details there is nothing to emulate, so
        // failure halts.
        const UINT64 Status = TdxModuleCall(kTdcallVeInfo, 0, 0, 0, Results);
        if (Status != 0) {
            ASSERT(Status == 0);
            DEBUG((DEBUG_ERROR, "#VE happened. TDGETVEINFO failed with Status = 0x%llx\n", Status));
            HaltForever();
        }
    }
    // The fifth result packs two fields: the instruction length in the low half and the
    // instruction information in the high half.
    VE_INFO Info{static_cast<UINT32>(Results[0]),
                 Results[1],
                 Results[2],
                 Results[3],
                 static_cast<UINT32>(Results[4]),
                 static_cast<UINT32>(Results[4] >> 32)};
    const UINT32 Qualification = static_cast<UINT32>(Info.Qualification);
    UINT64 Status = 0;
    switch (Info.ExitReason) {
    case kExitCpuid:
        Status = HostCpuid(C);
        DEBUG((DEBUG_VERBOSE, "CPUID #VE happened, ExitReasion is %d, ExitQualification = 0x%x.\n",
               Info.ExitReason, Qualification));
        break;
    case kExitHlt:
        // The guest resumes here when the host ends the halt, and RIP then moves past HLT like any
        // other emulated instruction.
        Status = TdxHostCall(TDVMCALL_HALT, 0, 0, 0, 0, NULL);
        break;
    case 13:
    case 15:
    case 18:
    case 36:
    case 39:
    case 54:
        break; // INVD, RDPMC, VMCALL, MWAIT, MONITOR, WBINVD: nothing for the guest to do
    case kExitIo:
        Status = IoExit(C, Info);
        DEBUG((DEBUG_VERBOSE, "IO_Instruction #VE happened, ExitReasion is %d, ExitQualification = 0x%x.\n",
               Info.ExitReason, Qualification));
        break;
    case kExitRdmsr: {
        UINT64 Value = 0;
        Status = TdxHostCall(kTdvmcallRdmsr, C.Rcx & 0xFFFFFFFFull, 0, 0, 0, &Value);
        if (Status == 0) {
            // RDMSR returns its value split over EDX:EAX, with the upper halves of both registers
            // cleared.
            C.Rax = Value & 0xFFFFFFFFull;
            C.Rdx = Value >> 32;
        }
        DEBUG((DEBUG_VERBOSE,
               "RDMSR #VE happened, ExitReasion is %d, ExitQualification = 0x%x. Regs->Rcx=0x%llx, Status = "
               "0x%llx\n",
               Info.ExitReason, Qualification, C.Rcx, Status));
        break;
    }
    case kExitWrmsr:
        // The reverse of RDMSR: EDX and EAX are joined into one 64-bit value, ignoring their upper
        // halves. EDX 1 and EAX 2 give 0x100000002.
        Status = TdxHostCall(kTdvmcallWrmsr, C.Rcx & 0xFFFFFFFFull,
                             ((C.Rdx & 0xFFFFFFFFull) << 32) | (C.Rax & 0xFFFFFFFFull), 0, 0, NULL);
        DEBUG((DEBUG_VERBOSE,
               "WRMSR #VE happened, ExitReasion is %d, ExitQualification = 0x%x. Regs->Rcx=0x%llx, Status = "
               "0x%llx\n",
               Info.ExitReason, Qualification, C.Rcx, Status));
        break;
    case kExitEptViolation: {
        UINT32 Length = 0;
        if (!MmioExit(C, Info, &Length)) {
            HaltForever();
        }
        // The length found by the decoder takes the place of the reported one, so RIP moves by the
        // bytes actually decoded.
        Info.InstructionLength = Length;
        break;
    }
    default:
        DEBUG((DEBUG_ERROR, "Unsupported #VE happened, ExitReason is %d, ExitQualification = 0x%x.\n",
               Info.ExitReason, Qualification));
        ASSERT(FALSE);
        // ASSERT may be compiled out, and the loop then keeps an unknown exit from reaching the
        // RIP update below.
        for (;;) {
            PauseLoopForever();
        }
    }
    // The one place where failed host calls from the cases above are caught; RIP must not move
    // past an instruction that had no effect.
    if (Status != 0) {
        DEBUG((DEBUG_ERROR,
               "#VE Error (0x%llx) returned from host, ExitReason is %d, ExitQualification = 0x%x.\n", Status,
               Info.ExitReason, Qualification));
        HaltForever();
    }
    C.Rip += Info.InstructionLength;
    return EFI_SUCCESS;
}

#else

// Without TDX support no #VE can be emulated: it is raised as #GP.
EFI_STATUS EFIAPI CcExitHandleVe(IN OUT EFI_EXCEPTION_TYPE* ExceptionType, IN OUT EFI_SYSTEM_CONTEXT) {
    *ExceptionType = EXCEPT_X64_GP_FAULT;
    // The register context is not touched, so RIP still points at the instruction that raised the
    // #VE.
    return EFI_UNSUPPORTED;
}

#endif
