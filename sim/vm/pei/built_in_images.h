// Where the build put the images that the PEI road's built-in volume and the suites use: the PEI core's
// plain and SEV builds, the PEI test module and the test PEIM.
#pragma once

#include <map>
#include <string>

namespace simvm::pei {

struct BuiltInImages {
    std::string core;
    std::string core_sev;
    std::string probe;
    std::string peim;
    // The system's PEI modules by target name (EarlySettingStore, StatusRouteStage, ...), and the platform's
    // PEI build-setting image.
    std::map<std::string, std::string> modules;
    std::string pei_settings;
};

const BuiltInImages& BuiltInPeiImages();

// The built-in volume's manifest, which vm-sim pei boots and fv-build builds when given none: the core, an
// apriori platform PEIM, a memory PEIM that waits for it, the PEI test module, and a PEIM that needs memory
// and uses delayed dispatch. Its ${CORE}, ${PROBE} and ${PEIM} are the images above (the SEV core for an
// SEV guest).
std::string BuiltInManifest();
std::map<std::string, std::string> BuiltInDefines(bool sev);

} // namespace simvm::pei
