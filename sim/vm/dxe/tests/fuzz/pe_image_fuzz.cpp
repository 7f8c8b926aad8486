// The PE32/PE32+ header reader and the image layout on any file, as LoadImage meets images from disks.
#include "dxe/pe_image.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> file(data, size);
    const auto info = simvm::dxe::ParsePeImage(file);
    if (info && info->size_of_image <= (1u << 20)) {
        std::vector<std::uint8_t> memory(info->size_of_image);
        (void)simvm::dxe::LayOutPeImage(file, *info, memory, 0x40000000);
        (void)simvm::dxe::PeStubModule(file, *info);
    }
    return 0;
}
