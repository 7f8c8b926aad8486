// The file explorer: asks the user for a file through a form set of its own, shown in a nested form-browser
// call. Every volume is listed; the user walks into directories, creates files and folders, and picks a
// file, whose device path is handed back. Each module that carries the explorer runs the constructor at
// start and the destructor before it returns; the vendor path it installs holds the module's file GUID.
#pragma once

#include "Protocol/DevicePath.h"
#include "Protocol/HiiConfigAccess.h"
#include "Protocol/SimpleFileSystem.h"
#include "Uefi/UefiSpec.h"

inline constexpr EFI_GUID gFileExplorerFormSetGuid = {
    0xFE561596, 0xE6BF, 0x41A6, {0x83, 0x76, 0xC7, 0x2B, 0x71, 0x98, 0x74, 0xD0}};

// Called with the path of the file the user chose: TRUE ends the explorer, FALSE keeps it open.
using CHOOSE_HANDLER = BOOLEAN(EFIAPI*)(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);

// Lists the volumes and runs the explorer until the user leaves it or a chosen file ends it. FileType (for
// example u".efi") keeps only files whose extension is part of it; NULL lists every file. *File is the
// chosen file's path (pool memory the caller frees) or NULL. EFI_NOT_READY, with *File untouched, when this
// instance could not publish its forms (another running instance of the same module owns them).
EFI_STATUS EFIAPI FileChoose(IN CONST CHAR16* FileType OPTIONAL, IN CHOOSE_HANDLER ChoiceHandler OPTIONAL,
                             OUT EFI_DEVICE_PATH_PROTOCOL** File);

EFI_STATUS EFIAPI FileExplorerCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                       IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                       IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                       OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// Opens for reading the file the path names (the volume it reaches, then its file-path nodes); NULL when a
// node is of another kind or an open fails. The caller closes the file.
EFI_FILE_PROTOCOL* EFIAPI FileOpenByDevicePath(IN EFI_DEVICE_PATH_PROTOCOL* FilePath);

// Joins two paths with one backslash and removes "\.." and "\." steps that follow an ordinary component.
// NULL when the size overflows or memory runs out; the caller frees the result.
CHAR16* EFIAPI FilePathJoin(IN CONST CHAR16* Str1, IN CONST CHAR16* Str2);

EFI_STATUS EFIAPI FileExplorerLibConstructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS EFIAPI FileExplorerLibDestructor(IN EFI_HANDLE ImageHandle, IN EFI_SYSTEM_TABLE* SystemTable);
