// The second half of the S3 resume: SMRAM closed and locked, the boot-script executor, and the operating
// system's waking vector from the ACPI FACS.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/LocalApicLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "Library/PeiServicesLib.h"
#include "Platform/CpuInstructions.h"
#include "Ppi/PeiPhaseEvents.h"
#include "Ppi/SmmCommunication.h"
#include "Protocol/StatusCode.h"
#include "S3Resume.h"

namespace {

// Finishes the wake-up in two stages that are joined by a state block instead of a call.
// S3ResumeExecuteBootScript shuts SMRAM where there is any, loads this module's GDT, records
// S3ResumeBootOs as the return point in a PEI_S3_RESUME_STATE and switches stacks into the
// boot-script executor. S3ResumeBootOs then takes that same block, restores the IDT from it,
// announces the end of the resume and jumps to the operating system's waking vector. Neither
// function returns to its caller: where no transfer succeeds, they stop in DeadLoop.
constexpr EFI_STATUS_CODE_TYPE kErrorUnrecovered = 0x80000000 | EFI_ERROR_CODE;
constexpr EFI_STATUS_CODE_TYPE kErrorMinor = 0x40000000 | EFI_ERROR_CODE;
// Selectors are byte offsets into mGdtEntries: 0x10 is entry 2 and 0x18 is entry 3, so the table's
// order and these constants must change together.
constexpr UINT16 kCodeSegment32 = 0x10;
constexpr UINT16 kDataSegment32 = 0x18;
constexpr UINTN kWakingStackSize = 128;

// The module's own GDT: null, null, 32-bit code and data, null, 16-bit code and data, 64-bit code, null.
// Every segment has base 0 and limit 0xFFFFF in 4 KiB units, present, ring 0.
constexpr UINT64 Descriptor(UINT8 Access, UINT8 Flags) {
    // The limit's low 16 bits sit at the bottom, the access byte at bit 40, and the limit's top
    // four bits with the flags above them at bit 48. Descriptor(0x9B, 0xC) gives
    // 0x00CF9B000000FFFF.
    return 0xFFFFull | static_cast<UINT64>(Access) << 40 | (0xFull | static_cast<UINT64>(Flags) << 4) << 48;
}
alignas(8) const UINT64 mGdtEntries[9] = {0,
                                          0,
                                          Descriptor(0x9B, 0xC),
                                          Descriptor(0x93, 0xC),
                                          0,
                                          Descriptor(0x9B, 0x8),
                                          Descriptor(0x93, 0x8),
                                          Descriptor(0x9B, 0xA),
                                          0};
// A GDT limit is the offset of the last valid byte: 9 entries of 8 bytes are 72, so the limit is
// 71, or 0x47.
static_assert(sizeof(mGdtEntries) - 1 == 0x47);

// This descriptor and the three after it carry a NULL interface: installing one only makes its
// GUID present and triggers the callbacks waiting for it. PEI keeps the pointer it is given, so
// they need static storage.
EFI_PEI_PPI_DESCRIPTOR mS3SmmInitDoneDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                       EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                   const_cast<EFI_GUID*>(&gEdkiiS3SmmInitDoneGuid), NULL};
EFI_PEI_PPI_DESCRIPTOR mPostScriptTableDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gPeiPostScriptTablePpiGuid), NULL};
EFI_PEI_PPI_DESCRIPTOR mEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                  EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), NULL};
EFI_PEI_PPI_DESCRIPTOR mEndOfS3ResumeDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                       EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                   const_cast<EFI_GUID*>(&gEdkiiEndOfS3ResumeGuid), NULL};

// The loop has no exit, so code after a call to this is never reached.
[[noreturn]] VOID DeadLoop() {
    static volatile UINT64 Released = 0;
    CpuDeadLoopEnter(&Released);
    for (;;) {
        CpuPause();
    }
}

// A failed install only asserts. Where assertions are compiled out the resume carries on without
// that event.
VOID InstallOrAssert(EFI_PEI_PPI_DESCRIPTOR* Descriptor) {
    const EFI_STATUS Status = PeiPpiInstall(Descriptor);
    ASSERT_EFI_ERROR(Status);
    (void)Status;
}

} // namespace

// Sends a message whose GUID is its whole content. A failure is logged and not returned, so the
// resume goes on whether or not SMM got the signal.
VOID EFIAPI SendSmmSignal(IN CONST EFI_GUID* Guid) {
    DEBUG((DEBUG_INFO, "Signal %g to SMM - Enter\n", Guid));
    EFI_PEI_SMM_COMMUNICATION_PPI* Communication = NULL;
    EFI_STATUS Status =
        PeiPpiLocate(&gEfiPeiSmmCommunicationPpiGuid, 0, NULL, reinterpret_cast<VOID**>(&Communication));
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "Locate Smm Communicate Ppi failed (%r)!\n", Status));
        return;
    }
    EFI_SMM_COMMUNICATE_HEADER Header{};
    CopyMem(&Header.HeaderGuid, Guid, sizeof(EFI_GUID));
    Header.MessageLength = 0;
    UINTN Size = SMM_COMMUNICATE_HEADER_SIZE;
    Status = Communication->Communicate(Communication, &Header, &Size);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "SmmCommunicationPpi->Communicate return failure (%r)!\n", Status));
    }
    DEBUG((DEBUG_INFO, "Signal %g to SMM - Exit (%r)\n", Guid, Status));
}

VOID EFIAPI S3ResumeExecuteBootScript(IN ACPI_S3_CONTEXT* AcpiS3Context,
                                      IN BOOT_SCRIPT_EXECUTOR_VARIABLE* EfiBootScriptExecutorVariable) {
    DEBUG((DEBUG_INFO, "S3ResumeExecuteBootScript()\n"));
    if (AcpiVariableSmramDescriptor() != NULL) {
        // Every processor passes through SMM once before SMRAM is locked.
        LocalApicIpiSend(0, 0xC4200);
        // The IPI before this one reaches all processors except the sender, so this processor
        // needs its own, addressed by its APIC ID.
        LocalApicIpiSend(GetInitialApicId(), 0x4200);
        DEBUG((DEBUG_INFO, "Close all SMRAM regions before executing boot script\n"));
        SmramRegionsApply(SmramClose);
        DEBUG((DEBUG_INFO, "Lock all SMRAM regions before executing boot script\n"));
        // Locking has to follow closing, since a locked region can no longer be opened or closed.
        SmramRegionsApply(SmramLock);
        DEBUG((DEBUG_INFO, "Signal S3SmmInitDone\n"));
        InstallOrAssert(&mS3SmmInitDoneDescriptor);
        SendSmmSignal(&gEdkiiS3SmmInitDoneGuid);
    }

    const BOOLEAN Interrupts = CpuInterruptsEnabled();
    // An interrupt between the GDT load and the segment reload would run with selectors that do
    // not match the new table. The previous interrupt state comes back afterwards.
    CpuInterruptsDisable();
    const IA32_DESCRIPTOR Gdtr = {static_cast<UINT16>(sizeof(mGdtEntries) - 1),
                                  reinterpret_cast<UINTN>(mGdtEntries)};
    CpuWriteGdtr(&Gdtr);
    CpuWriteDataSegments(kDataSegment32);
    if (Interrupts) {
        CpuInterruptsEnable();
    }

    PEI_S3_RESUME_STATE* State = NULL;
    if (EFI_ERROR(PeiPoolAllocate(sizeof(PEI_S3_RESUME_STATE), reinterpret_cast<VOID**>(&State)))) {
        StatusCodeReportPlain(kErrorUnrecovered, S3_STATUS_RESUME_FAILED);
        ASSERT(State != NULL);
        DeadLoop();
    }
    DEBUG((DEBUG_INFO, "PeiS3ResumeState - %x\r\n", State));
    // Marks a place on the current stack. Its address, rounded down to 16 bytes (0x...3A8 becomes
    // 0x...3A0), is the stack S3ResumeBootOs will run on. That works because this function never
    // returns and so never gives up its frame.
    volatile UINT64 FrameMark = 0;
    State->ReturnCs = kCodeSegment32;
    // Zero stands for success, and S3ResumeBootOs reports an error for any other value it finds
    // here.
    State->ReturnStatus = 0;
    State->ReturnEntryPoint = reinterpret_cast<UINTN>(S3ResumeBootOs);
    State->ReturnStackPointer = reinterpret_cast<UINTN>(&FrameMark) & ~static_cast<UINTN>(0xF);
    // Zero until something fills it in; S3ResumeBootOs tests it before a 16-bit transfer.
    State->AsmTransferControl = 0;
    IA32_DESCRIPTOR Idtr{};
    // The current IDT is recorded so that S3ResumeBootOs can load it again, whatever table is
    // active by then.
    CpuReadIdtr(&Idtr);
    State->IdtrLimit = Idtr.Limit;
    State->IdtrBase = Idtr.Base;

    StatusCodeReportPlain(EFI_PROGRESS_CODE, S3_STATUS_BOOT_SCRIPT);
    DEBUG((DEBUG_INFO, "transfer control to Standalone Boot Script Executor\r\n"));
    // The stack grows down, so the executor starts at base plus size: base 0x7000 and size 0x8000
    // give 0xF000.
    CpuStackSwitch(reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(
                       static_cast<UINTN>(EfiBootScriptExecutorVariable->BootScriptExecutorEntrypoint)),
                   AcpiS3Context, State,
                   reinterpret_cast<VOID*>(static_cast<UINTN>(AcpiS3Context->BootScriptStackBase +
                                                              AcpiS3Context->BootScriptStackSize)));
    DeadLoop();
}

// Entered through ReturnEntryPoint of the state block, not by a direct call, with the context and
// that same block as its arguments.
VOID EFIAPI S3ResumeBootOs(IN ACPI_S3_CONTEXT* AcpiS3Context, IN PEI_S3_RESUME_STATE* PeiS3ResumeState) {
    const IA32_DESCRIPTOR Idtr = {PeiS3ResumeState->IdtrLimit,
                                  static_cast<UINTN>(PeiS3ResumeState->IdtrBase)};
    // Comes first so that an exception in the steps below reaches the handlers that were in use
    // before the boot script.
    CpuWriteIdtr(&Idtr);
    if (PeiS3ResumeState->ReturnStatus != 0) {
        // A failed boot script is reported as a minor error and the wake-up still goes ahead.
        StatusCodeReportPlain(kErrorMinor, S3_STATUS_BOOT_SCRIPT_ERROR);
    }
    InstallOrAssert(&mPostScriptTableDescriptor);

    const auto* Facs =
        reinterpret_cast<CONST ACPI_FACS_WAKE_FIELDS*>(static_cast<UINTN>(AcpiS3Context->AcpiFacsTable));
    const WAKING_TRANSFER Transfer = ChooseWakingTransfer(Facs);
    // Without a usable vector the end-of-resume events are not raised, and control drops to the
    // error report at the bottom.
    if (Transfer.Mode != WAKING_TRANSFER_MODE::None) {
        InstallOrAssert(&mEndOfPeiDescriptor);
        DEBUG((DEBUG_INFO, "Signal EndOfS3Resume\n"));
        InstallOrAssert(&mEndOfS3ResumeDescriptor);
        // The events and the SMM signal must precede the jump, as control is not expected back
        // from the operating system.
        SendSmmSignal(&gEdkiiEndOfS3ResumeGuid);
        StatusCodeReportPlain(EFI_PROGRESS_CODE, S3_STATUS_OS_WAKE);

        // Small stack for the 64-bit and 32-bit transfers. Its size is a multiple of 16, so the
        // top is aligned like the base. It lives in this frame, which stays valid because the
        // function does not return.
        alignas(16) UINT8 Stack[kWakingStackSize];
        const UINTN StackTop = reinterpret_cast<UINTN>(Stack + sizeof(Stack));
        if (Transfer.Mode == WAKING_TRANSFER_MODE::Long64 ||
            Transfer.Mode == WAKING_TRANSFER_MODE::Protected32) {
            DEBUG((DEBUG_INFO, "%a() Stack Base: 0x%x, Stack Size: 0x%x\n", "S3ResumeBootOs", Stack,
                   static_cast<UINT32>(sizeof(Stack))));
        }
        if (Transfer.Mode == WAKING_TRANSFER_MODE::Long64) {
            DEBUG((DEBUG_INFO, "Transfer from PEI to 64bit OS waking vector - %x\r\n", Transfer.Vector));
            CpuStackSwitch(reinterpret_cast<CPU_STACK_SWITCH_ENTRY>(static_cast<UINTN>(Transfer.Vector)),
                           NULL, NULL, reinterpret_cast<VOID*>(StackTop));
        } else if (Transfer.Mode == WAKING_TRANSFER_MODE::Protected32) {
            DEBUG((DEBUG_INFO, "Transfer to 32bit OS waking vector - %x\r\n", Transfer.Vector));
            // Leaving long mode needs a vector and a stack below 4 GiB.
            ASSERT(Transfer.Vector != 0 && StackTop != 0 && StackTop <= MAX_UINT32);
            // Tested again because the assertion may be compiled out: a stack above 4 GiB would be
            // cut short by the cast, so the jump is skipped and the error path taken.
            if (StackTop <= MAX_UINT32) {
                CpuLeaveLongModeJump(kCodeSegment32, static_cast<UINT32>(Transfer.Vector),
                                     static_cast<UINT32>(StackTop));
            }
        } else {
            DEBUG((DEBUG_INFO, "Transfer to 16bit OS waking vector - %x\r\n", Transfer.Vector));
            const auto TransferControl = reinterpret_cast<PEI_S3_ASM_TRANSFER_CONTROL>(
                static_cast<UINTN>(PeiS3ResumeState->AsmTransferControl));
            // The 16-bit jump needs a routine supplied through the state block. With none, control
            // falls through to the error report.
            if (TransferControl != NULL) {
                TransferControl(static_cast<UINT32>(Transfer.Vector), 0);
            }
        }
    }
    // Reached when no vector was chosen, when a transfer was skipped, or if one came back.
    StatusCodeReportPlain(kErrorUnrecovered, S3_STATUS_OS_WAKE_ERROR);
    DeadLoop();
}
