// The PEIM dispatcher: passes over every known volume, running each PEIM (and processing each FV image
// file) once its dependency expression holds, in apriori and then file order, while a pass makes progress.
// Between PEIMs it lets dispatch notifications run, moves to permanent memory once a PEIM installed it,
// runs delayed-dispatch entries, and gives PEIMs that asked for it a second call in permanent memory.
#include "Library/PeiReportStatusCodeLib.h"
#include "PhaseOneKernel.h"

namespace {

// The apriori file of a volume: a raw section of 16-byte PEIM names to run first.
constexpr EFI_GUID gAprioriFileGuid = {
    0x1B45CC0A, 0x156A, 0x428A, {0xAF, 0x62, 0x49, 0x86, 0x4D, 0xA0, 0xE6, 0xE6}};
constexpr EFI_STATUS_CODE_VALUE kPeimDispatchBegin = 0x03020002;
constexpr EFI_STATUS_CODE_VALUE kPeimDispatchEnd = 0x03020003;

// Gives the address of the pointer inside the instance, not of a copy, because
// CORE_INSTANCE_FROM_SERVICES finds the instance from it.
CONST EFI_PEI_SERVICES** ServicesOf(CoreInstance* Instance) {
    return const_cast<CONST EFI_PEI_SERVICES**>(&Instance->ServicesPointer);
}

// Returns NULL when the pool is exhausted, so callers must check before use.
VOID* CorePoolAllocateZeroed(CoreInstance* Instance, UINTN Size) {
    VOID* Buffer = NULL;
    if (EFI_ERROR(PeiAllocatePool(ServicesOf(Instance), Size, &Buffer))) {
        return NULL;
    }
    ZeroMem(Buffer, Size);
    return Buffer;
}

// The PEIM's returned status is not used; the dispatcher goes by the state array alone.
VOID PeimEntryCall(CoreInstance* Instance, EFI_PHYSICAL_ADDRESS EntryPoint, EFI_PEI_FILE_HANDLE FileHandle) {
    reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(static_cast<UINTN>(EntryPoint))(FileHandle, ServicesOf(Instance));
}

VOID DispatchProgressReport(EFI_STATUS_CODE_VALUE Value, EFI_PEI_FILE_HANDLE FileHandle) {
    StatusCodeReportWithData(EFI_PROGRESS_CODE, Value, &FileHandle, sizeof(FileHandle));
}

// Grows the discovery scratch arrays (handles and names) together.
BOOLEAN FileHandleScratchGrow(CoreInstance* Instance) {
    // Grows by a fixed step and copies the old contents over. The old arrays are simply left
    // behind, as the PEI pool has no way to free them.
    const UINTN Capacity = Instance->FileHandleCapacity + FILE_HANDLE_GROWTH;
    auto* TempFileHandles = static_cast<EFI_PEI_FILE_HANDLE*>(
        CorePoolAllocateZeroed(Instance, Capacity * sizeof(EFI_PEI_FILE_HANDLE)));
    // clang-format off
    ASSERT(TempFileHandles != ((void *) 0));
    // clang-format on
    auto* TempFileGuid =
        static_cast<EFI_GUID*>(CorePoolAllocateZeroed(Instance, Capacity * sizeof(EFI_GUID)));
    // clang-format off
    ASSERT(TempFileGuid != ((void *) 0));
    // clang-format on
    if (TempFileHandles == NULL || TempFileGuid == NULL) {
        // The instance still holds its old arrays and capacity here, so they remain consistent.
        return FALSE;
    }
    if (Instance->FileHandleCapacity != 0) {
        CopyMem(TempFileHandles, Instance->TempFileHandles,
                Instance->FileHandleCapacity * sizeof(EFI_PEI_FILE_HANDLE));
        CopyMem(TempFileGuid, Instance->TempFileGuid, Instance->FileHandleCapacity * sizeof(EFI_GUID));
    }
    Instance->TempFileHandles = TempFileHandles;
    Instance->TempFileGuid = TempFileGuid;
    Instance->FileHandleCapacity = Capacity;
    return TRUE;
}

// The shadow pass: PEIMs that registered for shadow before memory existed get their second call, each
// loaded into permanent memory.
VOID ShadowPass(CoreInstance* Instance) {
    // The current position is borrowed for the second calls, since PeiRegisterForShadow reads it.
    // It is put back at the end so that PeiDispatcher can go on with an interrupted pass where it
    // stopped.
    const UINTN SavedFvIndex = Instance->CurrentFvIndex;
    const UINTN SavedPeimIndex = Instance->CurrentPeimIndex;
    const EFI_PEI_FILE_HANDLE SavedPeimFile = Instance->CurrentPeimFile;
    for (UINTN FvIndex = 0; FvIndex < Instance->FvCount; ++FvIndex) {
        for (UINTN PeimIndex = 0; PeimIndex < Instance->Fv[FvIndex].PeimCount; ++PeimIndex) {
            if (Instance->Fv[FvIndex].PeimState[PeimIndex] != PEIM_STATE_REGISTER_FOR_SHADOW) {
                continue;
            }
            Instance->CurrentFvIndex = FvIndex;
            Instance->CurrentPeimIndex = PeimIndex;
            Instance->CurrentPeimFile = Instance->Fv[FvIndex].FvFileHandles[PeimIndex];
            EFI_PHYSICAL_ADDRESS EntryPoint = 0;
            UINT32 AuthenticationState = 0;
            // If loading fails, the state stays registered and the PEIM is not called.
            if (!EFI_ERROR(PeimImageLoad(ServicesOf(Instance), Instance->CurrentPeimFile,
                                         PEIM_STATE_REGISTER_FOR_SHADOW, &EntryPoint,
                                         &AuthenticationState))) {
                // Marked done before the call, so a PEIM that registers again during it gets
                // EFI_ALREADY_STARTED, which tells it that this is its second run.
                Instance->Fv[FvIndex].PeimState[PeimIndex] = PEIM_STATE_DONE;
                PeimEntryCall(Instance, EntryPoint, Instance->CurrentPeimFile);
            }
            DispatchNotifyPass(Instance);
        }
    }
    Instance->CurrentFvIndex = SavedFvIndex;
    Instance->CurrentPeimIndex = SavedPeimIndex;
    Instance->CurrentPeimFile = SavedPeimFile;
}

// Runs one PEIM or FV image file of the current volume whose state is 0.
VOID PeimDispatch(CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, CoreInstance* Instance, UINTN FvIndex,
                  UINTN PeimIndex) {
    const EFI_PEI_FILE_HANDLE File = Instance->CurrentPeimFile;
    EFI_FV_FILE_INFO FileInfo;
    if (EFI_ERROR(PeiFfsGetFileInfo(File, &FileInfo))) {
        DEBUG((DEBUG_DISPATCH, "Evaluate PEI DEPEX for FFS(Unknown)\n"));
    } else {
        DEBUG((DEBUG_DISPATCH, "Evaluate PEI DEPEX for FFS(%g)\n", &FileInfo.FileName));
    }
    // Apriori files fill the first places of the volume's order, so the index is enough to know
    // them. With a count of 3, indexes 0 to 2 run without a look at their dependency expression.
    if (PeimIndex < Instance->AprioriPeimCount) {
        DEBUG((DEBUG_DISPATCH, "  RESULT = TRUE (Apriori)\n"));
    } else {
        VOID* Depex = NULL;
        if (EFI_ERROR(PeiFfsFindSectionData(ServicesOf(Instance), EFI_SECTION_PEI_DEPEX, File, &Depex))) {
            DEBUG((DEBUG_DISPATCH, "  RESULT = TRUE (No DEPEX)\n"));
        } else if (!DepexEvaluate(Instance, Depex, SectionDataLength(Depex, EFI_SECTION_PEI_DEPEX))) {
            // The state stays undispatched, so the next pass evaluates the expression again, when
            // more PPIs may be installed.
            Instance->WaitingPeimSeen = TRUE;
            return;
        }
    }
    EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi = Instance->Fv[FvIndex].VolumePpi;
    // The earlier query served the log line and was allowed to fail; from here on the file type
    // decides what is done, so a failure ends the attempt.
    const EFI_STATUS InfoStatus = FvPpi->GetFileInfo(FvPpi, File, &FileInfo);
    ASSERT_EFI_ERROR(InfoStatus);
    if (EFI_ERROR(InfoStatus)) {
        return;
    }
    EFI_PHYSICAL_ADDRESS PeimEntryPoint = 0;
    if (FileInfo.FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
        // A volume image that cannot be processed yet counts as waiting and is tried again in a
        // later pass.
        if (!EFI_ERROR(ProcessFvFile(Instance, FvIndex, File))) {
            Instance->Fv[FvIndex].PeimState[PeimIndex] = PEIM_STATE_DISPATCHED;
            Instance->PeimRanThisPass = TRUE;
        } else {
            Instance->WaitingPeimSeen = TRUE;
        }
    } else {
        UINT32 AuthenticationState = 0;
        if (!EFI_ERROR(PeimImageLoad(ServicesOf(Instance), File, PEIM_STATE_NOT_DISPATCHED, &PeimEntryPoint,
                                     &AuthenticationState))) {
            DispatchProgressReport(kPeimDispatchBegin, File);
            // Checked after loading but before the entry point is called. On a security violation
            // the PEIM does not run and stays undispatched, so a later pass asks again.
            if (PeimVerify(Instance, Instance->Fv[FvIndex].FvHandle, File, AuthenticationState) ==
                EFI_SECURITY_VIOLATION) {
                Instance->WaitingPeimSeen = TRUE;
            } else {
                // Must come before the call: the PEIM may call PeiRegisterForShadow while it runs,
                // and setting the state afterwards would wipe out that registration.
                Instance->Fv[FvIndex].PeimState[PeimIndex] = PEIM_STATE_DISPATCHED;
                PeimEntryCall(Instance, PeimEntryPoint, File);
                Instance->PeimRanThisPass = TRUE;
            }
            DispatchProgressReport(kPeimDispatchEnd, File);
        }
    }
    // The PEIM may have installed permanent memory; a dispatch notification may install it too.
    StackAndHeapMigrate(Instance, SecCoreData);
    DispatchNotifyPass(Instance);
    StackAndHeapMigrate(Instance, SecCoreData);
    // A PEIM that registered while permanent memory was already there gets its second call right
    // away, at the same entry point and without a new load. On S3 resume no second call is made
    // and the state stays registered.
    if (Instance->PeiMemoryInstalled &&
        Instance->Fv[FvIndex].PeimState[PeimIndex] == PEIM_STATE_REGISTER_FOR_SHADOW &&
        CoreBootMode(Instance) != BOOT_ON_S3_RESUME) {
        if (PeimEntryPoint == 0) {
            ReportAssert(__FILE__, __LINE__, "PeimEntryPoint != ((void *) 0)");
        } else {
            PeimEntryCall(Instance, PeimEntryPoint, File);
        }
        Instance->Fv[FvIndex].PeimState[PeimIndex] = PEIM_STATE_DONE;
        // The second call may have installed more PPIs, so their notifications run before the next
        // file.
        DispatchNotifyPass(Instance);
    }
}

} // namespace

// Collects the volume's files in scratch arrays, because their number is not known beforehand,
// then copies them into arrays of the exact size with the apriori files in front. For files A, B,
// C, D and an apriori list C, A the order is C, A, B, D, and AprioriPeimCount is 2.
VOID DiscoverPeimsAndOrderWithApriori(CoreInstance* Instance, UINTN FvIndex) {
    FvRecord* CoreFileHandle = &Instance->Fv[FvIndex];
    EFI_PEI_FIRMWARE_VOLUME_PPI* FvPpi = CoreFileHandle->VolumePpi;
    EFI_PEI_FV_HANDLE FvHandle = CoreFileHandle->FvHandle;
    UINTN PeimCount = 0;
    EFI_PEI_FILE_HANDLE File = NULL;
    // File carries the search position: NULL starts at the beginning, and each call goes on from
    // the file found last.
    while (!EFI_ERROR(FvPpi->FindFileByType(FvPpi, PEI_DISPATCH_SEARCH_TYPE, FvHandle, &File))) {
        if (PeimCount == Instance->FileHandleCapacity && !FileHandleScratchGrow(Instance)) {
            break;
        }
        Instance->TempFileHandles[PeimCount++] = File;
    }
    DEBUG((DEBUG_INFO, "%a(): Found 0x%x PEI FFS files in the %dth FV\n", "DiscoverPeimsAndOrderWithApriori",
           (UINT32)PeimCount, (UINT32)FvIndex));
    Instance->AprioriPeimCount = 0;
    if (PeimCount != 0) {
        CoreFileHandle->PeimCount = PeimCount;
        CoreFileHandle->PeimState = static_cast<UINT8*>(CorePoolAllocateZeroed(Instance, PeimCount));
        // clang-format off
        ASSERT(CoreFileHandle->PeimState != ((void *) 0));
        // clang-format on
        CoreFileHandle->FvFileHandles = static_cast<EFI_PEI_FILE_HANDLE*>(
            CorePoolAllocateZeroed(Instance, PeimCount * sizeof(EFI_PEI_FILE_HANDLE)));
        // clang-format off
        ASSERT(CoreFileHandle->FvFileHandles != ((void *) 0));
        // clang-format on
        if (CoreFileHandle->PeimState == NULL || CoreFileHandle->FvFileHandles == NULL) {
            // With a count of zero the dispatch loop passes over this volume. Scanned is not set
            // on this path, so the next pass tries the discovery again.
            CoreFileHandle->PeimCount = 0;
            return;
        }
        UINTN Index = 0;
        EFI_PEI_FV_HANDLE AprioriVolume = FvHandle;
        EFI_PEI_FILE_HANDLE AprioriFile = NULL;
        VOID* Apriori = NULL;
        // If the file or its raw section is missing, Index stays 0 and the volume keeps plain file
        // order.
        if (!EFI_ERROR(FvPpi->FindFileByName(FvPpi, &gAprioriFileGuid, &AprioriVolume, &AprioriFile)) &&
            !EFI_ERROR(FvPpi->FindSectionByType(FvPpi, EFI_SECTION_RAW, AprioriFile, &Apriori))) {
            // Names are fetched just when there is an apriori list to compare with, at the same
            // index as their handles.
            for (UINTN Discovered = 0; Discovered < PeimCount; ++Discovered) {
                EFI_FV_FILE_INFO FileInfo;
                const EFI_STATUS Status =
                    FvPpi->GetFileInfo(FvPpi, Instance->TempFileHandles[Discovered], &FileInfo);
                ASSERT_EFI_ERROR(Status);
                CopyMem(&Instance->TempFileGuid[Discovered], &FileInfo.FileName, sizeof(EFI_GUID));
            }
            // The names the section holds: its own length counts, not the file's.
            const UINTN AprioriCount = SectionDataLength(Apriori, EFI_SECTION_RAW) / sizeof(EFI_GUID);
            // A listed name that no file of this volume bears matches nothing and is passed over.
            for (UINTN Entry = 0; Entry < AprioriCount; ++Entry) {
                EFI_GUID Name;
                CopyMem(&Name, static_cast<const UINT8*>(Apriori) + Entry * sizeof(EFI_GUID), sizeof(Name));
                // A name listed twice finds its file placed already and adds nothing.
                for (UINTN Discovered = 0; Discovered < PeimCount; ++Discovered) {
                    if (Instance->TempFileHandles[Discovered] != NULL &&
                        CompareGuid(&Name, &Instance->TempFileGuid[Discovered])) {
                        CoreFileHandle->FvFileHandles[Index++] = Instance->TempFileHandles[Discovered];
                        // A cleared handle marks the file as placed, which keeps it out of the
                        // loop that adds the rest.
                        Instance->TempFileHandles[Discovered] = NULL;
                        break;
                    }
                }
            }
            Instance->AprioriPeimCount = Index;
        }
        // Adds the files not named in the list, in the order they were found, and leaves the used
        // scratch slots empty for the next volume.
        for (UINTN Discovered = 0; Discovered < PeimCount; ++Discovered) {
            if (Instance->TempFileHandles[Discovered] != NULL) {
                CoreFileHandle->FvFileHandles[Index++] = Instance->TempFileHandles[Discovered];
                Instance->TempFileHandles[Discovered] = NULL;
            }
        }
        ASSERT(Index == PeimCount);
    }
    // Later passes reuse this order and its state array; a new discovery would lose track of which
    // PEIMs have run.
    CoreFileHandle->Scanned = TRUE;
    Instance->CurrentFvFiles = CoreFileHandle->FvFileHandles;
}

// Can be entered again after the move to permanent memory. It then makes the shadow calls first
// and goes on from the position kept in the instance, which is why the loop state lives there and
// not in local variables.
VOID PeiDispatcher(CONST EFI_SEC_PEI_HAND_OFF* SecCoreData, CoreInstance* Instance) {
    if (Instance->PeiMemoryInstalled && CoreBootMode(Instance) != BOOT_ON_S3_RESUME) {
        ShadowPass(Instance);
    }
    for (;;) {
        // A resumed pass keeps the flags gathered before the interruption, so a PEIM that ran
        // earlier in it still counts as progress.
        if (Instance->ResumeDispatch) {
            Instance->ResumeDispatch = FALSE;
        } else {
            Instance->WaitingPeimSeen = FALSE;
            Instance->PeimRanThisPass = FALSE;
        }
        // Starts at the saved volume when resuming and at 0 otherwise. FvCount is read on each
        // round, so a volume added while the pass runs is reached in the same pass.
        for (UINTN FvIndex = Instance->CurrentFvIndex; FvIndex < Instance->FvCount; ++FvIndex) {
            FvRecord* CoreFvHandle = &Instance->Fv[FvIndex];
            // clang-format off
            ASSERT(CoreFvHandle != ((void *) 0));
            // clang-format on
            if (CoreFvHandle->VolumePpi == NULL) {
                continue;
            }
            Instance->CurrentFvIndex = FvIndex;
            // A nonzero index means that the pass is resumed inside this volume, whose file list
            // is already current.
            if (Instance->CurrentPeimIndex == 0) {
                if (!CoreFvHandle->Scanned) {
                    DiscoverPeimsAndOrderWithApriori(Instance, FvIndex);
                } else {
                    Instance->CurrentFvFiles = CoreFvHandle->FvFileHandles;
                }
            }
            for (UINTN PeimIndex = Instance->CurrentPeimIndex; PeimIndex < Instance->Fv[FvIndex].PeimCount;
                 ++PeimIndex) {
                // The position is stored before the PEIM runs, because PeiRegisterForShadow finds
                // the state entry through it.
                Instance->CurrentPeimIndex = PeimIndex;
                Instance->CurrentPeimFile = Instance->CurrentFvFiles[PeimIndex];
                // On resuming, the loop meets the interrupted PEIM again, and its changed state
                // keeps it from running twice.
                if (Instance->Fv[FvIndex].PeimState[PeimIndex] == PEIM_STATE_NOT_DISPATCHED) {
                    PeimDispatch(SecCoreData, Instance, FvIndex, PeimIndex);
                }
                auto* Table = static_cast<DelayedDispatchTableData*>(Instance->DelayedDispatchTable);
                // Delayed entries get their turn after each file, even one that did not run.
                // Callbacks may install PPIs, so notifications follow when one ran.
                if (Table != NULL && DelayedDispatchDispatcher(Instance, Table, NULL)) {
                    DispatchNotifyPass(Instance);
                }
            }
            // With no current file, PeiRegisterForShadow refuses calls made between PEIMs. The
            // zero index makes the next volume start at its first file.
            Instance->CurrentPeimFile = NULL;
            Instance->CurrentPeimIndex = 0;
            Instance->CurrentFvFiles = NULL;
            // The count is not restored when a scanned volume is visited again, so an apriori file
            // still undispatched then has to satisfy its dependency expression.
            Instance->AprioriPeimCount = 0;
        }
        Instance->CurrentFvIndex = 0;
        const auto* Table = static_cast<const DelayedDispatchTableData*>(Instance->DelayedDispatchTable);
        // Another pass pays off when something waits and something ran, since the new PPIs may
        // satisfy it; waiting files without progress end the loop. Pending delayed entries also
        // keep it going, because the passes are what runs them.
        if ((Instance->WaitingPeimSeen && Instance->PeimRanThisPass) ||
            (Table != NULL && Table->Count != 0)) {
            continue;
        }
        return;
    }
}

// A PEIM can register just itself, while it runs: the handle must be that of the current file. The
// null test matters between PEIMs, when the current file is NULL too and would match.
EFI_STATUS EFIAPI PeiRegisterForShadow(IN EFI_PEI_FILE_HANDLE FileHandle) {
    CoreInstance* Instance = CORE_INSTANCE_FROM_SERVICES_POINTER();
    if (FileHandle != Instance->CurrentPeimFile || FileHandle == NULL) {
        return EFI_NOT_FOUND;
    }
    UINT8& State = Instance->Fv[Instance->CurrentFvIndex].PeimState[Instance->CurrentPeimIndex];
    // During its first call a PEIM is in the dispatched state. A higher state means it has already
    // registered or is in its second call.
    if (State > PEIM_STATE_DISPATCHED) {
        return EFI_ALREADY_STARTED;
    }
    // PeimDispatch acts on this state right after the PEIM returns if memory is installed;
    // otherwise ShadowPass does so later.
    State = PEIM_STATE_REGISTER_FOR_SHADOW;
    return EFI_SUCCESS;
}
