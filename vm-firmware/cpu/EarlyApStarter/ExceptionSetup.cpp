// The exception gates EarlyApStarter installs once memory exists: the vector hand-off information of the
// earlier phase says per vector whether its gate stays (do not hook) or the previous handler is kept to be
// chained before or after this module's own; every other vector gets a gate to this module's stub.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/PeiMemoryAllocationLib.h"
#include "Library/PeiServicesLib.h"
#include "Library/SynchronizationLib.h"
#include "MemoryDiscovered.h"
#include "MpLib.h"
#include "Platform/CpuInstructions.h"
#include "Platform/CpuInterruptGate.h"
#include "Ppi/VectorHandoffInfo.h"

namespace {
constexpr UINTN kExceptionCount = 32;
constexpr UINT8 kInterruptGateType = 0x8E;
constexpr UINTN kStubSize = 15;

// What a vector's stub is on a real processor: push the vector number, load the common entry and jump to it
// (6A vv, 48 B8 imm64, FF E0, 90). The hook-after copies carry it with their vector patched in.
constexpr UINT8 kStubTemplate[kStubSize] = {0x6A, 0x00, 0x48, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xE0, 0x90};
static_assert(sizeof(kStubTemplate) <= 18, "TemplateMap.ExceptionStubHeaderSize <= 18");

#pragma pack(push, 1)
struct RESERVED_VECTORS_DATA {
    UINT32 Attribute; // the hand-off attribute, all ones when none was handed off
    UINT64 ExceptionHandler;
    SPIN_LOCK SpinLock;
    UINT8 HookAfterStubHeaderCode[kStubSize];
};
#pragma pack(pop)

struct EXCEPTION_HANDLER_DATA {
    UINT64 IdtEntryCount;
    SPIN_LOCK DisplayMessageSpinLock;
    RESERVED_VECTORS_DATA* ReservedVectors;
    UINT64* ExternalInterruptHandler; // 32 registered handlers
};

// The common entry of this module's stubs: an exception in PEI after the set-up is reported and stops.
VOID ExceptionTaken(UINTN Vector, CPU_INTERRUPT_FRAME* Frame) {
    DEBUG((DEBUG_ERROR, "!!!! X64 Exception Type - %02x  RIP - %016lx !!!!\n", static_cast<UINT32>(Vector),
           Frame->Rip));
    PauseLoopForever();
}

template <UINTN Vector> VOID EFIAPI ExceptionStub(CPU_INTERRUPT_FRAME* Frame) {
    ExceptionTaken(Vector, Frame);
}
#define STUBS8(B)                                                                                            \
    ExceptionStub<B + 0>, ExceptionStub<B + 1>, ExceptionStub<B + 2>, ExceptionStub<B + 3>,                  \
        ExceptionStub<B + 4>, ExceptionStub<B + 5>, ExceptionStub<B + 6>, ExceptionStub<B + 7>
constexpr CPU_INTERRUPT_GATE_TARGET kStubs[kExceptionCount] = {STUBS8(0), STUBS8(8), STUBS8(16), STUBS8(24)};
#undef STUBS8

UINT64 GateTarget(CONST IA32_IDT_GATE_DESCRIPTOR& Gate) {
    return Gate.OffsetLow | (static_cast<UINT64>(Gate.OffsetHigh) << 16) |
           (static_cast<UINT64>(Gate.OffsetUpper) << 32);
}
} // namespace

EFI_STATUS EFIAPI ExceptionHandlersSetUp() {
    EFI_PEI_VECTOR_HANDOFF_INFO_PPI* Handoff = NULL;
    PeiPpiLocate(&gEfiVectorHandoffInfoPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Handoff));

    auto* Reserved =
        static_cast<RESERVED_VECTORS_DATA*>(PoolAllocate(sizeof(RESERVED_VECTORS_DATA) * kExceptionCount));
    if (Reserved == NULL) {
        ReportAssert(__FILE__, __LINE__, "ReservedVectors != ((void *) 0)");
        return EFI_OUT_OF_RESOURCES;
    }
    auto* Data = static_cast<EXCEPTION_HANDLER_DATA*>(PoolAllocate(sizeof(EXCEPTION_HANDLER_DATA)));
    if (Data == NULL) {
        ReportAssert(__FILE__, __LINE__, "ExceptionHandlerData != ((void *) 0)");
        return EFI_OUT_OF_RESOURCES;
    }
    auto* Handlers = static_cast<UINT64*>(PoolAllocateZeroed(sizeof(UINT64) * kExceptionCount));
    if (Handlers == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    Data->IdtEntryCount = kExceptionCount;
    SpinLockInit(&Data->DisplayMessageSpinLock);
    Data->ReservedVectors = Reserved;
    Data->ExternalInterruptHandler = Handlers;
    SetMem(Reserved, sizeof(RESERVED_VECTORS_DATA) * kExceptionCount, 0xFF);

    for (CONST EFI_VECTOR_HANDOFF_INFO* Entry = Handoff != NULL ? Handoff->Info : NULL;
         Entry != NULL && Entry->Attribute != EFI_VECTOR_HANDOFF_LAST_ENTRY; ++Entry) {
        if (Entry->Attribute > EFI_VECTOR_HANDOFF_HOOK_AFTER) {
            ReportAssert(__FILE__, __LINE__, "(0)");
            return EFI_INVALID_PARAMETER;
        }
        if (Entry->VectorNumber < Data->IdtEntryCount) {
            Reserved[Entry->VectorNumber].Attribute = Entry->Attribute;
        }
    }

    IA32_DESCRIPTOR Idtr{};
    CpuReadIdtr(&Idtr);
    const UINTN Fits = (static_cast<UINTN>(Idtr.Limit) + 1) / sizeof(IA32_IDT_GATE_DESCRIPTOR);
    Data->IdtEntryCount = Fits < kExceptionCount ? Fits : kExceptionCount;
    auto* Gates = reinterpret_cast<IA32_IDT_GATE_DESCRIPTOR*>(Idtr.Base);
    // The selector the processor runs with: the GDT's 64-bit code segment.
    IA32_DESCRIPTOR Gdtr{};
    CpuReadGdtr(&Gdtr);
    const UINT16 CodeSelector = GdtSelectorFind(Gdtr, TRUE, TRUE, 0x38);
    for (UINTN Vector = 0; Vector < Data->IdtEntryCount; ++Vector) {
        RESERVED_VECTORS_DATA& Record = Reserved[Vector];
        if (Record.Attribute == EFI_VECTOR_HANDOFF_DO_NOT_HOOK) {
            continue;
        }
        if (Record.Attribute == EFI_VECTOR_HANDOFF_HOOK_BEFORE ||
            Record.Attribute == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
            Record.ExceptionHandler = GateTarget(Gates[Vector]);
        }
        if (Record.Attribute == EFI_VECTOR_HANDOFF_HOOK_AFTER) {
            SpinLockInit(&Record.SpinLock);
            CopyMem(Record.HookAfterStubHeaderCode, kStubTemplate, sizeof(kStubTemplate));
            Record.HookAfterStubHeaderCode[1] = static_cast<UINT8>(Vector);
        }
        const auto Target = reinterpret_cast<UINT64>(kStubs[Vector]);
        IA32_IDT_GATE_DESCRIPTOR Gate{};
        Gate.OffsetLow = static_cast<UINT16>(Target);
        Gate.Selector = CodeSelector;
        Gate.Type = kInterruptGateType;
        Gate.OffsetHigh = static_cast<UINT16>(Target >> 16);
        Gate.OffsetUpper = static_cast<UINT32>(Target >> 32);
        CopyMem(&Gates[Vector], &Gate, sizeof(Gate));
    }
    return EFI_SUCCESS;
}
