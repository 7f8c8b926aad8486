// The PEI suites' fixture: a manifest (with ${CORE}, ${PEIM} and the other built images defined) becomes a
// volume through fv-build's library, and the volume boots through the runner.
#pragma once

#include "manifest.h"
#include "pei_runner.h"
#include "volume_builder.h"

#include "TestProbePeiRecord.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace pei_suite {

// The GUID of the core's file, and PEIM file names the suites use.
inline constexpr const char* kCoreFile = "52C05B14-0B98-496C-BC3B-04B50211D680";

inline std::map<std::string, std::string> ImageDefines() {
    return {{"CORE", PEI_CORE_MODULE},
            {"CORE_SEV", PEI_CORE_SEV_MODULE},
            {"PROBE", TEST_PROBE_PEI_MODULE},
            {"PEIM", TEST_PEIM_IMAGE},
            {"PEIM_2000", TEST_PEIM_ALIGN2000_IMAGE},
            {"PEIM_STRIPPED", TEST_PEIM_STRIPPED_IMAGE}};
}

// The volume a manifest describes (its single top-level volume, or `name`).
inline simvm::pei::VolumeImage VolumeFrom(const std::string& manifest, const std::string& name = "") {
    const fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "suite.manifest", ".", ImageDefines());
    fvbuild::BuiltVolume built = fvbuild::BuildVolume(parsed, name);
    return simvm::pei::VolumeImage{std::move(built.bytes), built.base};
}

// The core file at the start of a boot volume: manifests add their PEIMs after it.
inline std::string BootVolume(const std::string& files, const std::string& options = "size=4M") {
    return "volume boot ffs2 base=0x01000000 " + options + "\n" + "file " + kCoreFile +
           " pei-core\n  module ${CORE}\n  ui PhaseOneKernel\n" + files;
}

inline simvm::pei::BootReport BootFiles(const std::string& files, simvm::pei::BootConfig config = {}) {
    config.volumes.insert(config.volumes.begin(), VolumeFrom(BootVolume(files)));
    return simvm::pei::Boot(config);
}

// A test PEIM file: its orders first, then its image.
inline std::string Peim(const std::string& guid, const std::string& name, const std::string& orders,
                        const std::string& more = "", const std::string& image = "${PEIM}") {
    std::string file = "file " + guid + " peim\n";
    if (!orders.empty()) {
        file += "  raw-text " + orders + "\n";
    }
    return file + "  pe32 " + image + "\n  ui " + name + "\n" + more;
}

// The PEIM that installs the permanent memory the runner gives (and so starts the migration).
inline std::string MemoryPeim(const std::string& orders = "memory") {
    return Peim("A0000000-0000-4000-8000-000000000001", "MemoryPeim", orders);
}

inline std::string Describe(const simvm::pei::BootReport& report) {
    return simvm::pei::ReportText(report);
}

} // namespace pei_suite
