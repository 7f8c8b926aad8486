// The file explorer: the volume list, directory pages rebuilt between two labels as the user walks through
// directories, new files and folders, and the path of the chosen file handed back to the caller.
#include "FileExplorerData.h"

#include "Library/BaseLib.h"
#include "Library/BaseMemoryLib.h"
#include "Library/DebugLib.h"
#include "Library/DevicePathLib.h"
#include "Library/FrontMenuUiLib.h"
#include "Library/HiiLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/PrintLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiServiceTables.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/FormBrowser2.h"
#include "Protocol/SimpleFileSystem.h"

namespace {

// Shows a browser form on which the user walks volumes and directories and picks or creates a
// file, then hands back its device path. The constructor registers the form; FileChoose lists the
// volumes, draws the page and blocks in SendForm while the browser calls FileExplorerCallback. A
// CHANGING call records the entry's path and, for a directory, replaces the menu and redraws the
// page; a CHANGED call takes names, creates items or accepts a file. The menu, the chosen path and
// the question id base are module globals, so one explorer runs at a time.
constexpr UINTN kExplorerSignature = SIGNATURE_32('f', 'e', 'c', 'k');
constexpr UINTN kMenuSignature = SIGNATURE_32('m', 'e', 'n', 'u');
constexpr UINTN kEntrySignature = SIGNATURE_32('e', 'n', 't', 'r');

constexpr UINTN kDisplayStringSize = 480;  // bytes of a volume entry's "label, [path]" text
// The fixed part of EFI_FILE_INFO takes 80 bytes, which leaves 1032 bytes, or 516 characters with
// the terminator, for the name.
constexpr UINTN kDirectoryInfoSize = 1112; // bytes of the buffer one directory entry is read into
// Opening a directory redraws the page during CHANGING, and a CHANGED call may follow with the old
// id. Moving the base makes that id stale: position 2 of a page with base 200 has number 202,
// which lies below the next base of 400 and so selects nothing.
constexpr UINT16 kQuestionIdStep = 200;    // how far the file question ids move at every page build
// The top bit marks the question of a listed volume, directory or file. The "new file" and "new
// folder" gotos start at 0x5000 and 0x6000 without it, so the callback accepts them and selects no
// entry.
constexpr EFI_QUESTION_ID kFileEntryFlag = 0x8000;
// UEFI accepts the create bit only together with both read and write, for folders as well as
// files.
constexpr UINT64 kCreateMode = EFI_FILE_MODE_CREATE | EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE;

// What one menu entry points at. DevicePath and FullName belong to the entry, while ownership of
// ParentDirHandle depends on RootEntry.
struct FILE_CONTEXT {
    EFI_HANDLE Handle;                    // the volume's handle
    EFI_DEVICE_PATH_PROTOCOL* DevicePath; // the volume's path and a file-path node with FullName
    EFI_FILE_PROTOCOL* ParentDirHandle;   // the volume root (volume entries) or the containing directory
    CHAR16* FullName;                     // the path from the volume root, starting with "\"
    // TRUE for volumes only. It decides that destroying the entry closes ParentDirHandle, and it
    // keeps the create entries off the volume list.
    BOOLEAN RootEntry;
    // TRUE for volumes too, since both are opened by walking into them; FALSE makes the entry a
    // file that can be accepted.
    BOOLEAN DirEntry;
};

// A node of the menu list, linked through the embedded Link; CR gets from the link back to the
// entry and uses Signature to check it. The entry owns both strings and FileContext.
struct FILE_MENU_ENTRY {
    UINTN Signature;
    ListLink Link;
    CHAR16* DisplayString;
    CHAR16* HelpString;
    EFI_STRING_ID DisplayToken;
    FILE_CONTEXT* FileContext;
};

// The entries of the page now shown. MenuNumber must match the list length, because lookups by
// position and the page drawing both stop at it.
struct FILE_MENU {
    UINTN Signature;
    ListLink Head;
    UINTN MenuNumber;
};

// State of the single explorer. FeHiiHandle and FormBrowser2 last from constructor to destructor,
// whereas FileType, ChooseHandler and RetDevicePath are set anew by each FileChoose call.
struct FILE_EXPLORER_PRIVATE {
    UINTN Signature;
    EFI_HII_HANDLE FeHiiHandle;
    EFI_HANDLE FeDriverHandle;
    EFI_HII_CONFIG_ACCESS_PROTOCOL FeConfigAccess;
    EFI_FORM_BROWSER2_PROTOCOL* FormBrowser2;
    FILE_MENU* FeMenu;
    CHAR16* FileType;
    CHOOSE_HANDLER ChooseHandler;
    // An owned copy of the path last selected, or NULL. It serves both as the result of FileChoose
    // and as the place where a new file or folder is created.
    EFI_DEVICE_PATH_PROTOCOL* RetDevicePath;
};

FILE_MENU gFsOptionMenu = {kMenuSignature, {NULL, NULL}, 0};

FILE_EXPLORER_PRIVATE gFileExplorerPrivate = {
    kExplorerSignature,
    NULL,
    NULL,
    {ExtractConfigNotFound, RouteConfigNotFound, FileExplorerCallback},
    NULL,
    &gFsOptionMenu,
    NULL,
    NULL,
    NULL};

// The vendor path published with the configuration access: a zeroed template that the constructor copies
// and fills with the carrying module's file GUID, so that every module's explorer has a path of its own.
const HII_VENDOR_DEVICE_PATH kFeHiiVendorDevicePathTemplate = {
    {{HARDWARE_DEVICE_PATH, HW_VENDOR_DP, {sizeof(VENDOR_DEVICE_PATH), 0}}, {}},
    {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {sizeof(EFI_DEVICE_PATH_PROTOCOL), 0}}};
// Must stay allocated while the device path protocol is installed, since the handle database keeps
// this pointer and not a copy.
HII_VENDOR_DEVICE_PATH* gHiiVendorDevicePath = NULL;

// Number of the current page's first entry. FileChoose resets it to 0 and each page build adds the
// step first, so the first page starts at 200.
UINT16 mQuestionIdBase = 0;
EFI_QUESTION_ID mNewFileQuestionId = 0x5000;
EFI_QUESTION_ID mNewFolderQuestionId = 0x6000;
CHAR16 mNewFileName[FILE_NAME_MAX_SIZE] = {};
CHAR16 mNewFolderName[FILE_NAME_MAX_SIZE] = {};
// Opcode buffers of the last page build. They are kept until the next build or the destructor
// frees them.
VOID* mStartOpCodeHandle = NULL;
VOID* mEndOpCodeHandle = NULL;

CHAR16* WideStrDuplicate(CONST CHAR16* Src) {
    CHAR16* Dest = static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Src), Src));
    // clang-format off
    ASSERT(Dest != ((void *) 0));
    // clang-format on
    return Dest;
}

// Lowers in place and changes only A to Z; other letters stay as they are, and NULL is accepted.
VOID WideStrLower(CHAR16* Str) {
    for (; Str != NULL && *Str != 0; Str++) {
        if (*Str >= u'A' && *Str <= u'Z') {
            *Str = static_cast<CHAR16>(*Str - u'A' + u'a');
        }
    }
}

// Gives a zeroed entry with its context attached, or NULL with nothing left allocated. Zeroing
// matters: FileMenuEntryDestroy can then take a half-filled entry, and RootEntry starts as FALSE.
FILE_MENU_ENTRY* FileMenuEntryCreate() {
    auto* Entry = static_cast<FILE_MENU_ENTRY*>(PoolAllocateZeroed(sizeof(FILE_MENU_ENTRY)));
    if (Entry == NULL) {
        return NULL;
    }
    Entry->FileContext = static_cast<FILE_CONTEXT*>(PoolAllocateZeroed(sizeof(FILE_CONTEXT)));
    if (Entry->FileContext == NULL) {
        PoolFree(Entry);
        return NULL;
    }
    Entry->Signature = kEntrySignature;
    return Entry;
}

// A volume root entry closes its open volume; other entries share their parent directory and only free
// their own path.
VOID FileMenuEntryDestroy(FILE_MENU_ENTRY* Entry) {
    FILE_CONTEXT* Context = Entry->FileContext;
    if (Context != NULL) {
        if (Context->DevicePath != NULL) {
            PoolFree(Context->DevicePath);
        }
        if (Context->FullName != NULL) {
            PoolFree(Context->FullName);
        }
        // Entries of one directory hold the same handle, so closing it here for each of them would
        // close it repeatedly. DirectoryOpen closes that shared handle once instead.
        if (Context->RootEntry && Context->ParentDirHandle != NULL) {
            Context->ParentDirHandle->Close(Context->ParentDirHandle);
        }
        PoolFree(Context);
    }
    if (Entry->DisplayString != NULL) {
        PoolFree(Entry->DisplayString);
    }
    if (Entry->HelpString != NULL) {
        PoolFree(Entry->HelpString);
    }
    PoolFree(Entry);
}

// Unlinks each entry before destroying it, as the link lies inside the memory being freed. The
// head stays valid and empty, ready for the next listing.
VOID FileMenuListFree(FILE_MENU* Menu) {
    while (!IsListEmpty(&Menu->Head)) {
        FILE_MENU_ENTRY* Entry = CR(ListFirstNode(&Menu->Head), FILE_MENU_ENTRY, Link, kEntrySignature);
        ListRemoveEntry(&Entry->Link);
        FileMenuEntryDestroy(Entry);
    }
    Menu->MenuNumber = 0;
}

// The entry at Position, or NULL for a position outside the menu (a question id of an older page).
FILE_MENU_ENTRY* FileExplorerMenuEntryAt(FILE_MENU* Menu, UINTN Position) {
    if (Position >= Menu->MenuNumber) {
        return NULL;
    }
    ListLink* Link = ListFirstNode(&Menu->Head);
    for (UINTN Index = 0; Index < Position && !ListIsNull(&Menu->Head, Link); Index++) {
        Link = ListNextNode(&Menu->Head, Link);
    }
    if (ListIsNull(&Menu->Head, Link)) {
        return NULL;
    }
    return CR(Link, FILE_MENU_ENTRY, Link, kEntrySignature);
}

// Does not touch MenuNumber; the two builders set it once their listing is complete.
VOID FileMenuEntryAppend(FILE_MENU_ENTRY* Entry) {
    ListInsertTail(&gFileExplorerPrivate.FeMenu->Head, &Entry->Link);
}

// "%s, [%s]" of the volume's label and its path text.
VOID VolumeEntryDescribe(FILE_MENU_ENTRY* Entry, EFI_FILE_PROTOCOL* Root) {
    EFI_FILE_SYSTEM_VOLUME_LABEL* Label = NULL;
    // A first call with size 0 and no buffer is expected to fail with EFI_BUFFER_TOO_SMALL and to
    // report the size needed. Any other outcome leaves Label NULL, and the fallback name is shown.
    UINTN Size = 0;
    EFI_STATUS Status =
        Root->GetInfo(Root, const_cast<EFI_GUID*>(&gEfiFileSystemVolumeLabelInfoIdGuid), &Size, NULL);
    if (Status == EFI_BUFFER_TOO_SMALL && Size >= sizeof(CHAR16)) {
        // The extra zeroed character ends the label even if the file system returns it without a
        // terminator.
        Label = static_cast<EFI_FILE_SYSTEM_VOLUME_LABEL*>(PoolAllocateZeroed(Size + sizeof(CHAR16)));
        if (Label != NULL) {
            Status = Root->GetInfo(Root, const_cast<EFI_GUID*>(&gEfiFileSystemVolumeLabelInfoIdGuid), &Size,
                                   Label);
            if (EFI_ERROR(Status)) {
                PoolFree(Label);
                Label = NULL;
            }
        }
    }
    CONST CHAR16* Name = u"NO FILE SYSTEM INFO";
    if (Label != NULL) {
        Name = Label->VolumeLabel[0] == 0 ? u"NO VOLUME LABEL" : Label->VolumeLabel;
    }
    // 480 bytes hold 239 characters and the terminator; the size passed to the formatter is in
    // bytes as well.
    Entry->DisplayString = static_cast<CHAR16*>(PoolAllocateZeroed(kDisplayStringSize));
    // clang-format off
    ASSERT(Entry->DisplayString != ((void *) 0));
    // clang-format on
    WideFormat(Entry->DisplayString, kDisplayStringSize, u"%s, [%s]", Name,
               Entry->HelpString != NULL ? Entry->HelpString : u"");
    if (Label != NULL) {
        PoolFree(Label);
    }
}

// One entry per volume that opens; EFI_OUT_OF_RESOURCES when an entry cannot be made.
EFI_STATUS VolumeMenuBuild() {
    // The status of the handle search is not checked. With no volumes Count stays 0, the loop is
    // skipped and the result is an empty menu with EFI_SUCCESS.
    UINTN Count = 0;
    EFI_HANDLE* Handles = NULL;
    gBS->LocateHandleBuffer(ByProtocol, const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid), NULL,
                            &Count, &Handles);
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* ToText = NULL;
    gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), NULL,
                        reinterpret_cast<VOID**>(&ToText));
    EFI_STATUS Result = EFI_SUCCESS;
    UINTN Listed = 0;
    for (UINTN Index = 0; Index < Count; Index++) {
        FILE_MENU_ENTRY* Entry = FileMenuEntryCreate();
        if (Entry == NULL) {
            // Entries made so far stay linked; FileChoose frees them on its way out, after this
            // error has kept the form from being shown.
            Result = EFI_OUT_OF_RESOURCES;
            break;
        }
        FILE_CONTEXT* Context = Entry->FileContext;
        Context->Handle = Handles[Index];
        EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = NULL;
        EFI_STATUS Status =
            gBS->HandleProtocol(Handles[Index], const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid),
                                reinterpret_cast<VOID**>(&FileSystem));
        if (!EFI_ERROR(Status) && FileSystem != NULL) {
            Status = FileSystem->OpenVolume(FileSystem, &Context->ParentDirHandle);
        }
        // A volume that cannot be opened, such as a drive without readable media, is skipped and
        // does not fail the listing. RootEntry is still FALSE here, so the destroy call closes no
        // handle.
        if (EFI_ERROR(Status) || FileSystem == NULL || Context->ParentDirHandle == NULL) {
            Context->ParentDirHandle = NULL;
            FileMenuEntryDestroy(Entry);
            continue;
        }
        EFI_DEVICE_PATH_PROTOCOL* VolumePath = DevicePathOfHandle(Handles[Index]);
        // clang-format off
        ASSERT(ToText != ((void *) 0));
        // clang-format on
        Entry->HelpString = ToText->ConvertDevicePathToText(VolumePath, FALSE, TRUE);
        Context->FullName = WideStrDuplicate(u"\\");
        Context->DevicePath = FilePathDevicePath(Handles[Index], u"\\");
        // Set only after the volume is open: from here on the entry owns the root handle and
        // closes it when destroyed.
        Context->RootEntry = TRUE;
        Context->DirEntry = TRUE;
        // Needs HelpString in place already, because the path text goes into the brackets of the
        // displayed string.
        VolumeEntryDescribe(Entry, Context->ParentDirHandle);
        Entry->DisplayToken = HiiStringStore(gFileExplorerPrivate.FeHiiHandle, 0, Entry->DisplayString);
        FileMenuEntryAppend(Entry);
        Listed++;
    }
    if (Handles != NULL) {
        PoolFree(Handles);
    }
    gFileExplorerPrivate.FeMenu->MenuNumber = Listed;
    return Result;
}

// Rebuilds the part of the form between the two labels from the current menu. The start buffer
// carries the first label and the new opcodes, the end buffer only the closing label. The menu and
// its MenuNumber must be final before the call, and the question id base moves on with each call.
VOID FileExplorerPageUpdate() {
    if (mStartOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mStartOpCodeHandle);
    }
    if (mEndOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mEndOpCodeHandle);
    }
    mStartOpCodeHandle = LabeledOpCodeBuffer(FILE_EXPLORER_LABEL_START);
    mEndOpCodeHandle = LabeledOpCodeBuffer(FILE_EXPLORER_LABEL_END);
    mQuestionIdBase = static_cast<UINT16>(mQuestionIdBase + kQuestionIdStep);

    FILE_MENU* Menu = gFileExplorerPrivate.FeMenu;
    BOOLEAN CreateEntriesAdded = FALSE;
    UINTN Index = 0;
    for (ListLink* Link = ListFirstNode(&Menu->Head);
         !ListIsNull(&Menu->Head, Link) && Index < Menu->MenuNumber;
         Link = ListNextNode(&Menu->Head, Link), Index++) {
        FILE_MENU_ENTRY* Entry = CR(Link, FILE_MENU_ENTRY, Link, kEntrySignature);
        FILE_CONTEXT* Context = Entry->FileContext;
        // The create entries go in once, ahead of the first entry that is not a volume, so they
        // appear inside directories and not in the volume list.
        if (!Context->RootEntry && !CreateEntriesAdded) {
            HiiGotoOpCodeAdd(mStartOpCodeHandle, FORM_ADD_NEW_FILE_ID, FE_STR_NEW_FILE, FE_STR_NEW_FILE_HELP,
                             EFI_IFR_FLAG_CALLBACK, mNewFileQuestionId++);
            HiiGotoOpCodeAdd(mStartOpCodeHandle, FORM_ADD_NEW_FOLDER_ID, FE_STR_NEW_FOLDER,
                             FE_STR_NEW_FOLDER_HELP, EFI_IFR_FLAG_CALLBACK, mNewFolderQuestionId++);
            EFI_IFR_TEXT Text = {};
            Text.Statement.Prompt = FE_STR_BLANK;
            Text.Statement.Help = FE_STR_BLANK;
            HiiOpCodeAppend(mStartOpCodeHandle, &Text, EFI_IFR_TEXT_OP, sizeof(Text));
            CreateEntriesAdded = TRUE;
        }
        // With base 200 the first entry gets 0x8000 + 200 = 0x80C8 and the next 0x80C9.
        // EntryOfQuestion reverses this sum, so the two must change together.
        const auto QuestionId = static_cast<EFI_QUESTION_ID>(kFileEntryFlag + mQuestionIdBase + Index);
        // A directory is a goto back to this same form, whose content the callback has replaced by
        // then; a file is a plain action question.
        if (Context->DirEntry) {
            HiiGotoOpCodeAdd(mStartOpCodeHandle, FORM_FILE_EXPLORER_ID, Entry->DisplayToken, FE_STR_BLANK,
                             EFI_IFR_FLAG_CALLBACK, QuestionId);
        } else {
            HiiActionOpCodeAdd(mStartOpCodeHandle, QuestionId, Entry->DisplayToken, FE_STR_BLANK);
        }
    }
    HiiFormUpdate(gFileExplorerPrivate.FeHiiHandle, &gFileExplorerFormSetGuid, FORM_FILE_EXPLORER_ID,
                  mStartOpCodeHandle, mEndOpCodeHandle);
}

// Whether a file of this name passes the explorer's type filter: names without an extension (no ".", or
// only a leading one) always do; others when their lower-cased extension is part of the type.
BOOLEAN FileTypeMatches(CONST CHAR16* Name) {
    if (gFileExplorerPrivate.FileType == NULL) {
        return TRUE;
    }
    const UINTN Length = WideStrLength(Name);
    UINTN Dot = Length;
    // Searches from the end, so only the last extension counts: "boot.efi.bak" is tested as
    // ".bak".
    for (UINTN Index = Length; Index > 0; Index--) {
        if (Name[Index - 1] == u'.') {
            Dot = Index - 1;
            break;
        }
    }
    if (Dot == Length || Dot == 0) {
        return TRUE;
    }
    CHAR16* Extension = WideStrDuplicate(&Name[Dot]);
    if (Extension == NULL) {
        return FALSE;
    }
    WideStrLower(Extension);
    // The extension, dot included, is searched for within the type string, so a type such as
    // ".efi.img" lets both "A.EFI" and "b.img" through. FileChoose has lowered the type already,
    // which makes the comparison ignore ASCII case.
    const BOOLEAN Matches = WideStrFind(gFileExplorerPrivate.FileType, Extension) != NULL;
    PoolFree(Extension);
    return Matches;
}

// Entries for the directory Dir (opened from the entry Parent): directories first, then the files that
// pass the filter, each in the order the file system returns them.
EFI_STATUS DirectoryMenuBuild(FILE_MENU_ENTRY* Parent, EFI_FILE_PROTOCOL* Dir) {
    auto* Info = static_cast<EFI_FILE_INFO*>(PoolAllocateZeroed(kDirectoryInfoSize));
    if (Info == NULL) {
        return EFI_OUT_OF_RESOURCES;
    }
    FILE_CONTEXT* ParentContext = Parent->FileContext;
    EFI_DEVICE_PATH_PROTOCOL* VolumePath = DevicePathOfHandle(ParentContext->Handle);
    EFI_STATUS Result = EFI_SUCCESS;
    UINTN Count = 0;
    // Reads the directory twice, rewinding before each pass, and keeps one kind of entry per pass.
    // This puts directories first without sorting; the type filter applies to files alone.
    for (UINTN Pass = 0; Pass < 2 && !EFI_ERROR(Result); Pass++) {
        const BOOLEAN WantDirectories = Pass == 0;
        Dir->SetPosition(Dir, 0);
        for (;;) {
            UINTN Size = kDirectoryInfoSize;
            ZeroMem(Info, kDirectoryInfoSize);
            // Any error ends the pass, as the end of the directory does.
            if (EFI_ERROR(Dir->Read(Dir, &Size, Info)) || Size == 0) {
                break;
            }
            // The name is read at most to the buffer's end.
            reinterpret_cast<CHAR16*>(reinterpret_cast<UINT8*>(Info) + kDirectoryInfoSize)[-1] = 0;
            const BOOLEAN IsDirectory = (Info->Attribute & EFI_FILE_DIRECTORY) != 0;
            if (IsDirectory != WantDirectories || (!IsDirectory && !FileTypeMatches(Info->FileName))) {
                continue;
            }
            FILE_MENU_ENTRY* Entry = FileMenuEntryCreate();
            if (Entry == NULL) {
                Result = EFI_OUT_OF_RESOURCES;
                break;
            }
            FILE_CONTEXT* Context = Entry->FileContext;
            Context->Handle = ParentContext->Handle;
            // The handle is shared by the whole listing and is needed later to open a
            // subdirectory, so it must stay open while these entries exist.
            Context->ParentDirHandle = Dir;
            Context->DirEntry = IsDirectory;
            Context->FullName = FilePathJoin(ParentContext->FullName, Info->FileName);
            if (Context->FullName != NULL) {
                // Gives a path made of the file name alone, which is then joined to the volume's
                // path. Without a volume path the short form is kept.
                Context->DevicePath = FilePathDevicePath(NULL, Context->FullName);
                if (Context->DevicePath != NULL && VolumePath != NULL) {
                    EFI_DEVICE_PATH_PROTOCOL* Full = DevicePathAppend(VolumePath, Context->DevicePath);
                    PoolFree(Context->DevicePath);
                    Context->DevicePath = Full;
                }
            }
            if (IsDirectory) {
                // Room for the two angle brackets: "EFI" takes 8 bytes with its terminator, plus
                // 4, which makes 12 for "<EFI>" and its terminator.
                const UINTN Size2 = StrSize(Info->FileName) + 2 * sizeof(CHAR16);
                Entry->DisplayString = static_cast<CHAR16*>(PoolAllocateZeroed(Size2));
                if (Entry->DisplayString != NULL) {
                    WideFormat(Entry->DisplayString, Size2, u"<%s>", Info->FileName);
                }
            } else {
                Entry->DisplayString =
                    static_cast<CHAR16*>(PoolAllocateCopy(StrSize(Info->FileName), Info->FileName));
            }
            // One check covers the join, the device path and the display string. The incomplete
            // entry is not linked yet, so it is destroyed on its own before the rest of the list
            // is freed below.
            if (Context->FullName == NULL || Context->DevicePath == NULL || Entry->DisplayString == NULL) {
                FileMenuEntryDestroy(Entry);
                Result = EFI_OUT_OF_RESOURCES;
                break;
            }
            Entry->DisplayToken = HiiStringStore(gFileExplorerPrivate.FeHiiHandle, 0, Entry->DisplayString);
            FileMenuEntryAppend(Entry);
            Count++;
        }
    }
    PoolFree(Info);
    if (EFI_ERROR(Result)) {
        FileMenuListFree(gFileExplorerPrivate.FeMenu);
        return Result;
    }
    gFileExplorerPrivate.FeMenu->MenuNumber = Count;
    return EFI_SUCCESS;
}

// Opens the directory of a chosen entry and lists it in place of the current menu.
EFI_STATUS DirectoryOpen(FILE_MENU_ENTRY* Entry) {
    ListRemoveEntry(&Entry->Link); // freeing the menu must not free the entry being opened
    FileMenuListFree(gFileExplorerPrivate.FeMenu);
    FILE_CONTEXT* Context = Entry->FileContext;
    EFI_FILE_PROTOCOL* Dir = NULL;
    // FullName starts with a backslash, so it is resolved from the volume root whichever directory
    // ParentDirHandle stands for.
    EFI_STATUS Status = Context->ParentDirHandle->Open(Context->ParentDirHandle, &Dir, Context->FullName,
                                                       EFI_FILE_MODE_READ, 0);
    if (EFI_ERROR(Status)) {
        FileMenuEntryDestroy(Entry);
        return Status;
    }
    // The siblings sharing this handle are freed and the new directory is open, so this is the
    // point to close it. A volume's root handle is left to FileMenuEntryDestroy.
    if (!Context->RootEntry) {
        Context->ParentDirHandle->Close(Context->ParentDirHandle);
        Context->ParentDirHandle = NULL;
    }
    Status = DirectoryMenuBuild(Entry, Dir);
    if (!EFI_ERROR(Status)) {
        FileExplorerPageUpdate();
    }
    FileMenuEntryDestroy(Entry);
    return Status;
}

// Opens the directory that ChosenPath names (its volume root when the path ends after the volume) and
// gives its handle and its path from the root. EFI_DEVICE_ERROR for any failure.
EFI_STATUS ChosenDirectoryOpen(EFI_HANDLE* Volume, EFI_FILE_PROTOCOL** Dir, CHAR16** DirName) {
    // LocateDevicePath moves Rest past the part that matches the volume. Rest then points into
    // RetDevicePath, which must not be freed while it is in use.
    EFI_DEVICE_PATH_PROTOCOL* Rest = gFileExplorerPrivate.RetDevicePath;
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* FileSystem = NULL;
    if (Rest == NULL ||
        EFI_ERROR(
            gBS->LocateDevicePath(const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid), &Rest, Volume)) ||
        EFI_ERROR(gBS->HandleProtocol(*Volume, const_cast<EFI_GUID*>(&gEfiSimpleFileSystemProtocolGuid),
                                      reinterpret_cast<VOID**>(&FileSystem))) ||
        FileSystem == NULL || EFI_ERROR(FileSystem->OpenVolume(FileSystem, Dir))) {
        return EFI_DEVICE_ERROR;
    }
    if (IsDevicePathEnd(Rest)) {
        *DirName = WideStrDuplicate(u"\\");
        return EFI_SUCCESS;
    }
    EFI_DEVICE_PATH_PROTOCOL* Copy = DevicePathDuplicate(Rest);
    CHAR16* Name = NULL;
    EFI_STATUS Status = Copy != NULL ? EFI_SUCCESS : EFI_DEVICE_ERROR;
    for (EFI_DEVICE_PATH_PROTOCOL* Node = Copy; !EFI_ERROR(Status) && !IsDevicePathEnd(Node);
         Node = DevicePathNextNode(Node)) {
        // Only file-path nodes that carry a name can be followed; a node of just the 4-byte
        // header, or one of another type, ends the walk with an error.
        if (DevicePathType(Node) != MEDIA_DEVICE_PATH || DevicePathSubType(Node) != MEDIA_FILEPATH_DP ||
            DevicePathNodeLengthOf(Node) <= sizeof(EFI_DEVICE_PATH_PROTOCOL)) {
            Status = EFI_DEVICE_ERROR;
            break;
        }
        // The node's name, terminated within the node.
        const UINTN NameSize = DevicePathNodeLengthOf(Node) - sizeof(EFI_DEVICE_PATH_PROTOCOL);
        // A node of length 12 has 8 bytes of name; the buffer gets 10, so the name ends even if
        // the node holds no terminator.
        auto* NodeName = static_cast<CHAR16*>(PoolAllocateZeroed(NameSize + sizeof(CHAR16)));
        if (NodeName == NULL) {
            Status = EFI_DEVICE_ERROR;
            break;
        }
        CopyMem(NodeName, reinterpret_cast<UINT8*>(Node) + sizeof(EFI_DEVICE_PATH_PROTOCOL), NameSize);
        EFI_FILE_PROTOCOL* Next = NULL;
        if (EFI_ERROR((*Dir)->Open(*Dir, &Next, NodeName, EFI_FILE_MODE_READ, 0))) {
            PoolFree(NodeName);
            Status = EFI_DEVICE_ERROR;
            break;
        }
        (*Dir)->Close(*Dir);
        *Dir = Next;
        // The first node's buffer becomes Name itself; later ones are joined to it, and both
        // inputs are freed.
        if (Name == NULL) {
            Name = NodeName;
        } else {
            CHAR16* Joined = FilePathJoin(Name, NodeName);
            PoolFree(Name);
            PoolFree(NodeName);
            Name = Joined;
            if (Name == NULL) {
                Status = EFI_DEVICE_ERROR;
            }
        }
    }
    if (Copy != NULL) {
        PoolFree(Copy);
    }
    // *Dir is whichever directory the walk had reached, so closing it releases the only handle
    // still open.
    if (EFI_ERROR(Status) || Name == NULL) {
        (*Dir)->Close(*Dir);
        *Dir = NULL;
        if (Name != NULL) {
            PoolFree(Name);
        }
        return EFI_DEVICE_ERROR;
    }
    *DirName = Name;
    return EFI_SUCCESS;
}

// Creates a file or folder of this name in the directory last chosen; ChosenPath then names it.
EFI_STATUS FileOrFolderCreate(BOOLEAN Folder, CONST CHAR16* Name) {
    EFI_HANDLE Volume = NULL;
    EFI_FILE_PROTOCOL* Dir = NULL;
    CHAR16* DirName = NULL;
    EFI_STATUS Status = ChosenDirectoryOpen(&Volume, &Dir, &DirName);
    if (EFI_ERROR(Status)) {
        return Status;
    }
    // The result runs from the volume root, for instance "\EFI" and "a.txt" give "\EFI\a.txt". Its
    // leading backslash makes the Open below start at the root, although Dir is the subdirectory.
    CHAR16* Path = FilePathJoin(DirName, Name);
    PoolFree(DirName);
    if (Path == NULL) {
        Dir->Close(Dir);
        return EFI_OUT_OF_RESOURCES;
    }
    EFI_FILE_PROTOCOL* Created = NULL;
    Status = Dir->Open(Dir, &Created, Path, kCreateMode, Folder ? EFI_FILE_DIRECTORY : 0);
    Dir->Close(Dir);
    if (EFI_ERROR(Status)) {
        PoolFree(Path);
        return Status;
    }
    Created->Close(Created);
    if (gFileExplorerPrivate.RetDevicePath != NULL) {
        PoolFree(gFileExplorerPrivate.RetDevicePath);
    }
    gFileExplorerPrivate.RetDevicePath = FilePathDevicePath(Volume, Path);
    PoolFree(Path);
    return EFI_SUCCESS;
}

// Copies the string of Id into a name buffer; a name longer than the buffer leaves it as it was.
EFI_STATUS NameTake(EFI_STRING_ID Id, CHAR16* Buffer) {
    CHAR16* Text = HiiStringFetch(gFileExplorerPrivate.FeHiiHandle, Id);
    if (Text == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    // StrnLenS returns the limit when it finds no terminator within it, so a smaller result means
    // the text and its terminator fit.
    if (StrnLenS(Text, FILE_NAME_MAX_SIZE) < FILE_NAME_MAX_SIZE) {
        StrCpyS(Buffer, FILE_NAME_MAX_SIZE, Text);
    }
    PoolFree(Text);
    return EFI_SUCCESS;
}

// Also used for directories: the recorded path tells FileOrFolderCreate where to put a new item.
// The copy is needed because DirectoryOpen destroys the entry right afterwards.
VOID ChosenPathTake(FILE_MENU_ENTRY* Entry) {
    if (gFileExplorerPrivate.RetDevicePath != NULL) {
        PoolFree(gFileExplorerPrivate.RetDevicePath);
    }
    gFileExplorerPrivate.RetDevicePath = DevicePathDuplicate(Entry->FileContext->DevicePath);
}

// Drops the flag bit and subtracts the base: 0x80CA becomes 202, and with base 200 that is
// position 2. Numbers below the base or past the menu's end give NULL.
FILE_MENU_ENTRY* EntryOfQuestion(EFI_QUESTION_ID QuestionId) {
    const UINTN Id = QuestionId & 0x7FFF;
    if (Id < mQuestionIdBase) {
        return NULL;
    }
    return FileExplorerMenuEntryAt(gFileExplorerPrivate.FeMenu, Id - mQuestionIdBase);
}

// Handles what the user has confirmed: the name fields, the create and discard buttons, and a
// selected entry. Closing the form is requested through ActionRequest, which is left alone when
// the explorer should stay open.
EFI_STATUS ChangedAnswer(EFI_QUESTION_ID QuestionId, EFI_IFR_TYPE_VALUE* Value,
                         EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    switch (QuestionId) {
    case KEY_NEW_FILE_NAME:
        return NameTake(Value->string, mNewFileName);
    case KEY_NEW_FOLDER_NAME:
        return NameTake(Value->string, mNewFolderName);
    case KEY_CREATE_FILE:
    case KEY_CREATE_FOLDER: {
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
        const BOOLEAN Folder = QuestionId == KEY_CREATE_FOLDER;
        CHAR16* Name = Folder ? mNewFolderName : mNewFileName;
        // With no name entered nothing is created, yet the explorer still closes.
        if (Name[0] != 0) {
            FileOrFolderCreate(Folder, Name); // failures are not reported: the explorer closes
            // Name is a pointer, so the size comes from the array; both name buffers have the same
            // length. Clearing stops the name from being reused on a later run.
            ZeroMem(Name, sizeof(mNewFileName));
        }
        return EFI_SUCCESS;
    }
    case KEY_DISCARD_FILE:
        ZeroMem(mNewFileName, sizeof(mNewFileName));
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
        return EFI_SUCCESS;
    case KEY_DISCARD_FOLDER:
        ZeroMem(mNewFolderName, sizeof(mNewFolderName));
        *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
        return EFI_SUCCESS;
    default:
        break;
    }
    if ((QuestionId & kFileEntryFlag) != 0) {
        FILE_MENU_ENTRY* Entry = EntryOfQuestion(QuestionId);
        if (Entry == NULL) {
            return EFI_SUCCESS; // a question of an older page chooses nothing
        }
        ChosenPathTake(Entry);
        // Without a handler the first accepted file closes the explorer. With one, the handler
        // decides: FALSE keeps the form open so that another file can be picked.
        if (gFileExplorerPrivate.ChooseHandler == NULL ||
            gFileExplorerPrivate.ChooseHandler(gFileExplorerPrivate.RetDevicePath)) {
            *ActionRequest = EFI_BROWSER_ACTION_REQUEST_EXIT;
        }
    }
    return EFI_SUCCESS;
}

} // namespace

// Joins two path parts with one backslash and resolves "." and ".." steps that are followed by a
// further component. The caller frees the result; NULL means the size would overflow or memory ran
// out.
CHAR16* EFIAPI FilePathJoin(IN CONST CHAR16* Str1, IN CONST CHAR16* Str2) {
    const UINTN Size1 = StrSize(Str1);
    const UINTN Size2 = StrSize(Str2);
    if (Size1 > MAX_UINTN - Size2 - 2) {
        return NULL;
    }
    // Both sizes include a terminator, and 2 bytes are added for the separator: "\a" and "b" give
    // 6 + 4 + 2 = 12 bytes, while "\a\b" needs 10.
    const UINTN Size = Size1 + Size2 + 2;
    auto* Str = static_cast<CHAR16*>(PoolAllocateZeroed(Size));
    if (Str == NULL) {
        return NULL;
    }
    const UINTN Max = Size / sizeof(CHAR16);
    RETURN_STATUS Status = StrCpyS(Str, Max, Str1);
    // The root already ends in a backslash, so "\" and "EFI" give "\EFI" without a doubled
    // separator.
    if (WideStrCompare(Str1, u"\\") != 0) {
        Status |= StrCatS(Str, Max, u"\\");
    }
    Status |= StrCatS(Str, Max, Str2);
    // clang-format off
    ASSERT(Status == 0 && Str != ((void *) 0));
    // clang-format on

    // Tidy in one left-to-right scan; Last is where the last ordinary component began.
    UINTN Last = 0;
    UINTN Index = 0;
    while (Str[Index] != 0) {
        // The tests run left to right and stop at the first mismatch, so the look-ahead does not
        // read past the terminator.
        if (Str[Index] == u'\\' && Str[Index + 1] == u'.' && Str[Index + 2] == u'.' &&
            Str[Index + 3] == u'\\') {
            // "\..\": drop the step and the component before it
            const UINTN Tail = Index + 3;
            // In "\a\b\..\x" the step is found at index 4 with Last at 2, so "\x" moves to index 2
            // and leaves "\a\x". At the root Last is 0, and "\..\x" becomes "\x". Source and
            // target may overlap, which CopyMem allows.
            CopyMem(&Str[Last], &Str[Tail], StrSize(&Str[Tail]));
            Index = Last + 1;
        } else if (Str[Index] == u'\\' && Str[Index + 1] == u'.' && Str[Index + 2] == u'\\') {
            // "\.\": drop the backslash and the dot
            CopyMem(&Str[Index], &Str[Index + 2], StrSize(&Str[Index + 2]));
            Index = Last + 1;
        } else {
            if (Str[Index] == u'\\') {
                Last = Index;
            }
            Index++;
        }
    }
    return Str;
}

// The browser sends CHANGING when a question is selected and CHANGED once the selection goes
// through. Directories are entered in the first step, files are accepted in the second; other
// actions are refused as unsupported.
EFI_STATUS EFIAPI FileExplorerCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL*, IN EFI_BROWSER_ACTION Action,
                                       IN EFI_QUESTION_ID QuestionId, IN UINT8, IN EFI_IFR_TYPE_VALUE* Value,
                                       OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest) {
    if (Action != EFI_BROWSER_ACTION_CHANGING && Action != EFI_BROWSER_ACTION_CHANGED) {
        return EFI_UNSUPPORTED;
    }
    if (Action == EFI_BROWSER_ACTION_CHANGED) {
        if (Value == NULL || ActionRequest == NULL) {
            return EFI_INVALID_PARAMETER;
        }
        return ChangedAnswer(QuestionId, Value, ActionRequest);
    }
    if (Value == NULL) {
        return EFI_INVALID_PARAMETER;
    }
    if ((QuestionId & kFileEntryFlag) == 0) {
        return EFI_SUCCESS;
    }
    FILE_MENU_ENTRY* Entry = EntryOfQuestion(QuestionId);
    if (Entry == NULL) {
        return EFI_SUCCESS;
    }
    // Must come before DirectoryOpen, which frees the entry.
    ChosenPathTake(Entry);
    if (!Entry->FileContext->DirEntry) {
        return EFI_SUCCESS;
    }
    return DirectoryOpen(Entry);
}

// Returns after the form is closed. The status reflects only the volume listing, so EFI_SUCCESS
// can come with *File set to NULL when nothing was selected; on a listing error *File is not
// written. A path placed in *File belongs to the caller.
EFI_STATUS EFIAPI FileChoose(IN CONST CHAR16* FileType, IN CHOOSE_HANDLER ChoiceHandler,
                             OUT EFI_DEVICE_PATH_PROTOCOL** File) {
    if (gFileExplorerPrivate.FeHiiHandle == NULL || gFileExplorerPrivate.FormBrowser2 == NULL) {
        return EFI_NOT_READY; // another instance of this module shows the explorer
    }
    gFileExplorerPrivate.ChooseHandler = ChoiceHandler;
    mQuestionIdBase = 0;
    gFileExplorerPrivate.RetDevicePath = NULL;
    gFileExplorerPrivate.FileType = NULL;
    if (FileType != NULL) {
        gFileExplorerPrivate.FileType = WideStrDuplicate(FileType);
        // clang-format off
        ASSERT(gFileExplorerPrivate.FileType != ((void *) 0));
        // clang-format on
        WideStrLower(gFileExplorerPrivate.FileType);
    }

    EFI_STATUS Status = VolumeMenuBuild();
    if (!EFI_ERROR(Status)) {
        FileExplorerPageUpdate();
        EFI_BROWSER_ACTION_REQUEST ActionRequest = EFI_BROWSER_ACTION_REQUEST_NONE;
        gFileExplorerPrivate.FormBrowser2->SendForm(
            gFileExplorerPrivate.FormBrowser2, &gFileExplorerPrivate.FeHiiHandle, 1,
            const_cast<EFI_GUID*>(&gFileExplorerFormSetGuid), 0, NULL, &ActionRequest);
        if (File != NULL) {
            *File = gFileExplorerPrivate.RetDevicePath;
        } else if (gFileExplorerPrivate.RetDevicePath != NULL) {
            PoolFree(gFileExplorerPrivate.RetDevicePath);
        }
    } else if (gFileExplorerPrivate.RetDevicePath != NULL) {
        PoolFree(gFileExplorerPrivate.RetDevicePath);
    }
    // The path was either handed over or freed above, so the pointer is dropped to keep later
    // calls from freeing it again.
    gFileExplorerPrivate.RetDevicePath = NULL;
    if (gFileExplorerPrivate.FileType != NULL) {
        PoolFree(gFileExplorerPrivate.FileType);
        gFileExplorerPrivate.FileType = NULL;
    }
    FileMenuListFree(gFileExplorerPrivate.FeMenu);
    return Status;
}

EFI_STATUS EFIAPI FileExplorerLibConstructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    gHiiVendorDevicePath = static_cast<HII_VENDOR_DEVICE_PATH*>(
        PoolAllocateCopy(sizeof(kFeHiiVendorDevicePathTemplate), &kFeHiiVendorDevicePathTemplate));
    // clang-format off
    ASSERT(gHiiVendorDevicePath != ((void *) 0));
    // clang-format on
    CopyMem(&gHiiVendorDevicePath->Vendor.Guid, &gEfiCallerIdGuid, sizeof(EFI_GUID));
    // The list head has to point at itself before the first IsListEmpty or insertion; its static
    // initializer holds only NULL links.
    ListHeadInit(&gFsOptionMenu.Head);
    EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(
        &gFileExplorerPrivate.FeDriverHandle, &gEfiDevicePathProtocolGuid, gHiiVendorDevicePath,
        &gEfiHiiConfigAccessProtocolGuid, &gFileExplorerPrivate.FeConfigAccess, NULL);
    // The same vendor path is already in the handle database. FeHiiHandle then stays NULL, which
    // makes FileChoose return EFI_NOT_READY, and the NULL driver handle tells the destructor to
    // skip the unregistering.
    if (Status == EFI_ALREADY_STARTED) {
        gFileExplorerPrivate.FeDriverHandle = NULL;
        return EFI_SUCCESS;
    }
    ASSERT_EFI_ERROR(Status);
    gFileExplorerPrivate.FeHiiHandle =
        HiiPackageListAdd(&gFileExplorerFormSetGuid, gFileExplorerPrivate.FeDriverHandle,
                          kFileExplorerForms.data(), kFileExplorerStrings.data(), NULL);
    // clang-format off
    ASSERT(gFileExplorerPrivate.FeHiiHandle != ((void *) 0));
    // clang-format on
    Status = gBS->LocateProtocol(const_cast<EFI_GUID*>(&gEfiFormBrowser2ProtocolGuid), NULL,
                                 reinterpret_cast<VOID**>(&gFileExplorerPrivate.FormBrowser2));
    ASSERT_EFI_ERROR(Status);
    gFsOptionMenu.MenuNumber = 0;
    return EFI_SUCCESS;
}

// Withdraws the protocols before freeing the vendor path they refer to. The opcode buffers and the
// path are released even when this instance never registered the form.
EFI_STATUS EFIAPI FileExplorerLibDestructor(IN EFI_HANDLE, IN EFI_SYSTEM_TABLE*) {
    // clang-format off
    ASSERT(gHiiVendorDevicePath != ((void *) 0));
    // clang-format on
    if (gFileExplorerPrivate.FeDriverHandle != NULL) {
        EFI_STATUS Status = gBS->UninstallMultipleProtocolInterfaces(
            gFileExplorerPrivate.FeDriverHandle, &gEfiDevicePathProtocolGuid, gHiiVendorDevicePath,
            &gEfiHiiConfigAccessProtocolGuid, &gFileExplorerPrivate.FeConfigAccess, NULL);
        ASSERT_EFI_ERROR(Status);
        HiiPackageListRemove(gFileExplorerPrivate.FeHiiHandle);
        gFileExplorerPrivate.FeHiiHandle = NULL;
        gFileExplorerPrivate.FeDriverHandle = NULL;
    }
    if (mStartOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mStartOpCodeHandle);
        mStartOpCodeHandle = NULL;
    }
    if (mEndOpCodeHandle != NULL) {
        HiiOpCodeBufferFree(mEndOpCodeHandle);
        mEndOpCodeHandle = NULL;
    }
    if (gHiiVendorDevicePath != NULL) {
        PoolFree(gHiiVendorDevicePath);
        gHiiVendorDevicePath = NULL;
    }
    return EFI_SUCCESS;
}
