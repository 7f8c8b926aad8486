// A host file read whole (disk images, modules, PE images); empty when it cannot be read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace simvm {

std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path);

} // namespace simvm
