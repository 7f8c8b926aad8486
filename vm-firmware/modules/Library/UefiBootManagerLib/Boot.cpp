// Booting a load option: its "Boot####" number, "BootCurrent", the ready-to-boot events and driver-health
// repair, memory type information, then the full device paths of its path one after another until one names
// an EFI application, which is loaded and started under a five-minute watchdog.
#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/BootLogo.h"
#include "Protocol/LoadedImage.h"

#include "InternalBm.h"

namespace {

// These three progress codes mark the stages of LoadOptionBoot: after the ready-to-boot events,
// just before LoadImage and just before StartImage.
constexpr EFI_STATUS_CODE_VALUE kReadyToBoot = 0x03051001;
constexpr EFI_STATUS_CODE_VALUE kImageLoad = 0x03058000;
constexpr EFI_STATUS_CODE_VALUE kImageStart = 0x03058001;
// Passed to LoadFailureReport: the first when no image could be found or loaded, the second when a
// started image returned an error.
constexpr UINT32 kBootOptionLoadError = 0x1002;
constexpr UINT32 kBootOptionFailed = 0x1003;
constexpr UINTN kBootWatchdogSeconds = 300;

// The same option as far as booting goes: attributes, description, path (over the given option's path) and
// optional data. A stored path shorter than the option's is another path: it is not read past its end.
BOOLEAN SameBootOption(CONST LoadOptionRecord* Option, CONST LoadOptionRecord* Stored) {
    // The size counts the end node, so a longer stored path cannot match by its beginning alone:
    // its bytes differ where this path ends.
    const UINTN PathSize = DevicePathGetSize(Option->FilePath);
    // An option without a description equals nothing, so BootNumberFind always gives it a newly
    // written number.
    return Option->Attributes == Stored->Attributes && Option->Description != NULL &&
           Stored->Description != NULL && WideStrCompare(Option->Description, Stored->Description) == 0 &&
           DevicePathGetSize(Stored->FilePath) >= PathSize &&
           CompareMem(Option->FilePath, Stored->FilePath, PathSize) == 0 &&
           Option->OptionalDataSize == Stored->OptionalDataSize &&
           (Option->OptionalDataSize == 0 ||
            CompareMem(Option->OptionalData, Stored->OptionalData, Option->OptionalDataSize) == 0);
}

// The number to boot the option under: its own, an equal stored option's, or a temporary option's. A
// temporary option is written under the lowest free number and not put in "BootOrder".
EFI_STATUS BootNumberFind(LoadOptionRecord* Option, UINT16* Number) {
    // The option's own number counts only if the stored variable still holds the same option;
    // otherwise the number may now belong to another one and the search goes on.
    if (Option->OptionNumber != LOAD_OPTION_NUMBER_UNASSIGNED) {
        CHAR16 Name[BM_OPTION_NAME_SIZE / sizeof(CHAR16)];
        LoadOptionVariableName(LoadOptionTypeBoot, Option->OptionNumber, Name, sizeof(Name));
        LoadOptionRecord Stored;
        if (!EFI_ERROR(LoadOptionVariableRead(Name, &gEfiGlobalVariableGuid, &Stored))) {
            ASSERT(Option->OptionNumber == Stored.OptionNumber);
            const BOOLEAN Same = SameBootOption(Option, &Stored);
            LoadOptionFree(&Stored);
            if (Same) {
                *Number = static_cast<UINT16>(Option->OptionNumber);
                return EFI_SUCCESS;
            }
        }
    }
    UINTN Count = 0;
    LoadOptionRecord* Options = BootOptionsGet(&Count);
    // clang-format off
    ASSERT(Options != ((void *) 0) || Count == 0);
    // clang-format on
    for (UINTN Index = 0; Index < Count; Index++) {
        // The first equal option wins, and its number is copied out before the array is freed.
        if (SameBootOption(Option, &Options[Index])) {
            *Number = static_cast<UINT16>(Options[Index].OptionNumber);
            LoadOptionArrayFree(Options, Count);
            return EFI_SUCCESS;
        }
    }
    if (Options != NULL) {
        LoadOptionArrayFree(Options, Count);
    }
    EFI_STATUS Status = LoadOptionFreeNumberFind(LoadOptionTypeBoot, Number);
    if (!EFI_ERROR(Status)) {
        // The write takes the variable's number from the record, so the free number is lent to it
        // and the old value put back whether or not the write succeeds. The caller's option
        // therefore stays unassigned if it was so before.
        const UINTN Saved = Option->OptionNumber;
        Option->OptionNumber = *Number;
        Status = LoadOptionVariableWrite(Option);
        Option->OptionNumber = Saved;
    }
    if (EFI_ERROR(Status)) {
        DEBUG((DEBUG_ERROR, "[Bds] Failed to create Boot#### for a temporary boot - %r!\n", Status));
    }
    return Status;
}

// The revision keeps the major version in its upper 16 bits, so 2.0 is 0x20000, the first value
// above 0x1FFFF. The after-ready-to-boot group is signalled second, so its listeners run once the
// first group has been signalled.
VOID ReadyToBootSignal() {
    if (gST->Hdr.Revision > 0x1FFFF) {
        EventGroupSignal(&gEfiEventReadyToBootGuid);
    } else {
        DEBUG((DEBUG_ERROR, "EFI1.1 can't support ReadyToBootEvent!"));
        ASSERT(FALSE);
    }
    EventGroupSignal(&gEfiEventAfterReadyToBootGuid);
}

// A NULL image with zero sizes withdraws the recorded logo, which may no longer be on the screen
// after an image has run. Without the protocol there is nothing to withdraw.
VOID BootLogoClear() {
    EFI_BOOT_LOGO_PROTOCOL* BootLogo = NULL;
    if (!EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiBootLogoProtocolGuid), NULL,
                                       reinterpret_cast<VOID**>(&BootLogo)))) {
        EFI_STATUS Status = BootLogo->SetBootLogo(BootLogo, NULL, 0, 0, 0, 0);
        ASSERT_EFI_ERROR(Status);
    }
}

// Accepts NULL, so the result of RamDiskPathGet can be passed straight in; otherwise it destroys
// the disk and frees the path.
VOID RamDiskRelease(EFI_DEVICE_PATH_PROTOCOL* RamDisk) {
    if (RamDisk != NULL) {
        RamDiskDestroy(RamDisk);
        PoolFree(RamDisk);
    }
}

} // namespace

// Reports its outcome in Option->Status, as it returns nothing. A NULL option is ignored because
// there is no record to write to.
VOID EFIAPI LoadOptionBoot(IN LoadOptionRecord* Option) {
    if (Option == NULL) {
        return;
    }
    if (Option->FilePath == NULL || Option->OptionType != LoadOptionTypeBoot) {
        Option->Status = EFI_INVALID_PARAMETER;
        return;
    }
    UINT16 Number = 0;
    // The number has to be settled first, since "BootCurrent" below is set from it.
    EFI_STATUS Status = BootNumberFind(Option, &Number);
    if (EFI_ERROR(Status)) {
        Option->Status = Status;
        return;
    }
    // Attributes 0x06 give boot-service and runtime access without the non-volatile bit, so the
    // value does not outlast a reset.
    VariableSetReported(u"BootCurrent", &gEfiGlobalVariableGuid, 0x06, sizeof(Number), &Number);

    // The menu stops the hotkey service and skips the ready-to-boot events, the progress code and
    // the controller repair; other options get those three in that order.
    if (BootManagerMenuPathCheck(Option->FilePath)) {
        DEBUG((DEBUG_INFO, "[Bds] Booting Boot Manager Menu.\n"));
        DEBUG((DEBUG_INFO, "[Bds]Stop Hotkey Service!\n"));
        HotkeyServiceStop();
    } else {
        ReadyToBootSignal();
        StatusCodeReportProgress(kReadyToBoot);
        BmRepairAllControllers(0);
    }
    MemoryTypeInformationUpdate(Option->Attributes);

    if (Option->Description != NULL) {
        DEBUG((DEBUG_BOOT_INFO, "[Bds]Booting %s\n", Option->Description));
    } else {
        DEBUG((DEBUG_BOOT_INFO, "[Bds]Booting from unknown device path\n"));
    }
    if (DevicePathType(Option->FilePath) == BBS_DEVICE_PATH) {
        Option->Status = EFI_UNSUPPORTED; // legacy boot is not offered
        return;
    }
    // Connecting comes before the expansion below, which looks for files on the devices that the
    // path leads to.
    DevicePathConnect(Option->FilePath, NULL);

    // The first full path that names an EFI application.
    EFI_DEVICE_PATH_PROTOCOL* FullPath = NULL;
    VOID* FileBuffer = NULL;
    UINTN FileSize = 0;
    for (;;) {
        // The previous full path tells the search where to continue, so it is freed only after the
        // next one has been found.
        EFI_DEVICE_PATH_PROTOCOL* Next = NextFullDevicePath(Option->FilePath, FullPath);
        if (FullPath != NULL) {
            PoolFree(FullPath);
        }
        FullPath = Next;
        if (FullPath == NULL) {
            break;
        }
        FileBuffer = BootFileRead(FullPath, &FileSize);
        // Leaving here keeps both FullPath and FileBuffer set; leaving because the paths ran out
        // keeps both NULL. The test of FileBuffer after the loop relies on this.
        if (FileBuffer != NULL && BootImageCheck(FileBuffer, FileSize)) {
            break;
        }
        // A rejected candidate may have brought a RAM disk with it, which has to go before the
        // next path is tried. It is looked up while FullPath still exists.
        RamDiskRelease(RamDiskPathGet(FullPath));
        if (FileBuffer != NULL) {
            PoolFree(FileBuffer);
            FileBuffer = NULL;
        }
    }
    DEBUG((DEBUG_INFO, "[Bds] Expand "));
    DevicePathDebugPrint(Option->FilePath);
    DEBUG((DEBUG_INFO, " -> "));
    if (FullPath != NULL) {
        DevicePathDebugPrint(FullPath);
    }
    DEBUG((DEBUG_INFO, "\n"));
    if (FileBuffer == NULL) {
        Option->Status = EFI_NOT_FOUND;
        LoadFailureReport(kBootOptionLoadError, EFI_NOT_FOUND);
        return;
    }

    // Taken now because FullPath is freed right after loading, while the RAM disk must last until
    // the image has returned.
    EFI_DEVICE_PATH_PROTOCOL* RamDisk = RamDiskPathGet(FullPath);
    StatusCodeReportProgress(kImageLoad);
    EFI_HANDLE Image = NULL;
    Status = gBS->LoadImage(TRUE, gImageHandle, FullPath, FileBuffer, FileSize, &Image);
    // LoadImage has made its own copy of the image in memory, so the file buffer and the path can
    // go whether it succeeded or not.
    PoolFree(FileBuffer);
    PoolFree(FullPath);
    if (EFI_ERROR(Status)) {
        // A security violation still made the image: it must not stay, and must not run.
        if (Status == EFI_SECURITY_VIOLATION) {
            gBS->UnloadImage(Image);
        }
        RamDiskRelease(RamDisk);
        LoadFailureReport(kBootOptionLoadError, Status);
        Option->Status = Status;
        return;
    }

    EFI_LOADED_IMAGE_PROTOCOL* Loaded = NULL;
    Status = gBS->HandleProtocol(Image, const_cast<EFI_GUID*>(&gEfiLoadedImageProtocolGuid),
                                 reinterpret_cast<VOID**>(&Loaded));
    ASSERT_EFI_ERROR(Status);
    if (Loaded != NULL) {
        // The auto-created GUID is only a marker of the boot manager, so the image does not
        // receive it as its load options.
        if (!BmIsAutoCreated(Option->OptionalData, Option->OptionalDataSize)) {
            Loaded->LoadOptionsSize = Option->OptionalDataSize;
            Loaded->LoadOptions = Option->OptionalData;
        }
        Loaded->ParentHandle = NULL;
    }
    // Armed just before the start, so the time spent finding and loading the file does not count
    // against the 300 seconds.
    gBS->SetWatchdogTimer(kBootWatchdogSeconds, 0, 0, NULL);
    StatusCodeReportProgress(kImageStart);
    Status = gBS->StartImage(Image, &Option->ExitDataSize, &Option->ExitData);
    DEBUG((DEBUG_BOOT_INFO, "Image Return Status = %r\n", Status));
    Option->Status = Status;
    RamDiskRelease(RamDisk);
    if (EFI_ERROR(Status)) {
        LoadFailureReport(kBootOptionFailed, Status);
    }
    // A timeout of 0 turns the watchdog off; left armed, it could reset the machine after control
    // is back in the boot manager.
    gBS->SetWatchdogTimer(0, 0, 0, NULL);
    BootLogoClear();
    // Writing zero bytes deletes the variable. The assertion also accepts error 14, not found,
    // since the image may have deleted it already.
    Status = gRT->SetVariable(const_cast<CHAR16*>(u"BootCurrent"),
                              const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid), 0, 0, NULL);
    ASSERT(Status == (RETURN_STATUS)(0) || Status == ((RETURN_STATUS)(0x8000000000000000ULL | (14))));
}
