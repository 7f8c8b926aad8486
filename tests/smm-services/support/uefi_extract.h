// UEFIExtract as an oracle for the variable volume: the image goes to UEFIExtract once per content (the
// image and its dump are kept in the build folder), and the dump's info.txt files are read back as a tree
// of entries with the fields the suites check.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace services_tests {

struct ExtractedEntry {
    std::string Name; // the dump folder's name without its number ("FTW store", a volume's GUID, ...)
    std::string Type, Subtype;
    std::uint64_t Base = 0, FullSize = 0;
    unsigned State = 0;
    std::string Signature;
    std::string Checksum;    // a volume's "Checksum:" line, e.g. "AB78h, valid"
    std::string HeaderCrc32; // an FTW store's "Header CRC32:" line
    std::vector<ExtractedEntry> Children;
};

// The top entries of UEFIExtract's dump of the image (empty when it made none).
std::vector<ExtractedEntry> Extract(const std::vector<std::uint8_t>& image);

// The first entry of the tree (depth first) whose type is Type, or nullptr.
const ExtractedEntry* FindEntry(const std::vector<ExtractedEntry>& entries, const std::string& type);
std::vector<const ExtractedEntry*> FindEntries(const std::vector<ExtractedEntry>& entries,
                                               const std::string& type);

} // namespace services_tests
