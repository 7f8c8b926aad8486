// pcd-db's manifest on arbitrary text: parsed, and when it parses, built into an image with its header and
// listing. A bad manifest must end in a PcdManifestError naming its line, never in anything else.
#include "pcd_image.h"
#include "pcd_manifest.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const pcddb::BuiltImage image = pcddb::BuildPcdImage(pcddb::ParsePcdManifest(text, "fuzz.pcd"));
        pcddb::TokenHeader(image, "fuzz.pcd");
        pcddb::ImageListing(image);
    } catch (const pcddb::PcdManifestError&) {
    }
    return 0;
}
