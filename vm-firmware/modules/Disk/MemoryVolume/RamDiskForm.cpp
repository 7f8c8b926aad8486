// The RAM disk configuration form: the user makes a raw disk of a size or a disk holding a file's content, in
// boot-services data or reserved memory, and removes the disks ticked in the list. The form has no storage:
// every value lives in the configuration record and comes and goes through the callback.
#include "MemoryVolume.h"
#include "RamDiskFormData.h"

#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FileExplorerLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PopUpLib.h"
#include "Library/PrintLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

// Callbacks from the setup browser drive everything here: answers are stored in the configuration
// record, and the create and remove questions act on the list of registered disks. A new disk's
// memory comes from the pool, is filled from the file if there is one, and is handed to
// RamDiskAdd; removal goes through RamDiskRemove. After either succeeds, the check boxes are
// rebuilt from the list, which gives the disks new question ids and clears their ticks. The form
// must be registered before callbacks can arrive, and a failed registration undoes itself through
// the unregister function.
constexpr UINTN kListTextSize = 256;         // bytes of one list entry's text
// 280 bytes hold the 80 bytes of fixed fields and a name of up to 99 characters with its
// terminator; a longer name takes the second attempt in FileInfoRead.
constexpr UINTN kFirstFileInfoSize = 280;    // the file information buffer's first size
// Opcode header, prompt, help and question id take 2 bytes each, so the store id starts at byte 8.
constexpr UINTN kQuestionVarStoreOffset = 8; // the store id's place in a question opcode

HII_VENDOR_DEVICE_PATH mRamDiskHiiVendorDevicePath = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, gRamDiskFormSetGuid},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};

// Steps back from the interface to the record around it, so This must be the ConfigAccess member
// embedded in a RamDiskConfigPrivate, not a copy of it.
RamDiskConfigPrivate* ConfigFromAccess(CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This) {
    auto* Private =
        BASE_CR(const_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(This), RamDiskConfigPrivate, ConfigAccess);
    if (Private->Signature != RAM_DISK_CONFIG_PRIVATE_DATA_SIGNATURE) {
        ReportAssert(__FILE__, __LINE__, "CR has Bad Signature");
    }
    return Private;
}

// Shows the message until the user presses Enter.
VOID CreateFailurePopUp(CONST CHAR16* Message) {
    EFI_INPUT_KEY Key = {};
    EFI_STATUS Status = EFI_SUCCESS;
    // An error from the box also ends the loop; otherwise a console that cannot show it or read a
    // key would keep the caller here for good.
    do {
        Status = ShowPopUpBox(&Key, Message, u"Press ENTER to continue ...", NULL);
    } while (!EFI_ERROR(Status) && Key.UnicodeChar != CHAR_CARRIAGE_RETURN);
}

// The file's information in pool memory (the caller frees it), or NULL.
EFI_FILE_INFO* FileInfoRead(EFI_FILE_PROTOCOL* File) {
    UINTN Size = kFirstFileInfoSize;
    auto* Info = static_cast<EFI_FILE_INFO*>(PoolAllocate(Size));
    if (Info == NULL) {
        return NULL;
    }
    // When the buffer is too small, GetInfo stores the needed byte count in Size, and the second
    // allocation uses that count.
    EFI_STATUS Status = File->GetInfo(File, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &Size, Info);
    if (Status == EFI_BUFFER_TOO_SMALL) {
        PoolFree(Info);
        Info = static_cast<EFI_FILE_INFO*>(PoolAllocate(Size));
        if (Info == NULL) {
            return NULL;
        }
        Status = File->GetInfo(File, const_cast<EFI_GUID*>(&gEfiFileInfoGuid), &Size, Info);
    }
    if (EFI_ERROR(Status)) {
        PoolFree(Info);
        return NULL;
    }
    return Info;
}

} // namespace

// Works in the order size, memory, content, registration, and each failure releases what was
// obtained before it. The memory is freed here until RamDiskAdd succeeds; from then on it belongs
// to the registered disk. The caller keeps File and must close it.
EFI_STATUS RamDiskCreateFromForm(EFI_FILE_PROTOCOL* File, UINT64 Size, UINT8 MemoryType) {
    if (File != NULL) {
        EFI_FILE_INFO* Info = FileInfoRead(File);
        if (Info == NULL) {
            CreateFailurePopUp(u"Not enough memory to get the file information!");
            return EFI_OUT_OF_RESOURCES;
        }
        // The file's length replaces the caller's Size, which is why the file path can pass 0.
        Size = Info->FileSize;
        PoolFree(Info);
    }
    VOID* Memory = NULL;
    // A value other than 1 falls back to boot-services data. The choice also decides whether the
    // disk can go into the NFIT, which takes disks in reserved memory.
    const EFI_MEMORY_TYPE Type =
        MemoryType == RAM_DISK_RESERVED_MEMORY ? EfiReservedMemoryType : EfiBootServicesData;
    if (EFI_ERROR(gBS->AllocatePool(Type, static_cast<UINTN>(Size), &Memory)) || Memory == NULL) {
        CreateFailurePopUp(u"Not enough memory to create the RAM disk!");
        return EFI_OUT_OF_RESOURCES;
    }
    if (File != NULL) {
        UINTN Read = static_cast<UINTN>(Size);
        // Read comes back as the number of bytes delivered, so a short read counts as a failure
        // too: a disk with an unfilled tail must not be registered.
        if (EFI_ERROR(File->Read(File, &Read, Memory)) || Read != Size) {
            CreateFailurePopUp(u"File content read error!");
            gBS->FreePool(Memory);
            return EFI_DEVICE_ERROR;
        }
    }
    EFI_DEVICE_PATH_PROTOCOL* DevicePath = NULL;
    const EFI_STATUS Status = RamDiskAdd(reinterpret_cast<UINTN>(Memory), Size,
                                         const_cast<EFI_GUID*>(&gEfiVirtualDiskGuid), NULL, &DevicePath);
    if (EFI_ERROR(Status)) {
        CreateFailurePopUp(u"Fail to register the newly created RAM disk!");
        gBS->FreePool(Memory);
        return Status;
    }
    // The returned path is the caller's to free and is not needed here; later removal uses the
    // path kept in the disk's record.
    PoolFree(DevicePath);
    // The new disk is taken from the tail of the list, so this depends on RamDiskAdd appending
    // there. If the insertion order changed, the ownership mark would land on another disk.
    RamDiskFromLink(mRegisteredRamDisks.BackLink)->CreatedByForm = 1;
    return EFI_SUCCESS;
}

// Builds one check box per disk between a start and an end label and puts the result into the main
// form. Question ids follow list positions, so they hold until the next rebuild: with three disks,
// removing the first moves the others from 0x1101 and 0x1102 to 0x1100 and 0x1101. Call it after
// any change to the list, or a tick may be matched to a stale id.
VOID RamDiskListUpdate(RamDiskConfigPrivate* ConfigPrivate) {
    VOID* Start = LabeledOpCodeBuffer(RAM_DISK_LIST_LABEL_START);
    VOID* End = LabeledOpCodeBuffer(RAM_DISK_LIST_LABEL_END);
    UINTN Index = 0;
    for (ListLink* Link = ListFirstNode(&mRegisteredRamDisks); !ListIsNull(&mRegisteredRamDisks, Link);
         Link = ListNextNode(&mRegisteredRamDisks, Link), Index++) {
        RamDiskPrivate* Disk = RamDiskFromLink(Link);
        // The boxes are drawn afresh, so a tick left from before must not survive unseen and
        // remove the disk later.
        Disk->RemoveFlag = FALSE;
        CHAR16 Text[kListTextSize / sizeof(CHAR16)];
        // The second number is the last byte of the disk, not the one after it: a disk of 0x1000
        // bytes at 0x200000 shows as [0x200000, 0x200FFF].
        WideFormat(Text, sizeof(Text), u"  RAM Disk %d: [0x%lx, 0x%lx]\n", static_cast<INT32>(Index),
                   Disk->DiskStart, Disk->DiskStart + Disk->DiskSize - 1);
        const EFI_STRING_ID StringId = HiiStringStore(ConfigPrivate->HiiHandle, 0, Text);
        ASSERT(StringId != 0);
        Disk->QuestionId = static_cast<UINT16>(RAM_DISK_LIST_FIRST_QUESTION + Index);
        UINT8* CheckBox = HiiCheckBoxOpCodeAdd(Start, Disk->QuestionId, 0, StringId, RAM_DISK_STR_LIST_HELP,
                                               EFI_IFR_FLAG_CALLBACK, 0);
        if (CheckBox != NULL) {
            // With store id 0 the browser has no variable to read or write, so a tick reaches the
            // record through the CHANGED callback.
            ZeroMem(CheckBox + kQuestionVarStoreOffset, sizeof(EFI_VARSTORE_ID)); // no storage
        }
    }
    // The labels in the buffers match the pair in the main form, and what lies between them is
    // replaced. With no disks the buffers hold no check boxes, and the old entries disappear.
    HiiFormUpdate(ConfigPrivate->HiiHandle, &gRamDiskFormSetGuid, RAM_DISK_MAIN_FORM_ID, Start, End);
    HiiOpCodeBufferFree(Start);
    HiiOpCodeBufferFree(End);
}

namespace {

// "Create from file": the first file the user chooses in the explorer becomes a disk.
VOID CreateFromChosenFile(RamDiskConfigPrivate* ConfigPrivate) {
    EFI_DEVICE_PATH_PROTOCOL* FilePath = NULL;
    // Leaving the explorer without a choice gives no path, and nothing happens.
    if (EFI_ERROR(FileChoose(NULL, NULL, &FilePath)) || FilePath == NULL) {
        return;
    }
    EFI_FILE_PROTOCOL* File = FileOpenByDevicePath(FilePath);
    PoolFree(FilePath);
    if (File == NULL) {
        return;
    }
    // The list is rebuilt only after success; the creation function has already told the user of a
    // failure. The file is closed in both cases.
    if (!EFI_ERROR(RamDiskCreateFromForm(File, 0, ConfigPrivate->MemoryType))) {
        RamDiskListUpdate(ConfigPrivate);
    }
    File->Close(File);
}

VOID RemoveSelectedDisks() {
    ListLink* Link = ListFirstNode(&mRegisteredRamDisks);
    while (!ListIsNull(&mRegisteredRamDisks, Link)) {
        RamDiskPrivate* Disk = RamDiskFromLink(Link);
        // The next link is read before the removal, because RamDiskRemove takes the current record
        // out of the list and its link can no longer be followed.
        Link = ListNextNode(&mRegisteredRamDisks, Link);
        if (Disk->RemoveFlag) {
            RamDiskRemove(Disk->DevicePath);
        }
    }
}

} // namespace

// Sorts requests by browser action first and by question second. FORM_OPEN fills the list,
// RETRIEVE supplies starting values, CHANGING starts the file explorer and CHANGED stores an
// answer or runs a command. Other actions return EFI_UNSUPPORTED.
EFI_STATUS EFIAPI RamDiskFormCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                      IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                      IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    (void)Type;
    if (Value == NULL || ActionRequest == NULL || This == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    RamDiskConfigPrivate* ConfigPrivate = ConfigFromAccess(This);
    if (Action == EFI_BROWSER_ACTION_FORM_OPEN) {
        // One question stands for the opening of the main form, so the list is not rebuilt again
        // for the other questions.
        if (QuestionId != RAM_DISK_CREATE_FILE_QUESTION) {
            return EFI_UNSUPPORTED;
        }
        RamDiskListUpdate(ConfigPrivate);
        return EFI_SUCCESS;
    }
    if (Action == EFI_BROWSER_ACTION_RETRIEVE) {
        if (QuestionId == RAM_DISK_SIZE_QUESTION) {
            // Retrieving a value also resets the record, so the form and the record start from the
            // same 4096 bytes and the same memory type.
            Value->u64 = ConfigPrivate->RawSize = 4096;
        } else if (QuestionId == RAM_DISK_MEMORY_TYPE_QUESTION) {
            Value->u8 = ConfigPrivate->MemoryType = RAM_DISK_BOOT_SERVICE_DATA_MEMORY;
        } else {
            return EFI_UNSUPPORTED;
        }
        return EFI_SUCCESS;
    }
    if (Action == EFI_BROWSER_ACTION_CHANGING) {
        if (QuestionId == RAM_DISK_CREATE_FILE_QUESTION) {
            CreateFromChosenFile(ConfigPrivate);
        }
        // Success lets the browser go on with the change; the answer itself is stored when CHANGED
        // arrives.
        return EFI_SUCCESS;
    }
    if (Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    switch (QuestionId) {
    case RAM_DISK_REMOVE_QUESTION:
        // Disks are removed before the list is rebuilt, so one that could not be removed shows up
        // again, unticked.
        RemoveSelectedDisks();
        RamDiskListUpdate(ConfigPrivate);
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_APPLY;
        break;
    case RAM_DISK_SIZE_QUESTION:
        ConfigPrivate->RawSize = Value->u64;
        break;
    case RAM_DISK_CREATE_QUESTION:
        // On failure ActionRequest stays as the browser passed it, so no exit is requested and the
        // user can try another size.
        if (!EFI_ERROR(RamDiskCreateFromForm(NULL, ConfigPrivate->RawSize, ConfigPrivate->MemoryType))) {
            RamDiskListUpdate(ConfigPrivate);
            *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
        }
        break;
    case RAM_DISK_DISCARD_QUESTION:
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_FORM_DISCARD_EXIT;
        break;
    case RAM_DISK_MEMORY_TYPE_QUESTION:
        ConfigPrivate->MemoryType = Value->u8;
        break;
    default:
        // Check boxes are recognised by range and then matched by the id given at the last
        // rebuild: 0x1102 belongs to the third disk. Ticking only sets the flag; the remove action
        // does the work.
        if (QuestionId >= RAM_DISK_LIST_FIRST_QUESTION && QuestionId <= RAM_DISK_LIST_LAST_QUESTION) {
            for (ListLink* Link = ListFirstNode(&mRegisteredRamDisks);
                 !ListIsNull(&mRegisteredRamDisks, Link); Link = ListNextNode(&mRegisteredRamDisks, Link)) {
                RamDiskPrivate* Disk = RamDiskFromLink(Link);
                if (Disk->QuestionId == QuestionId) {
                    Disk->RemoveFlag = Value->b != 0 ? TRUE : FALSE;
                }
            }
        }
        break;
    }
    return EFI_SUCCESS;
}

EFI_STATUS RamDiskFormRegister(RamDiskConfigPrivate* ConfigPrivate) {
    // The interface is filled in before it is installed, since it can be called as soon as it is
    // on the handle.
    ConfigPrivate->ConfigAccess.ExtractConfig = ExtractConfigNotFound;
    ConfigPrivate->ConfigAccess.RouteConfig = RouteConfigNotFound;
    ConfigPrivate->ConfigAccess.Callback = RamDiskFormCallback;
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &ConfigPrivate->DriverHandle, &gEfiDevicePathProtocolGuid, &mRamDiskHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &ConfigPrivate->ConfigAccess, NULL);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The package list is tied to DriverHandle, so the handle must already carry the device path
    // and the callback interface.
    ConfigPrivate->HiiHandle = HiiPackageListAdd(&gRamDiskFormSetGuid, ConfigPrivate->DriverHandle,
                                                 kRamDiskForms.data(), kRamDiskStrings.data(), NULL);
    if (ConfigPrivate->HiiHandle == NULL) {
        RamDiskFormUnregister(ConfigPrivate);
        return EFI_OUT_OF_RESOURCES;
    }
    return EFI_SUCCESS;
}

// Also serves a half-finished registration: each part is skipped when its handle is NULL, and
// clearing the handles makes a second call harmless. The forms go first, so none stays listed
// after its callback interface has gone.
VOID RamDiskFormUnregister(RamDiskConfigPrivate* ConfigPrivate) {
    if (ConfigPrivate->HiiHandle != NULL) {
        HiiPackageListRemove(ConfigPrivate->HiiHandle);
        ConfigPrivate->HiiHandle = NULL;
    }
    if (ConfigPrivate->DriverHandle != NULL) {
        gBS->UninstallMultipleProtocolInterfaces(
            ConfigPrivate->DriverHandle, &gEfiDevicePathProtocolGuid, &mRamDiskHiiVendorDevicePath,
            &gEfiHiiConfigAccessProtocolGuid, &ConfigPrivate->ConfigAccess, NULL);
        ConfigPrivate->DriverHandle = NULL;
    }
}
