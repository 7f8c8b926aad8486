/*
 * Reads a file in one go after asking for its size; a failed size query or a short read gives an
 * empty vector, not partial data.
 */
#include "host_file.h"

#include <fstream>

namespace simvm {

std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error) {
        return {};
    }
    std::vector<std::uint8_t> bytes(size);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    return in ? bytes : std::vector<std::uint8_t>{};
}

} // namespace simvm
