// The settings each FrontMenu build numbers itself: the token numbers its build-setting database gives the
// display settings, the test-key flag and the driver-health form set, and the one behaviour in which the
// builds differ. FrontMenu defines gFrontMenuBuild for its build; the libraries it carries read it. The
// simulator reads the same tables to fill the database of the build it runs.
#pragma once

#include "Uefi/UefiBaseType.h"

struct FRONT_MENU_BUILD {
    const CHAR8* Name;
    UINTN TextColumnsToken;          // 32-bit, written
    UINTN TextRowsToken;             // 32-bit, written
    UINTN HorizontalResolutionToken; // 32-bit, written
    UINTN VerticalResolutionToken;   // 32-bit, written
    UINTN SetupHorizontalResolutionToken;
    UINTN SetupVerticalResolutionToken;
    UINTN TestKeyToken;             // BOOLEAN: the platform runs with a test key
    UINTN DriverHealthFormSetToken; // 16 bytes: the driver-health configuration form set, all zero for none
    // After saving changed memory type information before booting a boot-category option, reset warm so
    // that the next boot uses the new sizes.
    BOOLEAN MemoryTypeChangeWarmReset;
};

// The four builds: the reference build (plain, with the TDX I/O path), the plain build without it, SEV and
// TDX. The resolution settings a build writes are the ones DisplayModeForm of the same build applies
// "PlatformConfig" to, so that the resolution chosen there is the one the next boot starts in.
inline constexpr FRONT_MENU_BUILD kFrontMenuPlainTdxBuild = {"plain-tdx", 32, 33, 46, 47,
                                                             41,          42, 45, 13, FALSE};
inline constexpr FRONT_MENU_BUILD kFrontMenuPlainBuild = {"plain", 27, 28, 41, 42, 36, 37, 40, 11, TRUE};
inline constexpr FRONT_MENU_BUILD kFrontMenuSevBuild = {"sev", 30, 31, 46, 47, 38, 39, 42, 12, FALSE};
inline constexpr FRONT_MENU_BUILD kFrontMenuTdxBuild = {"tdx", 34, 35, 20, 21, 43, 44, 47, 14, FALSE};

// The build this copy of FrontMenu (or of a module carrying its libraries) was made for.
extern const FRONT_MENU_BUILD gFrontMenuBuild;
