// fv-build's manifest on arbitrary text: parsed, and when it parses and describes small volumes or NV flash
// images, built.
// A bad manifest must end in a ManifestError naming its line, never in anything else. Manifests that read
// files (raw-file, images) are parsed only: their paths lead nowhere here.
#include "manifest.h"
#include "volume_builder.h"

#include <cstdint>
#include <string>

namespace {

constexpr std::uint64_t kMaxVolume = 0x100000;

bool Small(const fvbuild::Manifest& manifest) {
    for (const fvbuild::VolumePlan& volume : manifest.volumes) {
        if (volume.size && *volume.size > kMaxVolume) {
            return false;
        }
    }
    for (const fvbuild::FlashPlan& flash : manifest.flashes) {
        if (flash.size > kMaxVolume) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find("raw-file") != std::string::npos) {
        return 0;
    }
    try {
        const fvbuild::Manifest manifest = fvbuild::ParseManifest(
            text, "fuzz.manifest", "/nonexistent-manifest-folder", {{"NAME", "value"}});
        if (Small(manifest)) {
            for (const std::string& name : manifest.TopLevel()) {
                const fvbuild::BuiltVolume built = fvbuild::BuildVolume(manifest, name);
                fvbuild::VolumeListing(built);
            }
            for (const fvbuild::FlashPlan& flash : manifest.flashes) {
                fvbuild::FlashListing(fvbuild::BuildFlash(manifest, flash.name));
            }
        }
    } catch (const fvbuild::ManifestError&) {
    }
    return 0;
}
