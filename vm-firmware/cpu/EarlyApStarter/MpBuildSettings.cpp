#include "MpBuildSettings.h"

namespace {
// This firmware's APs wait in HLT; the hypervisor of an SEV-SNP guest offers SEV-SNP and AP creation; the
// processor count is not known in advance.
MP_BUILD_SETTINGS mSettings = {1, 0, MP_BUILD_GHCB_BASE, 0x3, 0};
} // namespace

CONST MP_BUILD_SETTINGS* EFIAPI MpBuildSettings() {
    return &mSettings;
}

VOID EFIAPI MpBuildSettingsSet(IN CONST MP_BUILD_SETTINGS* Settings) {
    mSettings = *Settings;
}
