/*
 * Builds the manifest text of a boot volume with the system's PEI modules, and the definitions its
 * ${...} names need, plus the manifest of an NV flash image. PeiModulesManifest joins fixed pieces
 * chosen by the guest kind and by S3; PeiModulesDefines picks the matching module builds. Call
 * both with the same sev value, or the volume mixes the file set of one guest with the modules of
 * the other. A new ${NAME} in the text needs an entry in the definitions.
 */
#include "pei_modules_road.h"

#include "built_in_images.h"

namespace simvm::pei {

std::string PeiModulesManifest(bool sev, bool s3) {
    // The apriori line puts the setting store first and the status route second, before the
    // dependency expressions of the others count. The settings image travels as a raw section in
    // the same file as the setting store module.
    std::string manifest = R"(# The system's PEI modules with the core.
volume boot ffs2 base=0x01000000 size=16M name=B0071000-0000-4000-8000-000000000000
file 52C05B14-0B98-496C-BC3B-04B50211D680 pei-core
  module ${CORE}
  ui PhaseOneKernel
apriori 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 B0071000-0000-4000-8000-000000000002
file 9B3ADA4F-AE56-4C24-8DEA-F03B7558AE50 peim
  raw-file ${PEI_SETTINGS}
  module ${EARLY_SETTING_STORE}
  ui EarlySettingStore
file B0071000-0000-4000-8000-000000000002 peim
  module ${STATUS_ROUTE_STAGE}
  ui StatusRouteStage
file B0071000-0000-4000-8000-000000000003 peim
  depex PUSH 0065D394-9951-4144-82A3-0AFC8579C251 END
  module ${STATUS_SINK_STAGE}
  ui StatusSinkStage
file B0071000-0000-4000-8000-000000000004 peim
  module ${EARLY_SAFE_WRITE_CHECK}
  ui EarlySafeWriteCheck
file B0071000-0000-4000-8000-000000000005 peim
  depex PUSH 1D3E9CB8-43AF-490B-830A-3516AA532047 END
  module ${EARLY_VARIABLE_READER}
  ui EarlyVariableReader
file B0071000-0000-4000-8000-000000000006 peim
  depex PUSH 06E81C58-4AD7-44BC-8390-F10265F72480 END
  module ${LOCKED_RAM_STAGE}
  ui LockedRamStage
)";
    // An SEV guest gets two files more than a plain one. Its TpmDetectStage also has a longer
    // dependency: the expression pushes two PPI GUIDs and joins them with AND, so both must be
    // installed before the module runs.
    if (sev) {
        // The window's page tables come from permanent memory.
        manifest += R"(file B0071000-0000-4000-8000-000000000007 peim
  depex PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE END
  module ${TPM_WINDOW_PREP}
  ui TpmWindowPrep
file B0071000-0000-4000-8000-000000000008 peim
  depex PUSH 06E81C58-4AD7-44BC-8390-F10265F72480 PUSH 35C84FF2-7BFE-453D-845F-683A492CF7B7 AND END
  module ${TPM_DETECT_STAGE}
  ui TpmDetectStage
file B0071000-0000-4000-8000-00000000000A peim
  module ${LAUNCH_VAULT_STAGE}
  ui LaunchVaultStage
)";
    } else {
        // The same file GUID as in the SEV branch, but with a single PPI to wait for. Just one
        // branch runs, so the GUID occurs once in a volume.
        manifest += R"(file B0071000-0000-4000-8000-000000000008 peim
  depex PUSH 06E81C58-4AD7-44BC-8390-F10265F72480 END
  module ${TPM_DETECT_STAGE}
  ui TpmDetectStage
)";
    }
    // The SEV build starts the APs; the plain build serves the boot processor alone.
    manifest += R"(file B0071000-0000-4000-8000-00000000000B peim
  depex PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE END
  module ${EARLY_AP_STARTER}
  ui EarlyApStarter
)";
    // Left out unless asked for; without it DxeIplEntry finds no resume PPI from this module and
    // an S3 boot does not reach it.
    if (s3) {
        manifest += R"(file B0071000-0000-4000-8000-00000000000C peim
  depex PUSH F894643D-C449-42D1-8EA8-85BDD8C65BDE END
  module ${SLEEP_WAKE_RESUME}
  ui SleepWakeResume
)";
    }
    // The memory PEIM is the last file although several files before it wait for permanent memory.
    // Dependencies, not the place in the volume, decide when those run: the core passes over them
    // and comes back once the memory is there.
    manifest += R"(file B0071000-0000-4000-8000-000000000009 peim
  depex PUSH 7F4158D3-074D-456D-8CB2-01F9C8F79DAA END
  module ${TPM_PLATFORM_STAGE}
  ui TpmPlatformStage
file B0071000-0000-4000-8000-000000000010 peim
  raw-text memory
  depex PUSH 268F33A9-CCCD-48BE-8817-86053AC32ED6 END
  pe32 ${PEIM}
  ui MemoryInit
)";
    return manifest;
}

std::map<std::string, std::string> PeiModulesDefines(bool sev) {
    const BuiltInImages& images = BuiltInPeiImages();
    // Chooses the plain or the SEV build by name. at() throws for a name that the build's module
    // list lacks, so a missing module shows up here and not as an empty path in the manifest.
    auto module = [&](const char* plain, const char* sev_build) {
        return images.modules.at(sev ? sev_build : plain);
    };
    // All the names are defined whatever the manifest uses: a plain guest still looks up
    // TpmWindowPrep and LaunchVaultStage, so the module list must contain them. The alternative
    // build is not always the Sev suffix: the status route uses NoTdx, and the plain resume module
    // is the NoSmm one. Four modules have a single build for both guests.
    return {{"CORE", sev ? images.core_sev : images.core},
            {"PEIM", images.peim},
            {"PEI_SETTINGS", images.pei_settings},
            {"EARLY_AP_STARTER", module("EarlyApStarter", "EarlyApStarterSev")},
            {"EARLY_SETTING_STORE", module("EarlySettingStore", "EarlySettingStoreSev")},
            {"STATUS_ROUTE_STAGE", module("StatusRouteStage", "StatusRouteStageNoTdx")},
            {"STATUS_SINK_STAGE", module("StatusSinkStage", "StatusSinkStageSev")},
            {"EARLY_SAFE_WRITE_CHECK", images.modules.at("EarlySafeWriteCheck")},
            {"EARLY_VARIABLE_READER", images.modules.at("EarlyVariableReader")},
            {"LOCKED_RAM_STAGE", images.modules.at("LockedRamStage")},
            {"TPM_WINDOW_PREP", module("TpmWindowPrep", "TpmWindowPrepSev")},
            {"TPM_DETECT_STAGE", module("TpmDetectStage", "TpmDetectStageSev")},
            {"TPM_PLATFORM_STAGE", module("TpmPlatformStage", "TpmPlatformStageSev")},
            {"LAUNCH_VAULT_STAGE", images.modules.at("LaunchVaultStage")},
            {"SLEEP_WAKE_RESUME", module("SleepWakeResumeNoSmm", "SleepWakeResumeSev")}};
}

std::string BuiltInNvManifest() {
    // The offsets belong together. The volume, 0x40000 bytes from 0, is copied to the spare area
    // at 0x42000, and the record's relative value is the way back: 0 - 0x42000 = -0x42000. The
    // fill starts at 0x48 and ends at 0x48 + 0x3FFB8 = 0x40000, the end of the volume, leaving its
    // first 0x48 bytes. The copy has to precede the fill, or the spare area would receive the
    // erased contents. A change of the volume size must be carried through the record, the copy
    // and the fill.
    return R"(# The NV flash: variables, and a fault-tolerant write that a reset stopped after its spare copy (of the
# whole volume) was complete and before the volume was rewritten, which is half erased.
flash nv
  nv-volume
  store auth
  variable Timeout 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=0500
  variable PlatformLang 8BE4DF61-93CA-11D2-AA0D-00E098032B8C attributes=7 data=656E2D555300
  variable Setup 8BE4DF61-93CA-11D2-AA0D-00E098032B8C data=01000800
  working-block
  write state=0xFC caller=5C4F9E2B-1A3D-4E6F-8B7A-0C1D2E3F4A5B
  record state=0xFC relative=-0x42000 length=0x40000
  copy 0 0x40000 0x42000
  fill 0x48 0x3FFB8 0x00
)";
}

} // namespace simvm::pei
