// The PPI database: installed PPIs in installation order, callback notifications (run at once when a
// matching PPI arrives) and dispatch notifications (run between PEIMs). The tables hold pointers to the
// installers' descriptors and grow into new pool blocks; PEI pool is never freed.
#include "PhaseOneKernel.h"

namespace {

// Returns the address of the instance's own ServicesPointer field, not a copy of it. The services
// below get their CoreInstance back from that address through CORE_INSTANCE_FROM_SERVICES, so a
// copy held elsewhere would not lead back to the instance.
CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

// Grows a table by Growth zeroed entries; the old block stays in the pool.
template <typename Table> BOOLEAN TableGrow(CoreInstance* Instance, Table& State, UINTN Growth) {
    // CoreInstanceStart zeroes the instance, so a table starts with capacity 0 and its first entry
    // already comes through here. Capacity rises by a fixed step: with a Growth of 8 it goes 0, 8,
    // 16.
    const UINTN NewCapacity = State.Capacity + Growth;
    VOID* TempPtr = NULL;
    if (EFI_ERROR(PeiAllocatePool(ServicesOf(Instance), NewCapacity * sizeof(PpiTableEntry), &TempPtr))) {
        TempPtr = NULL;
    }
    // clang-format off
    ASSERT(TempPtr != ((void *) 0));
    // clang-format on
    if (TempPtr == NULL) {
        // State is still untouched here, so the old block and its entries stay valid and the
        // caller only has to restore its counts.
        return FALSE;
    }
    ZeroMem(TempPtr, NewCapacity * sizeof(PpiTableEntry));
    // On the first growth there is no old block to copy from.
    if (State.Count != 0) {
        CopyMem(TempPtr, State.Entries, State.Count * sizeof(PpiTableEntry));
    }
    State.Entries = static_cast<PpiTableEntry*>(TempPtr);
    State.Capacity = NewCapacity;
    return TRUE;
}

// Selects the table that the indexes N0 and N1 of NotificationsRun refer to.
enum class NotifyKind { Callback, Dispatch };

// Runs the notifications [N0, N1) of one table against the PPIs [P0, P1): every pair with one GUID, in
// registration and then installation order. The ranges are fixed here even when the routines install PPIs
// or register notifications; the tables may move meanwhile, so their entries are read again each time.
VOID NotificationsRun(CoreInstance* Instance, NotifyKind Kind, UINTN P0, UINTN P1, UINTN N0, UINTN N1) {
    // Both ranges are half-open, so an empty one runs nothing. With PPIs [5, 7) and notifications
    // [0, 2), notification 0 is tried against PPIs 5 and 6 before notification 1 is tried against
    // either.
    for (UINTN Notify = N0; Notify < N1; ++Notify) {
        for (UINTN Index = P0; Index < P1; ++Index) {
            EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor =
                Kind == NotifyKind::Callback ? Instance->CallbackNotifyTable.Entries[Notify].Notify
                                             : Instance->DispatchNotifyTable.Entries[Notify].Notify;
            EFI_PEI_PPI_DESCRIPTOR* Ppi = Instance->PpiTable.Entries[Index].Ppi;
            if (!PpiGuidEqual(Descriptor->Guid, Ppi->Guid)) {
                continue;
            }
            DEBUG((DEBUG_INFO, "Notify: PPI Guid: %g, Peim notify entry point: %p\n", Descriptor->Guid,
                   Descriptor->Notify));
            // The routine may install PPIs or register notifications itself; those calls run their
            // own callbacks, nested, before this one returns. Its status is not looked at, so a
            // failing routine does not keep the later ones from running.
            Descriptor->Notify(const_cast<EFI_PEI_SERVICES**>(ServicesOf(Instance)), Descriptor, Ppi->Ppi);
        }
    }
}

// A pointer moved by the migration; written back only when it changed, since descriptors may lie in
// read-only image data.
template <typename T>
VOID PointerFieldConvert(const CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, T*& Field) {
    const UINTN Converted = PointerConvert(Instance, SecCoreData, reinterpret_cast<UINTN>(Field));
    if (Converted != reinterpret_cast<UINTN>(Field)) {
        Field = reinterpret_cast<T*>(Converted);
    }
}

// Needs State.Entries to point at the moved table already; SecondEntry shifts it before this runs.
// Each entry is converted first and the descriptor is then reached through the new pointer, so
// that the fields are corrected in the copy that stays in use.
template <typename Table>
VOID TableConvert(const CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, Table& State,
                  BOOLEAN Notifications) {
    for (UINTN Index = 0; Index < State.Count; ++Index) {
        PointerFieldConvert(Instance, SecCoreData, State.Entries[Index].Raw);
        if (Notifications) {
            EFI_PEI_NOTIFY_DESCRIPTOR* Descriptor = State.Entries[Index].Notify;
            PointerFieldConvert(Instance, SecCoreData, Descriptor->Guid);
            // The notification routine may have moved as well. Its pointer follows the same rule
            // as the other fields and is written only if it changed.
            VOID* Notify = reinterpret_cast<VOID*>(Descriptor->Notify);
            const UINTN Converted = PointerConvert(Instance, SecCoreData, reinterpret_cast<UINTN>(Notify));
            if (Converted != reinterpret_cast<UINTN>(Notify)) {
                Descriptor->Notify = reinterpret_cast<EFI_PEIM_NOTIFY_ENTRY_POINT>(Converted);
            }
        } else {
            EFI_PEI_PPI_DESCRIPTOR* Descriptor = State.Entries[Index].Ppi;
            PointerFieldConvert(Instance, SecCoreData, Descriptor->Guid);
            // Only the pointer to the interface is converted here; pointers stored inside the
            // interface are left as they are.
            PointerFieldConvert(Instance, SecCoreData, Descriptor->Ppi);
        }
    }
}

} // namespace

// Compares the 16 bytes of a GUID as four 32-bit words. The loads are unaligned because a GUID in
// image data need not lie on a 4-byte boundary. Neither pointer may be NULL.
BOOLEAN PpiGuidEqual(CONST EFI_GUID* A, CONST EFI_GUID* B) {
    const auto* Left = reinterpret_cast<const UINT32*>(A);
    const auto* Right = reinterpret_cast<const UINT32*>(B);
    for (UINTN Word = 0; Word < 4; ++Word) {
        if (LoadUnaligned32(Left + Word) != LoadUnaligned32(Right + Word)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Works in two steps: the whole list is appended first, then the callbacks run, so a callback for
// the first PPI can already locate the last. Single takes one descriptor and ignores the terminate
// flag, which lets the SEC list be walked one descriptor at a time. Otherwise the last descriptor
// must carry that flag, since nothing else ends the walk.
EFI_STATUS PpiInstallList(CoreInstance* Instance, CONST EFI_PEI_PPI_DESCRIPTOR* PpiList, BOOLEAN Single) {
    if (PpiList == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    PpiTableState& Table = Instance->PpiTable;
    const UINTN StartCount = Table.Count;
    for (;;) {
        if ((PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
            // The whole list is refused: what this call appended is dropped before any callback saw it.
            Table.Count = StartCount;
            DEBUG((DEBUG_ERROR, "ERROR -> InstallPpi: %g %p\n", PpiList->Guid, PpiList->Ppi));
            return EFI_INVALID_PARAMETER;
        }
        if (Table.Count == Table.Capacity && !TableGrow(Instance, Table, PPI_TABLE_GROWTH)) {
            Table.Count = StartCount;
            return EFI_OUT_OF_RESOURCES;
        }
        DEBUG((DEBUG_INFO, "Install PPI: %g\n", PpiList->Guid));
        Table.Entries[Table.Count++].Ppi = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(PpiList);
        if (Single || (PpiList->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
            break;
        }
        ++PpiList;
    }
    // Table.Count is read once, before any callback runs. With 5 PPIs present and 3 added, the
    // range is [5, 8); a PPI that a callback installs gets index 8 and is served by its own
    // install call.
    NotificationsRun(Instance, NotifyKind::Callback, StartCount, Table.Count, 0,
                     Instance->CallbackNotifyTable.Count);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiInstallPpi(IN CONST EFI_PEI_SERVICES** PeiServices,
                                IN CONST EFI_PEI_PPI_DESCRIPTOR* PpiList) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    return PpiInstallList(Instance, PpiList, FALSE);
}

EFI_STATUS EFIAPI PeiReInstallPpi(IN CONST EFI_PEI_SERVICES** PeiServices,
                                  IN CONST EFI_PEI_PPI_DESCRIPTOR* OldPpi,
                                  IN CONST EFI_PEI_PPI_DESCRIPTOR* NewPpi) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    if (OldPpi == NULL || NewPpi == NULL || (NewPpi->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) {
        return EFI_INVALID_PARAMETER;
    }
    PpiTableState& Table = Instance->PpiTable;
    for (UINTN Index = 0; Index < Table.Count; ++Index) {
        // The match is on the descriptor's address, not its GUID, so the caller must pass the
        // pointer that was installed, such as the one PeiLocatePpi returns.
        if (Table.Entries[Index].Ppi != OldPpi) {
            continue;
        }
        DEBUG((DEBUG_INFO, "Reinstall PPI: %g\n", NewPpi->Guid));
        // Replacing the entry in place keeps its position, and so its instance number among PPIs
        // with the same GUID. It happens before the callbacks, so a routine that locates the PPI
        // gets the new one.
        Table.Entries[Index].Ppi = const_cast<EFI_PEI_PPI_DESCRIPTOR*>(NewPpi);
        NotificationsRun(Instance, NotifyKind::Callback, Index, Index + 1, 0,
                         Instance->CallbackNotifyTable.Count);
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI PeiLocatePpi(IN CONST EFI_PEI_SERVICES** PeiServices, IN CONST EFI_GUID* Guid,
                               IN UINTN Instance, IN OUT EFI_PEI_PPI_DESCRIPTOR** PpiDescriptor,
                               IN OUT VOID** Ppi) {
    CoreInstance* Private = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    const PpiTableState& Table = Private->PpiTable;
    UINTN Seen = 0;
    for (UINTN Index = 0; Index < Table.Count; ++Index) {
        EFI_PEI_PPI_DESCRIPTOR* Descriptor = Table.Entries[Index].Ppi;
        if (!PpiGuidEqual(Descriptor->Guid, Guid)) {
            continue;
        }
        // Instance counts matches from zero in installation order. For GUIDs A, B, A and Instance
        // 1, the first A is passed over with Seen at 0, B never counts, and the second A is
        // returned.
        if (Seen++ != Instance) {
            continue;
        }
        // Either output may be NULL when the caller does not want it. When nothing matches, both
        // are left unchanged.
        if (PpiDescriptor != NULL) {
            *PpiDescriptor = Descriptor;
        }
        if (Ppi != NULL) {
            *Ppi = Descriptor->Ppi;
        }
        return EFI_SUCCESS;
    }
    return EFI_NOT_FOUND;
}

EFI_STATUS PpiNotifyList(CoreInstance* Instance, CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList,
                         BOOLEAN Single) {
    if (NotifyList == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    CallbackNotifyTableState& Callbacks = Instance->CallbackNotifyTable;
    DispatchNotifyTableState& Dispatches = Instance->DispatchNotifyTable;
    // One list may hold both kinds of notification, so both counts are saved and both are restored
    // if any descriptor fails.
    const UINTN CallbackStart = Callbacks.Count;
    const UINTN DispatchStart = Dispatches.Count;
    for (;;) {
        if ((NotifyList->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0) {
            Callbacks.Count = CallbackStart;
            Dispatches.Count = DispatchStart;
            DEBUG((DEBUG_ERROR, "ERROR -> NotifyPpi: %g %p\n", NotifyList->Guid, NotifyList->Notify));
            return EFI_INVALID_PARAMETER;
        }
        BOOLEAN Grown = TRUE;
        // The callback flag decides: a descriptor that also carries another notify type still goes
        // only into the callback table.
        if ((NotifyList->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0) {
            if (Callbacks.Count == Callbacks.Capacity) {
                Grown = TableGrow(Instance, Callbacks, CALLBACK_NOTIFY_TABLE_GROWTH);
            }
            if (Grown) {
                Callbacks.Entries[Callbacks.Count++].Notify =
                    const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(NotifyList);
            }
        } else {
            if (Dispatches.Count == Dispatches.Capacity) {
                Grown = TableGrow(Instance, Dispatches, DISPATCH_NOTIFY_TABLE_GROWTH);
            }
            if (Grown) {
                Dispatches.Entries[Dispatches.Count++].Notify =
                    const_cast<EFI_PEI_NOTIFY_DESCRIPTOR*>(NotifyList);
            }
        }
        if (!Grown) {
            Callbacks.Count = CallbackStart;
            Dispatches.Count = DispatchStart;
            return EFI_OUT_OF_RESOURCES;
        }
        DEBUG((DEBUG_INFO, "Register PPI Notify: %g\n", NotifyList->Guid));
        if (Single || (NotifyList->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) {
            break;
        }
        ++NotifyList;
    }
    // New callback notifications see every PPI installed so far; new dispatch notifications wait for the
    // next dispatch pass.
    NotificationsRun(Instance, NotifyKind::Callback, 0, Instance->PpiTable.Count, CallbackStart,
                     Callbacks.Count);
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI PeiNotifyPpi(IN CONST EFI_PEI_SERVICES** PeiServices,
                               IN CONST EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES(PeiServices);
    return PpiNotifyList(Instance, NotifyList, FALSE);
}

// Keeps one rule: every notification below Dispatches.NotifiedCount has been offered every PPI
// below Ppis.NotifiedCount. The two loops extend one side at a time, so no pair is missed or run
// twice, and the pass returns only when both counters have caught up.
VOID DispatchNotifyPass(CoreInstance* Instance) {
    PpiTableState& Ppis = Instance->PpiTable;
    DispatchNotifyTableState& Dispatches = Instance->DispatchNotifyTable;
    for (;;) {
        // Notifications registered since the last pass see the PPIs the earlier ones have seen.
        while (Dispatches.NotifiedCount != Dispatches.Count) {
            // The count is fixed before the routines run. A notification registered by one of them
            // lies beyond NewCount, stays unmarked and is picked up by the next round.
            const UINTN NewCount = Dispatches.Count;
            NotificationsRun(Instance, NotifyKind::Dispatch, 0, Ppis.NotifiedCount, Dispatches.NotifiedCount,
                             NewCount);
            Dispatches.NotifiedCount = NewCount;
        }
        // PPIs installed since then are offered to every notification that has seen the others, until no
        // new PPI is left; notifications that arrived meanwhile take the first step again.
        for (;;) {
            if (Ppis.NotifiedCount == Ppis.Count) {
                if (Dispatches.NotifiedCount != Dispatches.Count) {
                    // Leaves only the inner loop, so the late notifications first catch up on the
                    // PPIs already offered.
                    break;
                }
                return;
            }
            const UINTN NewCount = Ppis.Count;
            NotificationsRun(Instance, NotifyKind::Dispatch, Ppis.NotifiedCount, NewCount, 0,
                             Dispatches.NotifiedCount);
            Ppis.NotifiedCount = NewCount;
        }
    }
}

// Has to run before PPIs are looked up again after the move, because PeiLocatePpi follows the
// descriptor and GUID pointers corrected here. The last argument tells TableConvert whether the
// entries are notifications or PPIs.
VOID PpiPointersConvert(CoreInstance* Instance, CONST EFI_SEC_PEI_HAND_OFF* SecCoreData) {
    TableConvert(Instance, SecCoreData, Instance->PpiTable, FALSE);
    TableConvert(Instance, SecCoreData, Instance->CallbackNotifyTable, TRUE);
    TableConvert(Instance, SecCoreData, Instance->DispatchNotifyTable, TRUE);
}
