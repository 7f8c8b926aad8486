// The hypervisor's processor hot-plug register block, one MM CPU I/O access per register, and the scan that
// collects the processors with events.
#include "CoreArrivalHandler.h"
#include "Library/DebugLib.h"

namespace {

// Register traffic funnels through Access, which needs mMmCpuIo to be located already and sends a
// failed access to CpuHotplugFatal, so the wrappers around it return no status. On a read, Value
// only initialises the buffer. The block is stateful: a selector is written first, then a command,
// and the data or status read afterwards refers to that selection. QemuCpuhpCollectApicIds repeats
// this sequence to walk the pending events and sort them into additions and removals.
UINT64 Access(BOOLEAN Write, EFI_MM_IO_WIDTH Width, UINT16 Port, UINT64 Value, const CHAR8* Accessor) {
    UINT64 Data = Value;
    const EFI_STATUS Status = Write ? mMmCpuIo->Io.Write(mMmCpuIo, Width, Port, 1, &Data)
                                    : mMmCpuIo->Io.Read(mMmCpuIo, Width, Port, 1, &Data);
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "%a: %r\n", Accessor, Status));
        CpuHotplugFatal(__FILE__, __LINE__);
    }
    return Data;
}

} // namespace

UINT32 QemuCpuhpReadCommandData2() {
    return static_cast<UINT32>(
        Access(FALSE, MM_IO_UINT32, QEMU_CPUHP_R_CMD_DATA2, 0, "QemuCpuhpReadCommandData2"));
}

UINT8 QemuCpuhpReadCpuStatus() {
    return static_cast<UINT8>(Access(FALSE, MM_IO_UINT8, QEMU_CPUHP_R_CPU_STAT, 0, "QemuCpuhpReadCpuStatus"));
}

// What this returns depends on the last command: a selector after QEMU_CPUHP_CMD_GET_PENDING, an
// APIC ID after QEMU_CPUHP_CMD_GET_ARCH_ID.
UINT32 QemuCpuhpReadCommandData() {
    return static_cast<UINT32>(
        Access(FALSE, MM_IO_UINT32, QEMU_CPUHP_RW_CMD_DATA, 0, "QemuCpuhpReadCommandData"));
}

VOID QemuCpuhpWriteCpuSelector(IN UINT32 Selector) {
    Access(TRUE, MM_IO_UINT32, QEMU_CPUHP_W_CPU_SEL, Selector, "QemuCpuhpWriteCpuSelector");
}

// Acts on the processor selected last, so EjectCpu writes the selector immediately before the
// eject bit.
VOID QemuCpuhpWriteCpuStatus(IN UINT8 CpuStatus) {
    Access(TRUE, MM_IO_UINT8, QEMU_CPUHP_W_CPU_STAT, CpuStatus, "QemuCpuhpWriteCpuStatus");
}

VOID QemuCpuhpWriteCommand(IN UINT8 Command) {
    Access(TRUE, MM_IO_UINT8, QEMU_CPUHP_W_CMD, Command, "QemuCpuhpWriteCommand");
}

// ApicIdCount limits additions and removals separately. On an error the arrays and counts may be
// partly filled, and the caller must not use them.
EFI_STATUS QemuCpuhpCollectApicIds(OUT APIC_ID* PluggedApicIds, OUT UINT32* PluggedCount,
                                   OUT APIC_ID* ToUnplugApicIds, OUT UINT32* ToUnplugSelectors,
                                   OUT UINT32* ToUnplugCount, IN UINT32 ApicIdCount) {
    constexpr const CHAR8* kName = "QemuCpuhpCollectApicIds";
    *PluggedCount = 0;
    *ToUnplugCount = 0;
    const UINT32 EntryCount = mCpuHotPlugData->ArrayLength;
    UINT32 CurrentSelector = 0;
    while (CurrentSelector < EntryCount) {
        QemuCpuhpWriteCpuSelector(CurrentSelector);
        QemuCpuhpWriteCommand(QEMU_CPUHP_CMD_GET_PENDING);
        const UINT32 PendingSelector = QemuCpuhpReadCommandData();
        // The search for a pending event starts at the current selector and wraps. The scan clears
        // no event, so a smaller answer means that the remaining events were already seen.
        if (PendingSelector < CurrentSelector) {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u PendingSelector=%u: wrap-around\n", kName,
                   CurrentSelector, PendingSelector));
            break;
        }
        // A pending selector past the slots ends the scan as a wrap-around does: the next selector would
        // start the scan again, or leave the slots.
        if (PendingSelector >= EntryCount) {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u PendingSelector=%u: past the slots\n", kName,
                   CurrentSelector, PendingSelector));
            break;
        }
        // No selector is written before this read: the pending command has moved the selection to
        // PendingSelector, and the status is that processor's.
        const UINT8 CpuStatus = QemuCpuhpReadCpuStatus();
        const BOOLEAN Insert = (CpuStatus & QEMU_CPUHP_STAT_INSERT) != 0 ? TRUE : FALSE;
        const BOOLEAN FirmwareRemove = (CpuStatus & QEMU_CPUHP_STAT_FW_REMOVE) != 0 ? TRUE : FALSE;
        // An event for a processor that is not enabled, or an insert that is also a removal.
        if ((Insert || FirmwareRemove) &&
            ((CpuStatus & QEMU_CPUHP_STAT_ENABLED) == 0 || (Insert && FirmwareRemove))) {
            DEBUG((DEBUG_ERROR, "%a: CurrentSelector=%u CpuStatus=0x%x: inconsistent CPU status\n", kName,
                   CurrentSelector, CpuStatus));
            return EFI_PROTOCOL_ERROR;
        }
        // These stay NULL for an ignored removal, which then skips the store below but still moves
        // the scan on.
        APIC_ID* ExtendIds = NULL;
        UINT32* ExtendSels = NULL;
        UINT32* ExtendCount = NULL;
        if (Insert) {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u: insert\n", kName, CurrentSelector));
            ExtendIds = PluggedApicIds;
            ExtendCount = PluggedCount;
        } else if (FirmwareRemove) {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u: fw_remove\n", kName, CurrentSelector));
            ExtendIds = ToUnplugApicIds;
            ExtendSels = ToUnplugSelectors;
            ExtendCount = ToUnplugCount;
        } else if ((CpuStatus & QEMU_CPUHP_STAT_REMOVE) != 0) {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u: remove (ignored)\n", kName, CurrentSelector));
        } else {
            DEBUG((DEBUG_VERBOSE, "%a: CurrentSelector=%u: no event\n", kName, CurrentSelector));
            // The block answers with a selector even when nothing is pending; a status without any
            // event bit is how that shows.
            break;
        }
        if (ExtendIds != NULL) {
            // Tested before the store. The count grows by one at a time, so equality is enough:
            // with a limit of 3, a fourth event of the same kind fails here.
            if (*ExtendCount == ApicIdCount) {
                DEBUG((DEBUG_ERROR, "%a: APIC ID array too small\n", kName));
                return EFI_BUFFER_TOO_SMALL;
            }
            QemuCpuhpWriteCommand(QEMU_CPUHP_CMD_GET_ARCH_ID);
            const APIC_ID NewApicId = QemuCpuhpReadCommandData();
            DEBUG((DEBUG_VERBOSE, "%a: ApicId=0x%08x\n", kName, NewApicId));
            ExtendIds[*ExtendCount] = NewApicId;
            if (ExtendSels != NULL) {
                // The eject addresses a processor by selector, while its slot is found by APIC ID,
                // so a removal has to carry both.
                ExtendSels[*ExtendCount] = PendingSelector;
            }
            ++*ExtendCount;
        }
        // With 4 slots and an event only at 2, the first pass jumps from 0 to 2 and continues at
        // 3; the next answer is 2 again, below 3, and ends the loop.
        CurrentSelector = PendingSelector + 1;
    }
    DEBUG((DEBUG_VERBOSE, "%a: PluggedCount=%u ToUnplugCount=%u\n", kName, *PluggedCount, *ToUnplugCount));
    return EFI_SUCCESS;
}
