// The two form sets of HealthRepairForm (configuration-only and manager) and their strings in English and
// French. Each form has the labels between which the entries are placed and a hidden action question whose
// form-open and form-close events drive the callback.
#pragma once

#include "HealthRepairForm.h"

#include "Library/DeviceManagerUiLib.h"
#include "Library/HiiPackageData.h"

template <typename... Class>
constexpr auto HealthFormSet(const EFI_GUID& FormSet, EFI_QUESTION_ID Hidden, const Class&... ClassGuid) {
    return HiiFormsPackageData(
        IfrCat(IfrFormSet(FormSet, HEALTH_STR_TITLE, HEALTH_STR_HELP, ClassGuid...), IfrDefaultStore(0, 0),
               IfrDefaultStore(0, 1), IfrForm(HEALTH_FORM_ID, HEALTH_STR_TITLE), IfrLabel(HEALTH_LABEL_START),
               IfrLabel(HEALTH_LABEL_END), IfrSuppressIf(), IfrTrue(),
               IfrAction(Hidden, HEALTH_STR_EMPTY, HEALTH_STR_EMPTY, EFI_IFR_FLAG_CALLBACK), IfrEnd(),
               IfrEnd(), IfrEnd()));
}

inline constexpr auto kHealthConfigurationForms = HealthFormSet(
    gHealthConfigurationFormSetGuid, HEALTH_CONFIGURATION_QUESTION, gHealthConfigurationFormSetGuid);
inline constexpr auto kHealthManagerForms =
    HealthFormSet(gHealthManagerFormSetGuid, HEALTH_MANAGER_QUESTION, gEfiHiiPlatformSetupFormsetGuid);

#define HEALTH_STRINGS                                                                                       \
    u"Driver Health Manager", u"List all the Driver Health instances to manage", u"", u"Repair Required.",   \
        u"Configuration Required.", u"Failed.", u"Reconnect Required.", u"Reboot Required.", u"Healthy."
inline constexpr auto kHealthStrings =
    HiiPackageDataCat(HiiStringPackage("en-US", u"English", HEALTH_STRINGS),
                      HiiStringPackage("fr-FR", u"Français", HEALTH_STRINGS));
#undef HEALTH_STRINGS
