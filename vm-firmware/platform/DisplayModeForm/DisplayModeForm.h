// DisplayModeForm's private parts: the variable holding the next boot's resolution, the form's buffer store,
// the graphics modes listed for the form, and the pieces the entry, the configuration access and the
// graphics-output notification share.
#pragma once

#include "Library/BaseLib.h"
#include "Protocol/HiiConfigAccess.h"

inline constexpr EFI_GUID gPlatformConfigGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};
// The package list and the driver's vendor device path.
inline constexpr EFI_GUID gDisplayModeFormPackageListGuid = {
    0xD9DCC5DF, 0x4007, 0x435E, {0x90, 0x98, 0x89, 0x70, 0x93, 0x55, 0x04, 0xB2}};

inline constexpr UINT64 PLATFORM_CONFIG_F_GRAPHICS_RESOLUTION = BIT0;
inline constexpr UINT64 PLATFORM_CONFIG_F_DOWNGRADE = BIT63;

#pragma pack(push, 1)
struct PLATFORM_CONFIG {
    UINT32 HorizontalResolution;
    UINT32 VerticalResolution;
};
static_assert(sizeof(PLATFORM_CONFIG) == 8);

// The buffer store "MainFormState" of the form.
struct MAIN_FORM_STATE {
    CHAR16 CurrentPreferredResolution[16];
    UINT32 NextPreferredResolution;
};
#pragma pack(pop)
static_assert(sizeof(MAIN_FORM_STATE) == 36);

inline constexpr CHAR16 gMainFormStateName[] = u"MainFormState";

struct GOP_MODE {
    UINT32 X;
    UINT32 Y;
};

extern VOID* mInstalledPackages;
extern GOP_MODE* mGopModes;
extern UINTN mNumGopModes;

EFI_STATUS PlatformConfigLoad(OUT PLATFORM_CONFIG* PlatformConfig, OUT UINT64* OptionalElements);
EFI_STATUS PlatformConfigToFormState(OUT MAIN_FORM_STATE* MainFormState);

EFI_STATUS EFIAPI DisplayModeExtractConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                           IN CONST EFI_STRING Request, OUT EFI_STRING* Progress,
                                           OUT EFI_STRING* Results);
EFI_STATUS EFIAPI DisplayModeRouteConfig(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                         IN CONST EFI_STRING Configuration, OUT EFI_STRING* Progress);
EFI_STATUS EFIAPI DisplayModeCallback(IN CONST EFI_HII_CONFIG_ACCESS_PROTOCOL* This,
                                      IN EFI_BROWSER_ACTION Action, IN EFI_QUESTION_ID QuestionId,
                                      IN UINT8 Type, IN EFI_IFR_TYPE_VALUE* Value,
                                      OUT EFI_BROWSER_ACTION_REQUEST* ActionRequest);

// The notification of newly installed graphics outputs: the first one whose modes can be listed gives the
// form its list of resolutions.
extern EFI_EVENT mGopEvent;
extern VOID* mGopTracker;
VOID EFIAPI GopInstalledNotify(IN EFI_EVENT Event, IN VOID* Context);
