// Delayed dispatch: PEIMs register callbacks to run once a delay has passed (in microseconds of the ACPI
// timer), optionally in a group that can be waited for. The table lives in a GUID HOB, so it moves with the
// HOB list; the dispatcher runs due entries between PEIMs, and the end of PEI drains the table.
#include "Library/PeiAcpiTimerLib.h"
#include "Library/PeiHobLib.h"
#include "Library/PeiReportStatusCodeLib.h"
#include "PhaseOneKernel.h"
#include "Ppi/PeiPhaseEvents.h"

namespace {

constexpr EFI_STATUS_CODE_TYPE kErrorMajor = EFI_ERROR_CODE | 0x80000000;
constexpr EFI_STATUS_CODE_VALUE kDelayedDispatchTimeout = 0x03020006;
// Keeps the low 24 bits of the counter, so tick differences are taken modulo 0x1000000.
constexpr UINT32 kTimerMask = 0x00FFFFFF;

EFI_DELAYED_DISPATCH_PPI gDelayedDispatchPpi = {PeiDelayedDispatchRegister, PeiDelayedDispatchWaitOnEvent};
EFI_PEI_PPI_DESCRIPTOR gDelayedDispatchPpiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiPeiDelayedDispatchPpiGuid), &gDelayedDispatchPpi};
// Ties the end-of-PEI signal to PeiDelayedDispatchOnEndOfPei, which empties the table.
const EFI_PEI_NOTIFY_DESCRIPTOR gDelayedDispatchEndOfPeiNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID*>(&gEfiEndOfPeiSignalPpiGuid), PeiDelayedDispatchOnEndOfPei};

// Looks the HOB up anew instead of using the pointer cached in the instance. A missing HOB is
// reported as an assert and gives NULL, which the PPI functions turn into EFI_UNSUPPORTED.
DelayedDispatchTableData* DelayedDispatchTableGet() {
    VOID* Hob = FirstGuidHobFind(&gDelayedDispatchTableGuid);
    if (Hob == NULL) {
        DEBUG((DEBUG_ERROR, "%a - Delayed Dispatch Hob not available.\n", "GetDelayedDispatchTable"));
        ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
        return NULL;
    }
    // The table starts right behind the GUID HOB header, so stepping over one header reaches it.
    return reinterpret_cast<DelayedDispatchTableData*>(static_cast<EFI_HOB_GUID_TYPE*>(Hob) + 1);
}

} // namespace

// Turns the wrapping counter into a running time in microseconds by adding up tick differences in
// the instance. The first call starts from the raw counter value, not from zero, so just the
// difference between two results has a meaning.
UINT64 DelayedDispatchNow(CoreInstance* Instance) {
    TimerExtensionState& Timer = Instance->TimerExtension;
    const UINT32 Count = PmTimerRead() & kTimerMask;
    // The mask makes a wrap harmless: with LastCount 0xFFFFF0 and Count 0x000010, the masked
    // difference is 0x20, so 32 ticks are added.
    if (!Timer.Started) {
        Timer.Ticks = Count;
        Timer.Started = TRUE;
    } else {
        // The counter wraps every 4.7 s; reads come far more often than that.
        Timer.Ticks += (Count - Timer.LastCount) & kTimerMask;
    }
    Timer.LastCount = Count;
    return static_cast<UINT32>(PmTicksToNanoseconds(Timer.Ticks) / 1000);
}

// Makes sure the instance points at a table: it keeps a pointer already set, else adopts a table
// found in the HOB list, else creates one. If the HOB cannot be created the pointer stays NULL,
// and PeiDispatcher then skips delayed entries.
VOID DelayedDispatchSetup(CoreInstance* Instance) {
    if (Instance->DelayedDispatchTable != NULL) {
        return;
    }
    // A length below the header size ends the walk too, because a length of zero would keep it on
    // the same HOB forever.
    for (auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(Instance->HobList);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && Hob->HobLength >= sizeof(EFI_HOB_GENERIC_HEADER);
         Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength)) {
        // The length is checked as well as the GUID, so a HOB too short to hold the whole table is
        // not adopted.
        if (Hob->HobType == EFI_HOB_TYPE_GUID_EXTENSION &&
            Hob->HobLength >= sizeof(EFI_HOB_GUID_TYPE) + sizeof(DelayedDispatchTableData) &&
            CompareGuid(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob)->Name, &gDelayedDispatchTableGuid)) {
            // Returning here skips the PPI and the notification below, which are installed
            // together with a newly created HOB.
            Instance->DelayedDispatchTable = reinterpret_cast<EFI_HOB_GUID_TYPE*>(Hob) + 1;
            return;
        }
    }
    VOID* Hob = NULL;
    if (EFI_ERROR(HobCreate(Instance, EFI_HOB_TYPE_GUID_EXTENSION,
                            sizeof(EFI_HOB_GUID_TYPE) + sizeof(DelayedDispatchTableData), &Hob))) {
        return;
    }
    auto* GuidHob = static_cast<EFI_HOB_GUID_TYPE*>(Hob);
    CopyMem(&GuidHob->Name, &gDelayedDispatchTableGuid, sizeof(EFI_GUID));
    // Zeroing sets Count to 0, which marks the table as empty.
    ZeroMem(GuidHob + 1, sizeof(DelayedDispatchTableData));
    Instance->DelayedDispatchTable = GuidHob + 1;
    // Installed after the HOB is complete, because the PPI's functions look the table up there as
    // soon as they are called.
    EFI_STATUS Status = PpiInstallList(Instance, &gDelayedDispatchPpiDescriptor, FALSE);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a Failed to install Delayed Dispatch PPI: %r!\n", "PeiDispatcher", Status));
        ASSERT_EFI_ERROR(Status);
    }
    Status = PpiNotifyList(Instance, &gDelayedDispatchEndOfPeiNotify, FALSE);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a Failed to notify Delayed Dispatch on End of Pei: %r!\n", "PeiDispatcher",
               Status));
        ASSERT_EFI_ERROR(Status);
    }
}

// Runs the entries whose time has come and tells whether a callback ran. Without a group it makes
// a single pass; with one it repeats until a pass meets no entry of that group or the deadline is
// over. The group decides how long to go on, not what runs: due entries of other groups run as
// well.
BOOLEAN DelayedDispatchDispatcher(CoreInstance* Instance, DelayedDispatchTableData* Table,
                                  CONST EFI_GUID* DelayedGroupId) {
    // Taken once, so the limit covers all passes of this call together.
    const UINT64 Deadline = DelayedDispatchNow(Instance) + DELAYED_DISPATCH_COMPLETION_TIMEOUT;
    BOOLEAN Ran = FALSE;
    BOOLEAN FirstPass = TRUE;
    BOOLEAN GroupPresent = FALSE;
    while (Table->Count != 0 && (FirstPass || GroupPresent)) {
        FirstPass = FALSE;
        GroupPresent = FALSE;
        ++Table->DispatchCount;
        // One time serves the whole pass, so entries are all judged against the same moment.
        const UINT64 Now = DelayedDispatchNow(Instance);
        if (Now > Deadline) {
            DEBUG((DEBUG_ERROR, "%a - DelayedDispatch Completion timeout!\n", "DelayedDispatchDispatcher"));
            StatusCodeReportPlain(kErrorMajor, kDelayedDispatchTimeout);
            ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
            // Giving up drops the whole table, entries of other groups included.
            Table->Count = 0;
            return Ran;
        }
        // Index moves on just for entries that stay. After a removal the next entry has slid into
        // the same slot and must be looked at there.
        for (UINTN Index = 0; Index < Table->Count && Index < DELAYED_DISPATCH_MAX_ENTRIES;) {
            DelayedCallRecord* Entry = &Table->Entries[Index];
            // Tested before the due time, so an entry still waiting keeps the group's loop going.
            // An entry that runs and is removed in this pass also sets the flag, which costs one
            // more pass to see that the group is gone.
            if (DelayedGroupId != NULL && CompareGuid(&Entry->DelayedGroupId, DelayedGroupId)) {
                GroupPresent = TRUE;
            }
            if (Now < Entry->TriggerTime) {
                ++Index;
                continue;
            }
            DEBUG((DEBUG_ERROR, "Delayed dispatch entry %d @ %p, Target=%d, Act=%d Disp=%d\n", (UINT32)Index,
                   Entry->Function, (UINT32)Entry->TriggerTime, (UINT32)Now, Table->DispatchCount));
            Entry->RequestedDelay = 0;
            // The callback works on local copies of the context and delay, which are stored in the
            // entry after it returns.
            UINT64 Context = Entry->Context;
            UINT32 NewDelay = 0;
            Entry->Function(&Context, &NewDelay);
            // The callback may have registered entries: the table is read again.
            Entry = &Table->Entries[Index];
            Entry->Context = Context;
            Entry->RequestedDelay = NewDelay;
            Ran = TRUE;
            DEBUG((DEBUG_ERROR, "Delayed dispatch Function returned delay=%d\n", NewDelay));
            // A nonzero delay arms the same entry again; zero means the callback is finished and
            // the entry goes.
            if (NewDelay != 0) {
                if (NewDelay > DELAYED_DISPATCH_MAX_DELAY) {
                    DEBUG((DEBUG_ERROR, "%a Illegal new delay %d requested\n", "DelayedDispatchDispatcher",
                           NewDelay));
                    ReportAssert(__FILE__, __LINE__, "((BOOLEAN)(0==1))");
                    // An overlong delay is cut to the maximum, so the entry stays armed instead of
                    // being lost.
                    NewDelay = DELAYED_DISPATCH_MAX_DELAY;
                    Entry->RequestedDelay = NewDelay;
                }
                // Counted from the start of the pass, not from the callback's return, so time
                // spent in callbacks is part of the delay.
                Entry->TriggerTime = Now + NewDelay;
                ++Index;
                continue;
            }
            // Count drops first, so the copy ends at the old last entry. Removing slot 1 of 4 sets
            // Count to 3 and copies slot 2 to 1 and slot 3 to 2, which keeps the order of
            // registration.
            --Table->Count;
            for (UINTN Later = Index; Later < Table->Count; ++Later) {
                Table->Entries[Later] = Table->Entries[Later + 1];
            }
        }
    }
    return Ran;
}

// Appends an entry at slot Count and turns its delay into an absolute trigger time. The parameters
// and the free space are checked before the table is touched, so a refused call leaves it
// unchanged.
EFI_STATUS EFIAPI PeiDelayedDispatchRegister(IN EFI_DELAYED_DISPATCH_PPI* This,
                                             IN EFI_DELAYED_DISPATCH_FUNCTION Function, IN UINT64 Context,
                                             IN EFI_GUID* DelayedGroupId, IN UINT32 Delay) {
    if (Delay > DELAYED_DISPATCH_MAX_DELAY || This == NULL || Function == NULL) {
        DEBUG((DEBUG_ERROR, "%a Invalid parameter. Function: %Lx, Delay: %u, This: %p\n",
               "PeiDelayedDispatchRegister", (UINT64) reinterpret_cast<UINTN>(Function), Delay, This));
        return EFI_INVALID_PARAMETER;
    }
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    DelayedDispatchTableData* DelayedDispatchTable = DelayedDispatchTableGet();
    if (DelayedDispatchTable == NULL) {
        DEBUG((DEBUG_ERROR, "%a Unable to locate dispatch table\n", "PeiDelayedDispatchRegister"));
        return EFI_UNSUPPORTED;
    }
    ASSERT(DelayedDispatchTable->Count <= 8);
    if (DelayedDispatchTable->Count >= DELAYED_DISPATCH_MAX_ENTRIES) {
        DEBUG((DEBUG_ERROR, "%a Too many entries requested\n", "PeiDelayedDispatchRegister"));
        return EFI_OUT_OF_RESOURCES;
    }
    DelayedCallRecord& Entry = DelayedDispatchTable->Entries[DelayedDispatchTable->Count];
    Entry.Function = Function;
    Entry.Context = Context;
    Entry.TriggerTime = Delay + DelayedDispatchNow(Instance);
    if (DelayedGroupId != NULL) {
        CopyMem(&Entry.DelayedGroupId, DelayedGroupId, sizeof(EFI_GUID));
    } else {
        // An all-zero group marks an entry that belongs to none; PeiDelayedDispatchWaitOnEvent
        // refuses that value.
        ZeroMem(&Entry.DelayedGroupId, sizeof(EFI_GUID));
    }
    Entry.RequestedDelay = Delay;
    // Raised after the fields are filled, because the dispatcher treats the slots below Count as
    // complete.
    ++DelayedDispatchTable->Count;
    EFI_GUID Group;
    CopyMem(&Group, &Entry.DelayedGroupId, sizeof(Group));
    DEBUG((DEBUG_INFO, "%a  Adding dispatch Entry\n", "PeiDelayedDispatchRegister"));
    DEBUG((DEBUG_INFO, "    Requested Delay = %d\n", Delay));
    DEBUG((DEBUG_INFO, "    Trigger Time = %d\n", (UINT32)Entry.TriggerTime));
    DEBUG((DEBUG_INFO, "    Context = 0x%016lx\n", Context));
    DEBUG((DEBUG_INFO, "    Function = %Lx\n", (UINT64) reinterpret_cast<UINTN>(Function)));
    DEBUG((DEBUG_INFO, "    DelayedGroupId = %g\n", &Group));
    // With no delay the entry is already due, so a pass runs before returning. Other due entries
    // in the table run in it too.
    if (Delay == 0) {
        DelayedDispatchDispatcher(Instance, DelayedDispatchTable, NULL);
    }
    return EFI_SUCCESS;
}

// Waits by running the dispatcher's passes in place, so callbacks execute on the caller's stack.
// EFI_SUCCESS means that the wait has ended, by the group leaving the table or by the deadline.
EFI_STATUS EFIAPI PeiDelayedDispatchWaitOnEvent(IN EFI_DELAYED_DISPATCH_PPI*, IN EFI_GUID DelayedGroupId) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    DelayedDispatchTableData* DelayedDispatchTable = DelayedDispatchTableGet();
    if (DelayedDispatchTable == NULL) {
        DEBUG((DEBUG_ERROR, "%a Unable to locate dispatch table\n", "PeiDelayedDispatchWaitOnEvent"));
        return EFI_UNSUPPORTED;
    }
    if (IsZeroBuffer(&DelayedGroupId, sizeof(DelayedGroupId))) {
        DEBUG((DEBUG_ERROR, "%a Delayed Group ID is a null GUID\n", "PeiDelayedDispatchWaitOnEvent"));
        return EFI_UNSUPPORTED;
    }
    DEBUG((DEBUG_INFO, "Delayed dispatch on %g. Count=%d, DispatchCount=%d\n", &DelayedGroupId,
           DelayedDispatchTable->Count, DelayedDispatchTable->DispatchCount));
    DelayedDispatchDispatcher(Instance, DelayedDispatchTable, &DelayedGroupId);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiDelayedDispatchOnEndOfPei(IN EFI_PEI_SERVICES** PeiServices,
                                               IN EFI_PEI_NOTIFY_DESCRIPTOR*, IN VOID*) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    DelayedDispatchTableData* DelayedDispatchTable = DelayedDispatchTableGet();
    if (DelayedDispatchTable == NULL) {
        DEBUG((DEBUG_ERROR, "%a Unable to locate dispatch table\n", "PeiDelayedDispatchOnEndOfPei"));
        return EFI_UNSUPPORTED;
    }
    // Each call makes a single pass, so the loop polls until the last entry returns a zero delay.
    // A callback that keeps asking for a new delay keeps the end of PEI waiting.
    while (DelayedDispatchTable->Count != 0) {
        DelayedDispatchDispatcher(Instance, DelayedDispatchTable, NULL);
    }
    DEBUG((DEBUG_ERROR, "%a Count of dispatch cycles is %d\n", "PeiDelayedDispatchOnEndOfPei",
           DelayedDispatchTable->DispatchCount));
    return EFI_SUCCESS;
}
