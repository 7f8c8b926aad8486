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

} // namespace simvm::pei
