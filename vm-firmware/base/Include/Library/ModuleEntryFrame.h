// The common first part of every DXE module's entry point: it stores the image handle and the system
// table in the module globals, runs the constructors of the libraries the module links in the module's
// library order, and then runs the module's own entry code. Drivers get their unload routine stored in
// their loaded image protocol; applications run their library destructors after the entry code returns.
//
// A module describes its frame once and calls EntryFrameRun from its exported entry point:
//
//   constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {ENTRY_FRAME_DEVICE_PATHS, ENTRY_FRAME_RUNTIME_SERVICES,
//   ...}; constexpr ENTRY_FRAME kFrame = {ENTRY_FRAME_KIND::Driver, TRUE, kLibraries, MyEntry, MyUnload, {}};
//   EFI_STATUS EFIAPI MyModuleEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
//       return EntryFrameRun(&kFrame, ImageHandle, SystemTable);
//   }
#pragma once

#include "Library/AcpiTimerLib.h"
#include "Library/DevicePathLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/HobLib.h"
#include "Library/PciAccessLib.h"
#include "Library/QemuFwCfgLib.h"
#include "Uefi/UefiSpec.h"

#include <span>

using LIBRARY_CONSTRUCTOR = RETURN_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle,
                                                   IN EFI_SYSTEM_TABLE* SystemTable);
using LIBRARY_DESTRUCTOR = RETURN_STATUS(EFIAPI*)(IN EFI_HANDLE ImageHandle,
                                                  IN EFI_SYSTEM_TABLE* SystemTable);

// How the frame checks a constructor's status once it returns.
enum class ENTRY_FRAME_CHECK : UINT8 {
    None,        // the constructor checks for itself
    EfiError,    // ASSERT_EFI_ERROR
    ReturnError, // ASSERT_RETURN_ERROR
};

struct ENTRY_FRAME_LIBRARY {
    LIBRARY_CONSTRUCTOR Constructor;
    ENTRY_FRAME_CHECK Check;
};

enum class ENTRY_FRAME_KIND : UINT8 { Driver, Application };

struct ENTRY_FRAME {
    ENTRY_FRAME_KIND Kind;
    // Builds with TDX support: read the guest type before anything else, so that it is cached before the
    // first I/O access.
    BOOLEAN GuestTypeFirst;
    // The constructors after the image handle and the tables, in the module's library order.
    std::span<const ENTRY_FRAME_LIBRARY> Libraries;
    EFI_IMAGE_ENTRY_POINT ModuleEntry;
    // Drivers that can be unloaded: stored in the loaded image protocol before the entry code runs.
    EFI_IMAGE_UNLOAD Unload;
    // Applications: run after the entry code returns, in this order.
    std::span<const LIBRARY_DESTRUCTOR> Destructors;
};

// Runs the frame. A driver's status is its entry code's; an application returns success after its
// destructors. A missing required service stops the module through an assertion.
EFI_STATUS EFIAPI EntryFrameRun(IN CONST ENTRY_FRAME* Frame, IN EFI_HANDLE ImageHandle,
                                IN EFI_SYSTEM_TABLE* SystemTable);

// gRT from the system table (asserted).
RETURN_STATUS EFIAPI UefiRuntimeServicesTableLibConstructor(IN EFI_HANDLE ImageHandle,
                                                            IN EFI_SYSTEM_TABLE* SystemTable);

// The steps of the base and platform libraries, for the modules' library lists. The HII step belongs to
// the HII services library (HiiServicesLibConstructor, checked by itself).
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_RUNTIME_SERVICES = {UefiRuntimeServicesTableLibConstructor,
                                                                     ENTRY_FRAME_CHECK::None};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_DEVICE_PATHS = {DevicePathLibConstructor,
                                                                 ENTRY_FRAME_CHECK::EfiError};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_HOB_LIST = {HobLibConstructor, ENTRY_FRAME_CHECK::None};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_PCI_ACCESS_CHOICE = {PciAccessChoiceConstructor,
                                                                      ENTRY_FRAME_CHECK::None};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_ACPI_TIMER = {AcpiTimerLibConstructor,
                                                               ENTRY_FRAME_CHECK::ReturnError};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_DXE_SERVICES = {DxeServicesTableLibConstructor,
                                                                 ENTRY_FRAME_CHECK::EfiError};
inline constexpr ENTRY_FRAME_LIBRARY ENTRY_FRAME_FW_CFG = {QemuFwCfgLibConstructor, ENTRY_FRAME_CHECK::None};
