// HII database protocol (UEFI specification): registers package lists, hands out HII handles, exports and
// updates them.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

// Describes the call table through which drivers publish their packages and others find them.
// NewPackageList takes a package list and yields an EFI_HII_HANDLE, which is the key for updating,
// exporting and removing that list. ListPackageLists finds such handles by package type, and
// GetPackageListHandle leads from one back to a driver handle. Code that wants to follow changes
// registers a notify function and keeps the returned handle to unregister it. Keyboard layouts are
// a separate group of calls, keyed by GUID instead of by package list handle.
inline constexpr EFI_GUID gEfiHiiDatabaseProtocolGuid = {
    0xEF9FC172, 0xA1B2, 0x4693, {0xB3, 0x27, 0x6D, 0x32, 0xFC, 0x41, 0x60, 0x42}};

// The function types below need the name before the table that holds them can be defined.
struct EFI_HII_DATABASE_PROTOCOL;

using EFI_HII_DATABASE_NOTIFY_TYPE = UINTN;
// Each kind of event has its own bit, 1, 2, 4 and 8, so a value can be tested with a mask.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_NEW_PACK = 0x01;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_REMOVE_PACK = 0x02;
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_EXPORT_PACK = 0x04;
// Differs from NEW_PACK in its origin: this one belongs to packages added when an existing list is
// updated, NEW_PACK to packages of a newly registered list.
inline constexpr EFI_HII_DATABASE_NOTIFY_TYPE EFI_HII_DATABASE_NOTIFY_ADD_PACK = 0x08;

using EFI_HII_DATABASE_NOTIFY = EFI_STATUS(EFIAPI*)(UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                    const EFI_HII_PACKAGE_HEADER* Package,
                                                    EFI_HII_HANDLE Handle,
                                                    EFI_HII_DATABASE_NOTIFY_TYPE NotifyType);

using EFI_HII_DATABASE_NEW_PACK = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                      const EFI_HII_PACKAGE_LIST_HEADER* PackageList,
                                                      EFI_HANDLE DriverHandle, EFI_HII_HANDLE* Handle);
using EFI_HII_DATABASE_REMOVE_PACK = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                         EFI_HII_HANDLE Handle);
using EFI_HII_DATABASE_UPDATE_PACK = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                         EFI_HII_HANDLE Handle,
                                                         const EFI_HII_PACKAGE_LIST_HEADER* PackageList);
// Handles of the lists holding packages of PackageType (all lists for type 0); *HandleBufferLength in bytes.
using EFI_HII_DATABASE_LIST_PACKS = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                        UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                        UINTN* HandleBufferLength, EFI_HII_HANDLE* Handle);
// One list (or every list for a NULL handle) copied into Buffer; buffer too small reports the size needed.
using EFI_HII_DATABASE_EXPORT_PACKS = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                          EFI_HII_HANDLE Handle, UINTN* BufferSize,
                                                          EFI_HII_PACKAGE_LIST_HEADER* Buffer);
using EFI_HII_DATABASE_REGISTER_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                             UINT8 PackageType, const EFI_GUID* PackageGuid,
                                                             EFI_HII_DATABASE_NOTIFY PackageNotifyFn,
                                                             EFI_HII_DATABASE_NOTIFY_TYPE NotifyType,
                                                             EFI_HANDLE* NotifyHandle);
using EFI_HII_DATABASE_UNREGISTER_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                               EFI_HANDLE NotificationHandle);
using EFI_HII_FIND_KEYBOARD_LAYOUTS = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                          UINT16* KeyGuidBufferLength,
                                                          EFI_GUID* KeyGuidBuffer);
using EFI_HII_GET_KEYBOARD_LAYOUT = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                        const EFI_GUID* KeyGuid, UINT16* KeyboardLayoutLength,
                                                        VOID* KeyboardLayout);
using EFI_HII_SET_KEYBOARD_LAYOUT = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                        const EFI_GUID* KeyGuid);
using EFI_HII_DATABASE_GET_PACK_HANDLE = EFI_STATUS(EFIAPI*)(const EFI_HII_DATABASE_PROTOCOL* This,
                                                             EFI_HII_HANDLE PackageListHandle,
                                                             EFI_HANDLE* DriverHandle);

// The table is an array of function pointers to its callers, so an entry inserted or moved would
// make existing binaries call the wrong service.
struct EFI_HII_DATABASE_PROTOCOL {
    // DriverHandle ties the list to the driver that owns it; the handle written to Handle must be
    // kept, as RemovePackageList needs it.
    EFI_HII_DATABASE_NEW_PACK NewPackageList;
    EFI_HII_DATABASE_REMOVE_PACK RemovePackageList;
    EFI_HII_DATABASE_UPDATE_PACK UpdatePackageList;
    // The length counts bytes, not handles: with 8-byte handles, a returned length of 24 means
    // three. Divide by sizeof(EFI_HII_HANDLE) before looping.
    EFI_HII_DATABASE_LIST_PACKS ListPackageLists;
    // Usually called twice: first with a size of 0 to learn the room needed, then with a buffer of
    // that size.
    EFI_HII_DATABASE_EXPORT_PACKS ExportPackageLists;
    // The handle written to NotifyHandle identifies this registration and is what
    // UnregisterPackageNotify takes. It is an EFI_HANDLE, not the EFI_HII_HANDLE of a package
    // list.
    EFI_HII_DATABASE_REGISTER_NOTIFY RegisterPackageNotify;
    EFI_HII_DATABASE_UNREGISTER_NOTIFY UnregisterPackageNotify;
    // Here the length is a UINT16, unlike the UINTN of the package calls, so passing the address
    // of a UINTN does not fit. It counts bytes: two 16-byte GUIDs need 32.
    EFI_HII_FIND_KEYBOARD_LAYOUTS FindKeyboardLayouts;
    EFI_HII_GET_KEYBOARD_LAYOUT GetKeyboardLayout;
    EFI_HII_SET_KEYBOARD_LAYOUT SetKeyboardLayout;
    // Goes the opposite way to NewPackageList: from a package list handle to the driver handle
    // given at registration.
    EFI_HII_DATABASE_GET_PACK_HANDLE GetPackageListHandle;
};
// Eleven pointers, 88 bytes where a pointer has 8; an entry added or dropped stops the build here.
static_assert(sizeof(EFI_HII_DATABASE_PROTOCOL) == 11 * sizeof(void*));
