#include "MpBuildSettings.h"

namespace {
// This firmware's APs wait in HLT; the hypervisor of an SEV-SNP guest offers SEV-SNP and AP creation.
MP_BUILD_SETTINGS mSettings = {1, 0, MP_BUILD_GHCB_BASE, 0x3};
} // namespace

CONST MP_BUILD_SETTINGS* EFIAPI MpBuildSettings() {
    return &mSettings;
}

VOID EFIAPI MpBuildSettingsSet(IN CONST MP_BUILD_SETTINGS* Settings) {
    mSettings = *Settings;
}
