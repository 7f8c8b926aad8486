// The lock boxes in SMRAM: the queue, the context that publishes it, the flags of the S3 road, and the
// operations on the boxes.
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/SmmServicesTableLib.h"
#include "Protocol/SmmReadyToLock.h"
#include "Protocol/SmmSxDispatch2.h"
#include "SealedBoxService.h"

namespace {

// Keeps copies of callers' buffers in SMRAM, each under a GUID, and hands them back on request.
// The constructor finds or publishes an SMM configuration table that leads to the head of a linked
// list. The box operations reach the list through that table, so modules that link this code
// separately share one set of boxes. Saving adds an entry, updating rewrites or grows its SMRAM
// copy, and attributes decide how and when it may be restored. Notifications at ready-to-lock, S3
// entry and the end of S3 resume drive the flags that gate S3-only boxes, so the constructor has
// to run first.
ListLink mLockBoxQueue = {&mLockBoxQueue, &mLockBoxQueue};
// The configuration table hands out this object's address, so it must stay in static storage for
// as long as the table is installed.
SealedBoxServiceContext mSealedBoxServiceContext = {SEALED_BOX_CONTEXT_SIGNATURE, 0};
// TRUE only in a module whose own constructor installed the table. The destructor tests it, so
// that a module which reused an existing table does not remove it from under the others.
BOOLEAN mSealedBoxServiceContextInstalled = FALSE;

// Goes to TRUE once and is not cleared again. Until then an S3-only box can be restored like any
// other.
BOOLEAN mSmmLockBoxSmmReadyToLock = FALSE;
// TRUE from S3 entry to the end-of-resume notification. SMRAM keeps its contents through S3 sleep,
// so the value set on the way down is still there on the way up.
BOOLEAN mSmmLockBoxDuringS3Resume = FALSE;
// The registration tokens are kept because cancelling a notification needs them; NULL means there
// is nothing to cancel.
VOID* mSmmLockBoxRegistrationSmmReadyToLock = NULL;
VOID* mSmmLockBoxRegistrationSmmEndOfDxe = NULL;
VOID* mSmmLockBoxRegistrationEndOfS3Resume = NULL;

EFI_STATUS EFIAPI SmmLockBoxSmmReadyToLockNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    mSmmLockBoxSmmReadyToLock = TRUE;
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmLockBoxS3EntryCallBack(IN EFI_HANDLE, IN CONST VOID*, IN OUT VOID*, IN OUT UINTN*) {
    mSmmLockBoxDuringS3Resume = TRUE;
    return EFI_SUCCESS;
}

// Hooks S3 entry through the Sx dispatch protocol. When the protocol is not found the function
// still reports success, but the resume flag is then never set, and S3-only boxes stay refused
// after ready-to-lock.
EFI_STATUS EFIAPI SmmLockBoxSmmEndOfDxeNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    EFI_SMM_SX_DISPATCH2_PROTOCOL* SxDispatch = NULL;
    if (!EFI_ERROR(gSmst->SmmLocateProtocol(const_cast<EFI_GUID*>(&gEfiSmmSxDispatch2ProtocolGuid), NULL,
                                            reinterpret_cast<VOID**>(&SxDispatch)))) {
        const EFI_SMM_SX_REGISTER_CONTEXT EntryRegisterContext = {SxS3, SxEntry};
        EFI_HANDLE S3EntryHandle = NULL;
        const EFI_STATUS Status = SxDispatch->Register(SxDispatch, SmmLockBoxS3EntryCallBack,
                                                       &EntryRegisterContext, &S3EntryHandle);
        ASSERT_EFI_ERROR(Status);
    }
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmLockBoxEndOfS3ResumeNotify(IN CONST EFI_GUID*, IN VOID*, IN EFI_HANDLE) {
    mSmmLockBoxDuringS3Resume = FALSE;
    return EFI_SUCCESS;
}

// Returns the published context, which may belong to another module that links this code. NULL
// means that nobody has installed it yet, and the constructor uses that answer to choose between
// installing and reusing.
SealedBoxServiceContext* InternalGetSealedBoxServiceContext() {
    for (UINTN Index = 0; Index < gSmst->NumberOfTableEntries; ++Index) {
        if (CompareGuid(&gSmst->SmmConfigurationTable[Index].VendorGuid, &gSealedBoxCommunicationGuid)) {
            return static_cast<SealedBoxServiceContext*>(gSmst->SmmConfigurationTable[Index].VendorTable);
        }
    }
    return NULL;
}

// Use this instead of mLockBoxQueue: in a module that reused an existing context, the local head
// is an empty list that is not the published one.
ListLink* InternalGetLockBoxQueue() {
    SealedBoxServiceContext* Context = InternalGetSealedBoxServiceContext();
    if (Context == NULL) {
        ReportAssert(__FILE__, __LINE__, "SealedBoxServiceContext != ((void *) 0)");
        return NULL;
    }
    return reinterpret_cast<ListLink*>(Context->LockBoxDataAddress);
}

// Walks the ring until it comes back to the head, so an empty queue, whose head points to itself,
// ends the loop at once. The result is the live entry, and callers change the box through it. NULL
// stands for an unknown GUID as well as for a missing queue.
LockBoxEntry* InternalFindLockBoxByGuid(const EFI_GUID* Guid) {
    ListLink* Queue = InternalGetLockBoxQueue();
    if (Queue == NULL) {
        return NULL;
    }
    for (ListLink* Link = Queue->ForwardLink; Link != Queue; Link = Link->ForwardLink) {
        LockBoxEntry* Entry = BASE_CR(Link, LockBoxEntry, Link);
        if (CompareGuid(&Entry->Guid, Guid)) {
            return Entry;
        }
    }
    return NULL;
}

// Rounds up by the remainder instead of adding first, so a length near the 64-bit limit cannot
// wrap. With 4 KiB pages, 0x1000 gives 1, 0x1001 gives 2 and 0 gives 0.
UINTN PagesFor(UINT64 Length) {
    return static_cast<UINTN>(Length / EFI_PAGE_SIZE + (Length % EFI_PAGE_SIZE != 0 ? 1 : 0));
}

// The pages are not cleared here, so a caller must write or zero whatever it later exposes.
// Freeing them takes the same page count again.
VOID* SmramPages(UINTN Pages) {
    EFI_PHYSICAL_ADDRESS Memory = 0;
    if (EFI_ERROR(gSmst->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesData, Pages, &Memory))) {
        return NULL;
    }
    return reinterpret_cast<VOID*>(Memory);
}

VOID TogetherMessage() {
    DEBUG(
        (DEBUG_INFO, "  LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE and LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY\n\n"));
    DEBUG((DEBUG_INFO, "  can not be set together\n"));
}

// Format must hold exactly one %r, because Status is the only argument passed to it.
RETURN_STATUS Exit(const CHAR8* Format, RETURN_STATUS Status) {
    DEBUG((DEBUG_INFO, Format, Status));
    return Status;
}

} // namespace

EFI_STATUS EFIAPI SealedBoxServiceMmConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceMmConstructor - Enter\n"));
    EFI_STATUS Status =
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, SmmLockBoxSmmReadyToLockNotify,
                                         &mSmmLockBoxRegistrationSmmReadyToLock);
    ASSERT_EFI_ERROR(Status);
    Status = gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, SmmLockBoxSmmEndOfDxeNotify,
                                              &mSmmLockBoxRegistrationSmmEndOfDxe);
    ASSERT_EFI_ERROR(Status);
    Status = gSmst->SmmRegisterProtocolNotify(&gEndOfS3ResumeGuid, SmmLockBoxEndOfS3ResumeNotify,
                                              &mSmmLockBoxRegistrationEndOfS3Resume);
    ASSERT_EFI_ERROR(Status);
    // Reuse returns only after the registrations above: the queue is shared between modules, but
    // the flags are each module's own and need their own notifications.
    if (InternalGetSealedBoxServiceContext() != NULL) {
        DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceContext - already installed\n"));
        DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceMmConstructor - Exit\n"));
        return EFI_SUCCESS;
    }
    ListHeadInit(&mLockBoxQueue);
    // The address must be filled in before the table is installed, because from then on other
    // modules can follow it.
    mSealedBoxServiceContext.LockBoxDataAddress = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(&mLockBoxQueue);
    Status = gSmst->SmmInstallConfigurationTable(gSmst, &gSealedBoxCommunicationGuid,
                                                 &mSealedBoxServiceContext, sizeof(mSealedBoxServiceContext));
    ASSERT_EFI_ERROR(Status);
    mSealedBoxServiceContextInstalled = TRUE;
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceContext - %x\n", &mSealedBoxServiceContext));
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib LockBoxDataAddress - %x\n", &mLockBoxQueue));
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceMmConstructor - Exit\n"));
    return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SealedBoxServiceMmDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SealedBoxServiceMmDestructor in %a module\n",
           "SealedBoxService"));
    if (mSealedBoxServiceContextInstalled) {
        // Installing NULL under the same GUID removes the table. It has to go with the module,
        // since both the context and the list head live in this image.
        const EFI_STATUS Status =
            gSmst->SmmInstallConfigurationTable(gSmst, &gSealedBoxCommunicationGuid, NULL, 0);
        ASSERT_EFI_ERROR(Status);
        DEBUG((DEBUG_INFO,
               "SealedBoxServiceSmmLib uninstall SealedBoxServiceCommunication configuration table\n"));
    }
    // A NULL notify function with the earlier token cancels that registration. Left in place, it
    // would make the SMM core call into an image that is gone.
    if (mSmmLockBoxRegistrationSmmReadyToLock != NULL) {
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmReadyToLockProtocolGuid, NULL,
                                         &mSmmLockBoxRegistrationSmmReadyToLock);
    }
    if (mSmmLockBoxRegistrationSmmEndOfDxe != NULL) {
        gSmst->SmmRegisterProtocolNotify(&gEfiSmmEndOfDxeProtocolGuid, NULL,
                                         &mSmmLockBoxRegistrationSmmEndOfDxe);
    }
    if (mSmmLockBoxRegistrationEndOfS3Resume != NULL) {
        gSmst->SmmRegisterProtocolNotify(&gEndOfS3ResumeGuid, NULL, &mSmmLockBoxRegistrationEndOfS3Resume);
    }
    return EFI_SUCCESS;
}

// Copies the buffer into fresh SMRAM pages and queues an entry without attributes. A GUID names
// one box, so a second save gets EFI_ALREADY_STARTED and changes go through UpdateLockBox. The
// entry joins the queue last, with its fields filled in, so a failed allocation leaves no trace in
// the list.
RETURN_STATUS EFIAPI SaveLockBox(IN CONST EFI_GUID* Guid, IN VOID* Buffer, IN UINTN Length) {
    constexpr const CHAR8* kExit = "SealedBoxServiceSmmLib SaveLockBox - Exit (%r)\n";
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SaveLockBox - Enter\n"));
    if (Guid == NULL || Buffer == NULL || Length == 0) {
        return Exit(kExit, EFI_INVALID_PARAMETER);
    }
    if (InternalFindLockBoxByGuid(Guid) != NULL) {
        return Exit(kExit, EFI_ALREADY_STARTED);
    }
    const UINTN Pages = PagesFor(Length);
    VOID* SmramBuffer = SmramPages(Pages);
    if (SmramBuffer == NULL) {
        ReportAssert(__FILE__, __LINE__, "!EFI_ERROR(Status)");
        return Exit(kExit, EFI_OUT_OF_RESOURCES);
    }
    LockBoxEntry* LockBox = NULL;
    if (EFI_ERROR(gSmst->SmmAllocatePool(EfiRuntimeServicesData, sizeof(LockBoxEntry),
                                         reinterpret_cast<VOID**>(&LockBox)))) {
        ReportAssert(__FILE__, __LINE__, "!EFI_ERROR(Status)");
        // No entry refers to these pages yet, so they would be lost if they were not given back
        // here.
        gSmst->SmmFreePages(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SmramBuffer), Pages);
        return Exit(kExit, EFI_OUT_OF_RESOURCES);
    }
    CopyMem(SmramBuffer, Buffer, Length);
    LockBox->Signature = LOCK_BOX_ENTRY_SIGNATURE;
    GuidCopy(&LockBox->Guid, Guid);
    // The caller's address is remembered as well as its bytes, because an in-place restore writes
    // back to it.
    LockBox->Buffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer);
    LockBox->Length = Length;
    LockBox->Attributes = 0;
    LockBox->SmramBuffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SmramBuffer);
    DEBUG((DEBUG_INFO, "LockBoxGuid - %g, SmramBuffer - 0x%lx, Length - 0x%lx\n", &LockBox->Guid,
           LockBox->SmramBuffer, LockBox->Length));
    ListLink* Queue = InternalGetLockBoxQueue();
    ASSERT(Queue != NULL);
    ListInsertTail(Queue, &LockBox->Link);
    return Exit(kExit, EFI_SUCCESS);
}

RETURN_STATUS EFIAPI UpdateLockBox(IN CONST EFI_GUID* Guid, IN UINTN Offset, IN VOID* Buffer,
                                   IN UINTN Length) {
    constexpr const CHAR8* kExit = "SealedBoxServiceSmmLib UpdateLockBox - Exit (%r)\n";
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib UpdateLockBox - Enter\n"));
    UINTN End = 0;
    // The overflow test must come before End is used: a wrapped sum would look small and pass the
    // length check below.
    if (Guid == NULL || Buffer == NULL || Length == 0 || __builtin_add_overflow(Offset, Length, &End)) {
        return Exit(kExit, EFI_INVALID_PARAMETER);
    }
    LockBoxEntry* LockBox = InternalFindLockBoxByGuid(Guid);
    if (LockBox == NULL || LockBox->SmramBuffer == 0) {
        return Exit(kExit, EFI_NOT_FOUND);
    }
    if (LockBox->Length < End) {
        // Only an S3-only box may grow; for others, a write past the end is refused and changes
        // nothing.
        if ((LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) == 0) {
            return Exit(kExit, EFI_BUFFER_TOO_SMALL);
        }
        DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib UpdateLockBox - Origin LockBox too small, enlarge.\n"));
        // Room left in the last page is used before new pages are taken. A box of 0x1800 bytes
        // owns two pages: growing to 0x2000 stays in place, while growing to 0x2001 moves it to
        // three new ones.
        const UINTN OldPages = PagesFor(LockBox->Length);
        if (EFI_PAGES_TO_SIZE(OldPages) < End) {
            DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib UpdateLockBox - Allocate new buffer to enlarge.\n"));
            VOID* SmramBuffer = SmramPages(PagesFor(End));
            if (SmramBuffer == NULL) {
                return Exit(kExit, EFI_OUT_OF_RESOURCES);
            }
            auto* Old = reinterpret_cast<VOID*>(LockBox->SmramBuffer);
            CopyMem(SmramBuffer, Old, LockBox->Length);
            // The old copy is wiped before its pages go back to the allocator, so its contents do
            // not reach their next owner.
            ZeroMem(Old, LockBox->Length);
            gSmst->SmmFreePages(LockBox->SmramBuffer, OldPages);
            LockBox->SmramBuffer = reinterpret_cast<EFI_PHYSICAL_ADDRESS>(SmramBuffer);
        }
        // A write that starts past the old end leaves a gap of leftover memory, which a later
        // restore would hand out. With length 0x100 and offset 0x180, the 0x80 bytes from 0x100
        // are zeroed. This needs the old length, so it comes before the length is updated.
        if (Offset > LockBox->Length) {
            ZeroMem(reinterpret_cast<UINT8*>(LockBox->SmramBuffer) + LockBox->Length,
                    Offset - LockBox->Length);
        }
        LockBox->Length = End;
    }
    CopyMem(reinterpret_cast<UINT8*>(LockBox->SmramBuffer) + Offset, Buffer, Length);
    return Exit(kExit, EFI_SUCCESS);
}

RETURN_STATUS EFIAPI RestoreLockBox(IN CONST EFI_GUID* Guid, IN VOID* Buffer OPTIONAL,
                                    IN OUT UINTN* Length OPTIONAL) {
    constexpr const CHAR8* kExit = "SealedBoxServiceSmmLib RestoreLockBox - Exit (%r)\n";
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib RestoreLockBox - Enter\n"));
    if (Guid == NULL || (Buffer == NULL && Length != NULL) || (Buffer != NULL && Length == NULL)) {
        return Exit(kExit, EFI_INVALID_PARAMETER);
    }
    LockBoxEntry* LockBox = InternalFindLockBoxByGuid(Guid);
    if (LockBox == NULL) {
        return Exit(kExit, EFI_NOT_FOUND);
    }
    // An S3-only box is open until ready-to-lock, and after that only while the resume flag is
    // set.
    if ((LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0 && mSmmLockBoxSmmReadyToLock &&
        !mSmmLockBoxDuringS3Resume) {
        return Exit(kExit, EFI_ACCESS_DENIED);
    }
    VOID* Destination = Buffer;
    if (Destination == NULL) {
        if ((LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) == 0) {
            return Exit(kExit, EFI_WRITE_PROTECTED);
        }
        Destination = reinterpret_cast<VOID*>(LockBox->Buffer);
    }
    if (Length != NULL) {
        // The caller's size is saved first because the box's size overwrites it in either outcome.
        // A caller that offers 0x10 bytes for a 0x40-byte box gets EFI_BUFFER_TOO_SMALL, reads
        // 0x40 back and can retry; nothing is copied.
        const UINTN Given = *Length;
        *Length = LockBox->Length;
        if (Given < LockBox->Length) {
            return Exit(kExit, EFI_BUFFER_TOO_SMALL);
        }
    }
    CopyMem(Destination, reinterpret_cast<VOID*>(LockBox->SmramBuffer), LockBox->Length);
    return Exit(kExit, EFI_SUCCESS);
}

// Replaces the whole attribute set instead of adding to it, so passing 0 clears the box's
// attributes.
RETURN_STATUS EFIAPI SetLockBoxAttributes(IN CONST EFI_GUID* Guid, IN UINT64 Attributes) {
    constexpr UINT64 Valid = LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE | LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY;
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SetLockBoxAttributes - Enter\n"));
    if (Guid == NULL || (Attributes & ~Valid) != 0) {
        return Exit("SealedBoxServiceSmmLib SetLockBoxAttributes - Exit (%r)\n", EFI_INVALID_PARAMETER);
    }
    if (Attributes == Valid) {
        TogetherMessage();
        return Exit("SealedBoxServiceSmmLib SetLockBoxAttributes - Exit (%r)\n", EFI_INVALID_PARAMETER);
    }
    LockBoxEntry* LockBox = InternalFindLockBoxByGuid(Guid);
    if (LockBox == NULL) {
        return Exit("SealedBoxServiceSmmLib SetLockBoxAttributes - Exit (%r)\n", EFI_NOT_FOUND);
    }
    // The two attributes exclude each other across calls as well. A box that holds one must be set
    // to 0 before it can take the other.
    if (((Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0 &&
         (LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0) ||
        ((Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_S3_ONLY) != 0 &&
         (LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0)) {
        DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib SetLockBoxAttributes 0x%lx 0x%lx - Exit (%r)\n",
               LockBox->Attributes, Attributes, EFI_INVALID_PARAMETER));
        TogetherMessage();
        return EFI_INVALID_PARAMETER;
    }
    LockBox->Attributes = Attributes;
    return Exit("SealedBoxServiceSmmLib SetLockBoxAttributes - Exit (%r)\n", EFI_SUCCESS);
}

// Copies the in-place boxes back to their remembered addresses and succeeds even when there are
// none. The S3 flags are not consulted, because SetLockBoxAttributes keeps in-place and S3-only
// from being set on the same box.
RETURN_STATUS EFIAPI RestoreAllLockBoxInPlace() {
    DEBUG((DEBUG_INFO, "SealedBoxServiceSmmLib RestoreAllLockBoxInPlace - Enter\n"));
    ListLink* Queue = InternalGetLockBoxQueue();
    ASSERT(Queue != NULL);
    for (ListLink* Link = Queue->ForwardLink; Link != Queue; Link = Link->ForwardLink) {
        const LockBoxEntry* LockBox = BASE_CR(Link, LockBoxEntry, Link);
        if ((LockBox->Attributes & LOCK_BOX_ATTRIBUTE_RESTORE_IN_PLACE) != 0) {
            CopyMem(reinterpret_cast<VOID*>(LockBox->Buffer), reinterpret_cast<VOID*>(LockBox->SmramBuffer),
                    LockBox->Length);
        }
    }
    return Exit("SealedBoxServiceSmmLib RestoreAllLockBoxInPlace - Exit (%r)\n", EFI_SUCCESS);
}
