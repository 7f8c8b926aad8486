// The gates, the stubs, the common entry and the dispatcher.
#include "Library/BaseMemoryLib.h"
#include "Library/CcExitLib.h"
#include "Library/CpuExceptionHandlerLib.h"
#include "Library/DebugLib.h"
#include "Library/SynchronizationLib.h"
#include "Platform/CpuInstructions.h"

namespace {

constexpr UINT16 kCodeSelector = 0x38; // the 64-bit code selector of every GDT here
// Present, privilege level 0, 64-bit interrupt gate: the processor clears the interrupt flag on
// entry, so maskable interrupts stay off while a handler runs.
constexpr UINT8 kInterruptGateType = 0x8E;
constexpr UINTN kVectorDataSize = 96;

// Per vector: hand-off information (none: all 0xFF) and the registered handler.
UINT8 mVectorData[CPU_EXCEPTION_NUM][kVectorDataSize];
// NULL means that Dispatch falls back to the default report.
EFI_CPU_INTERRUPT_HANDLER mExternalInterruptHandler[CPU_EXCEPTION_NUM];
// The number of vectors that have a gate. It is 0 until the gates are installed, so
// RegisterVectorHandler refuses every vector before that.
UINTN mEnabledInterruptNum = 0;
// Held for a whole report, so that the dumps of several faulting processors do not mix on the
// serial port.
SPIN_LOCK mDisplayMessageSpinLock = SPIN_LOCK_RELEASED;

// The processor does not pass the vector number to a handler, so each vector gets its own instance
// with the number built in.
template <UINTN Vector> VOID EFIAPI ExceptionStub(CPU_INTERRUPT_FRAME* Frame) {
    CommonExceptionEntry(Vector, Frame);
}

#define STUBS8(B)                                                                                            \
    ExceptionStub<B + 0>, ExceptionStub<B + 1>, ExceptionStub<B + 2>, ExceptionStub<B + 3>,                  \
        ExceptionStub<B + 4>, ExceptionStub<B + 5>, ExceptionStub<B + 6>, ExceptionStub<B + 7>
// The position in the table is the vector number; InstallDefaultExceptionGates relies on that.
constexpr CPU_INTERRUPT_GATE_TARGET mStubs[CPU_EXCEPTION_NUM] = {STUBS8(0), STUBS8(8), STUBS8(16),
                                                                 STUBS8(24)};
#undef STUBS8

BOOLEAN HasErrorCode(UINTN Vector) {
    return Vector < 32 && (CPU_EXCEPTION_ERROR_CODE_MASK & (1u << Vector)) != 0 ? TRUE : FALSE;
}

VOID DefaultExceptionHandler(EFI_EXCEPTION_TYPE ExceptionType, EFI_SYSTEM_CONTEXT SystemContext) {
    // Spins on single attempts instead of calling SpinLockAcquire, whose time-out is an assertion:
    // a serial dump by another processor may take long.
    while (!AcquireSpinLockOrFail(&mDisplayMessageSpinLock)) {
        CpuPause();
    }
    DumpCpuContext(ExceptionType, SystemContext);
    DumpModuleImageInfo(SystemContext.SystemContextX64->Rip);
    // Must come before the endless loop, or a second faulting processor would wait forever and
    // never print its report.
    SpinLockRelease(&mDisplayMessageSpinLock);
    PauseLoopForever();
}

VOID Dispatch(EFI_EXCEPTION_TYPE ExceptionType, EFI_SYSTEM_CONTEXT SystemContext) {
    // The confidential-guest support emulates what #VC and #VE stand for; what it cannot becomes the
    // exception it names.
    if (ExceptionType == EXCEPT_X64_VMM_COMMUNICATION) {
        // The type is passed by address, so on failure the lookup below uses whatever exception
        // was put there. If it became 13, the handler registered for vector 13 runs.
        if (!EFI_ERROR(CcExitHandleVc(&ExceptionType, SystemContext))) {
            return;
        }
    } else if (ExceptionType == EXCEPT_X64_VIRTUALIZATION) {
        if (!EFI_ERROR(CcExitHandleVe(&ExceptionType, SystemContext))) {
            return;
        }
    }
    if (ExceptionType >= 0 && static_cast<UINTN>(ExceptionType) < CPU_EXCEPTION_NUM &&
        mExternalInterruptHandler[ExceptionType] != NULL) {
        // A handler that returns resumes the interrupted code, with the context as the handler
        // left it.
        mExternalInterruptHandler[ExceptionType](ExceptionType, SystemContext);
        return;
    }
    DefaultExceptionHandler(ExceptionType, SystemContext);
}

} // namespace

// Resets the state before any gate points at the stubs. Calling it again drops every registered
// handler.
EFI_STATUS EFIAPI CpuExceptionHandlersInit() {
    SpinLockInit(&mDisplayMessageSpinLock);
    // 0xFF means that a vector is not reserved; with zeros RegisterVectorHandler would refuse them
    // all.
    SetMem(mVectorData, sizeof(mVectorData), 0xFF);
    ZeroMem(mExternalInterruptHandler, sizeof(mExternalInterruptHandler));
    return InstallDefaultExceptionGates();
}

// Rewrites gates in the IDT that is already loaded and does not load a new one, so a writable IDT
// must be in place. Registered handlers are kept.
EFI_STATUS EFIAPI InstallDefaultExceptionGates() {
    IA32_DESCRIPTOR Idtr{};
    CpuReadIdtr(&Idtr);
    // The limit is the offset of the last byte, hence the + 1. A limit of 0x1FF gives 512 / 16 =
    // 32 gates; 0xFFF gives 256, cut to the exception vectors, and the gates above them stay
    // untouched.
    UINTN Count = (static_cast<UINTN>(Idtr.Limit) + 1) / sizeof(IA32_IDT_GATE_DESCRIPTOR);
    if (Count > CPU_EXCEPTION_NUM) {
        Count = CPU_EXCEPTION_NUM;
    }
    auto* Gates = reinterpret_cast<IA32_IDT_GATE_DESCRIPTOR*>(Idtr.Base);
    for (UINTN Vector = 0; Vector < Count; ++Vector) {
        const auto Target = reinterpret_cast<UINT64>(mStubs[Vector]);
        IA32_IDT_GATE_DESCRIPTOR Gate{};
        // The stub's address is split over three fields: 0x112345678 becomes low 0x5678, high
        // 0x1234 and upper 0x1.
        Gate.OffsetLow = static_cast<UINT16>(Target);
        Gate.Selector = kCodeSelector;
        Gate.Ist = Gates[Vector].Ist; // an IST set up earlier stays
        Gate.Type = kInterruptGateType;
        Gate.OffsetHigh = static_cast<UINT16>(Target >> 16);
        Gate.OffsetUpper = static_cast<UINT32>(Target >> 32);
        CopyMem(&Gates[Vector], &Gate, sizeof(Gate));
    }
    mEnabledInterruptNum = Count;
    return EFI_SUCCESS;
}

// Registers a handler, or removes it when Handler is NULL. Replacing one takes two calls, since a
// vector in use answers EFI_ALREADY_STARTED and removing a handler that is not there is an invalid
// parameter.
EFI_STATUS EFIAPI RegisterVectorHandler(IN EFI_EXCEPTION_TYPE Vector, IN EFI_CPU_INTERRUPT_HANDLER Handler) {
    if (Vector < 0 || static_cast<UINTN>(Vector) >= mEnabledInterruptNum) {
        return EFI_UNSUPPORTED;
    }
    // Hand-off information that reserves the vector (none is ever recorded here: all bytes 0xFF).
    const UINT8 Attribute = mVectorData[Vector][0];
    if (Attribute != 0xFF) {
        return EFI_UNSUPPORTED;
    }
    if (Handler == NULL && mExternalInterruptHandler[Vector] == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if (Handler != NULL && mExternalInterruptHandler[Vector] != NULL) {
        return EFI_ALREADY_STARTED;
    }
    mExternalInterruptHandler[Vector] = Handler;
    return EFI_SUCCESS;
}

// Turns the stub's frame into a UEFI system context, dispatches it and copies the result back. A
// handler changes the interrupted code through the context: adding 2 to Rip skips a two-byte
// instruction. CS, SS, CR0, CR2 and CR3 are not written back.
VOID EFIAPI CommonExceptionEntry(IN UINTN Vector, IN OUT CPU_INTERRUPT_FRAME* Frame) {
    EFI_SYSTEM_CONTEXT_X64 Context;
    // Fields not filled below, such as CR8, LDTR and the FXSAVE area, reach the handler as 0.
    ZeroMem(&Context, sizeof(Context));
    Context.ExceptionData = HasErrorCode(Vector) ? Frame->ErrorCode : 0;
    // The debug registers stay 0 (and are not read for #VC, where reading them would raise another).
    Context.Cr0 = CpuReadCr0();
    // Read before the dispatch, because a further page fault inside a handler would overwrite CR2.
    Context.Cr2 = CpuReadCr2();
    Context.Cr3 = CpuReadCr3();
    Context.Cr4 = CpuReadCr4();
    Context.Rflags = Frame->Rflags;
    Context.Tr = CpuReadTr();
    IA32_DESCRIPTOR Descriptor{};
    CpuReadGdtr(&Descriptor);
    Context.Gdtr[0] = Descriptor.Base;
    Context.Gdtr[1] = Descriptor.Limit;
    CpuReadIdtr(&Descriptor);
    Context.Idtr[0] = Descriptor.Base;
    Context.Idtr[1] = Descriptor.Limit;
    Context.Rip = Frame->Rip;
    Context.Cs = Frame->Cs;
    Context.Ss = Frame->Ss;
    // The frame holds no data segment selectors, so SS stands in for all four.
    Context.Ds = Context.Es = Context.Fs = Context.Gs = Frame->Ss;
    Context.Rdi = Frame->Rdi;
    Context.Rsi = Frame->Rsi;
    Context.Rbp = Frame->Rbp;
    Context.Rsp = Frame->Rsp;
    Context.Rbx = Frame->Rbx;
    Context.Rdx = Frame->Rdx;
    Context.Rcx = Frame->Rcx;
    Context.Rax = Frame->Rax;
    Context.R8 = Frame->R8;
    Context.R9 = Frame->R9;
    Context.R10 = Frame->R10;
    Context.R11 = Frame->R11;
    Context.R12 = Frame->R12;
    Context.R13 = Frame->R13;
    Context.R14 = Frame->R14;
    Context.R15 = Frame->R15;
    // Debug extensions and FXSAVE/FXRSTOR on, as the handlers expect.
    CpuWriteCr4(Context.Cr4 | BIT3 | (1u << 9));

    EFI_SYSTEM_CONTEXT SystemContext;
    SystemContext.SystemContextX64 = &Context;
    Dispatch(static_cast<EFI_EXCEPTION_TYPE>(Vector), SystemContext);

    // Takes the value from the context, so it undoes the two bits set above and also applies a
    // change that a handler made to Cr4.
    CpuWriteCr4(Context.Cr4);
    Frame->Rip = Context.Rip;
    Frame->Rflags = Context.Rflags;
    Frame->Rsp = Context.Rsp;
    Frame->Rax = Context.Rax;
    Frame->Rbx = Context.Rbx;
    Frame->Rcx = Context.Rcx;
    Frame->Rdx = Context.Rdx;
    Frame->Rsi = Context.Rsi;
    Frame->Rdi = Context.Rdi;
    Frame->Rbp = Context.Rbp;
    Frame->R8 = Context.R8;
    Frame->R9 = Context.R9;
    Frame->R10 = Context.R10;
    Frame->R11 = Context.R11;
    Frame->R12 = Context.R12;
    Frame->R13 = Context.R13;
    Frame->R14 = Context.R14;
    Frame->R15 = Context.R15;
    Frame->ErrorCode = Context.ExceptionData;
}
