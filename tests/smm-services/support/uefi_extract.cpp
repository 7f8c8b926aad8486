/*
 * Runs UEFIExtract on a firmware image and turns the dump into a tree of entries that can be
 * searched by type. Extract names the dump by a hash of the image's bytes and runs the tool only
 * when the cache holds no dump of that name; ReadFolder then reads the folders recursively. The
 * find functions return pointers into the caller's tree, so that tree must outlive them unchanged.
 */
#include "uefi_extract.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace services_tests {

namespace fs = std::filesystem;

namespace {

std::uint64_t HexField(const std::string& value) {
    // strtoull stops at the first character that is no hex digit, so the trailing h needs no
    // stripping: "41000h" gives 0x41000. Text that starts with no number gives 0.
    return std::strtoull(value.c_str(), nullptr, 16); // "41000h", "FEh"
}

ExtractedEntry ReadFolder(const fs::path& folder, const std::string& name) {
    ExtractedEntry entry;
    entry.Name = name;
    std::ifstream in(folder / "info.txt");
    for (std::string line; std::getline(in, line);) {
        // Only the first ": " splits, so "Checksum: AB78h, valid" gives the value "AB78h, valid".
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "Type") {
            entry.Type = value;
        } else if (key == "Subtype") {
            entry.Subtype = value;
        } else if (key == "Base") {
            entry.Base = HexField(value);
        } else if (key == "Full size") {
            entry.FullSize = HexField(value);
        } else if (key == "State") {
            entry.State = static_cast<unsigned>(HexField(value));
        } else if (key == "Signature") {
            entry.Signature = value;
        } else if (key == "Checksum") {
            entry.Checksum = value;
        } else if (key == "Header CRC32") {
            entry.HeaderCrc32 = value;
        }
    }
    // directory_iterator promises no order, so the children are sorted by the number that starts
    // their folder's name: 2 comes before 10, which a sort by text would reverse.
    std::map<int, std::pair<std::string, fs::path>> ordered;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.is_directory()) {
            const std::string child = item.path().filename().string();
            const std::size_t space = child.find(' ');
            ordered[std::atoi(child.c_str())] = {space == std::string::npos ? child : child.substr(space + 1),
                                                 item.path()};
        }
    }
    for (const auto& [index, child] : ordered) {
        entry.Children.push_back(ReadFolder(child.second, child.first));
    }
    return entry;
}

// A parent is added before its children, and the search goes on below a match, so nested entries
// of the same type are found too.
void Collect(const std::vector<ExtractedEntry>& entries, const std::string& type,
             std::vector<const ExtractedEntry*>& found) {
    for (const ExtractedEntry& entry : entries) {
        if (entry.Type == type) {
            found.push_back(&entry);
        }
        Collect(entry.Children, type, found);
    }
}

} // namespace

std::vector<ExtractedEntry> Extract(const std::vector<std::uint8_t>& image) {
    const fs::path cache = fs::path(UEFIEXTRACT_CACHE_DIR);
    fs::create_directories(cache);
    const std::string key = std::to_string(std::hash<std::string>{}(std::string(image.begin(), image.end())));
    const fs::path dump = cache / (key + ".dump");
    if (!fs::exists(dump / "info.txt")) {
        // Under a name of this process's own, then moved into place: suites run in parallel.
        const std::string own = key + "." + std::to_string(::getpid()) + ".fd";
        // The temporary stream is closed at the end of this statement, before the command reads
        // the file.
        std::ofstream(cache / own, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        const std::string command = "cd '" + cache.string() + "' && UEFIExtract '" + own + "' all > /dev/null 2>&1";
        const int status = std::system(command.c_str());
        fs::remove(cache / own);
        fs::remove(cache / (own + ".report.txt"));
        const fs::path made = cache / (own + ".dump");
        // Success is judged by info.txt; of the status only a negative value counts. Removing what
        // was made leaves nothing cached, so a later call tries again.
        if (status < 0 || !fs::exists(made / "info.txt")) {
            fs::remove_all(made);
            return {};
        }
        std::error_code error;
        fs::rename(made, dump, error);
        if (error) {
            fs::remove_all(made); // another process put the same dump in place first
            return ReadFolder(dump, "image").Children;
        }
    }
    return ReadFolder(dump, "image").Children;
}

const ExtractedEntry* FindEntry(const std::vector<ExtractedEntry>& entries, const std::string& type) {
    const auto found = FindEntries(entries, type);
    return found.empty() ? nullptr : found.front();
}

std::vector<const ExtractedEntry*> FindEntries(const std::vector<ExtractedEntry>& entries,
                                               const std::string& type) {
    std::vector<const ExtractedEntry*> found;
    Collect(entries, type, found);
    return found;
}

} // namespace services_tests
