// NV images that fv-build makes, read by UEFIExtract: its NVRAM volume, VSS2 store, entries (name, GUID,
// state, attributes, data) and FTW store equal the manifest, and what GetVariable and NextVariableName
// return equals UEFIExtract's entries under the reader's rule: the State-0x3F copy, else the State-0x3E one
// (UEFIExtract shows State-0x3E entries as invalid, without their names; the name is read where the entry's
// header ends). UEFIExtract takes a variable's data to follow its name directly, where the store pads the
// name to a multiple of 4 bytes: the names here have an odd number of characters, so that both agree.
// The images and UEFIExtract's dumps are kept in the build folder, by content.
#include "variable_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using namespace variable_test;
namespace fs = std::filesystem;

struct Entry {
    std::string type, subtype, text, guid;
    std::uint64_t base = 0, header_size = 0, body_size = 0, full_size = 0;
    unsigned state = 0, attributes = 0;
    std::string crc;
};

std::uint64_t HexField(const std::string& value) {
    return std::strtoull(value.c_str(), nullptr, 16); // "64h", "3Fh (63)", "00000007h (...)"
}

Entry EntryRead(const fs::path& info) {
    Entry entry;
    std::ifstream in(info);
    for (std::string line; std::getline(in, line);) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) {
            continue;
        }
        const std::string key = line.substr(0, colon), value = line.substr(colon + 2);
        if (key == "Type") {
            entry.type = value;
        } else if (key == "Subtype") {
            entry.subtype = value;
        } else if (key == "Text") {
            entry.text = value;
        } else if (key == "Variable GUID" || key == "Signature") {
            entry.guid = value;
        } else if (key == "Base") {
            entry.base = HexField(value);
        } else if (key == "Header size") {
            entry.header_size = HexField(value);
        } else if (key == "Body size") {
            entry.body_size = HexField(value);
        } else if (key == "Full size") {
            entry.full_size = HexField(value);
        } else if (key == "State") {
            entry.state = static_cast<unsigned>(HexField(value));
        } else if (key == "Attributes") {
            entry.attributes = static_cast<unsigned>(HexField(value));
        } else if (key == "Header CRC32") {
            entry.crc = value;
        }
    }
    return entry;
}

// The info.txt files of a dump folder's children, in UEFIExtract's order (their leading number).
std::vector<std::pair<std::string, fs::path>> Children(const fs::path& folder) {
    std::map<int, std::pair<std::string, fs::path>> ordered;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.is_directory()) {
            const std::string name = item.path().filename().string();
            ordered[std::atoi(name.c_str())] = {name.substr(name.find(' ') + 1), item.path()};
        }
    }
    std::vector<std::pair<std::string, fs::path>> children;
    for (auto& [index, child] : ordered) {
        children.push_back(child);
    }
    return children;
}

// Runs UEFIExtract on the image (once per content) and returns its dump folder.
fs::path Dump(const std::vector<std::uint8_t>& image) {
    const fs::path cache = fs::path(UEFIEXTRACT_CACHE_DIR);
    fs::create_directories(cache);
    const std::string key =
        std::to_string(std::hash<std::string>{}(std::string(image.begin(), image.end()))) + ".bin";
    const fs::path file = cache / key;
    const fs::path dump = cache / (key + ".dump");
    if (fs::exists(dump / "info.txt")) {
        return dump;
    }
    fs::remove_all(dump);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), image.size());
    const std::string command =
        "cd '" + cache.string() + "' && UEFIExtract '" + key + "' all > /dev/null 2>&1";
    std::system(command.c_str());
    EXPECT_TRUE(fs::exists(dump / "info.txt")) << "UEFIExtract made no dump (scripts/setup.sh installs it)";
    return dump;
}

std::string GuidString(const EFI_GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1,
                  guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return text;
}

struct Planned {
    std::string name, guid;
    unsigned state, attributes;
    std::string data; // hex
};

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

class UefiExtractOracle : public VariableFixture {
protected:
    void Check(const std::vector<Planned>& planned, const std::string& working_block) {
        std::string manifest = "  nv-volume\n  store auth\n";
        for (const Planned& p : planned) {
            char line[256];
            std::snprintf(line, sizeof(line), "  variable %s %s state=0x%X attributes=0x%X data=%s\n",
                          p.name.c_str(), p.guid.c_str(), p.state, p.attributes, p.data.c_str());
            manifest += line;
        }
        Start(manifest + working_block);
        const std::vector<std::uint8_t> image(reinterpret_cast<const std::uint8_t*>(Pointer(kFlash)),
                                              reinterpret_cast<const std::uint8_t*>(Pointer(kFlash)) +
                                                  0x84000);
        const fs::path dump = Dump(image);
        const auto top = Children(dump);
        ASSERT_EQ(top.size(), 1u);
        EXPECT_EQ(top[0].first, "FFF12B8D-7696-4C8B-A985-2747075B4F50");
        const Entry volume = EntryRead(top[0].second / "info.txt");
        EXPECT_EQ(volume.subtype, "NVRAM");
        EXPECT_EQ(volume.full_size, 0x84000u);
        const auto parts = Children(top[0].second);
        ASSERT_GE(parts.size(), 2u);
        EXPECT_EQ(parts[0].first, "VSS2 store");
        const Entry store = EntryRead(parts[0].second / "info.txt");
        EXPECT_EQ(store.base, 0x48u);
        EXPECT_EQ(store.guid, "AAF32C78-947B-439A-A180-2E144EC37792");
        EXPECT_EQ(store.state, 0xFEu);

        // Each entry as the manifest planned it, and the reader's view by the rule.
        std::vector<Entry> entries;
        for (const auto& [name, path] : Children(parts[0].second)) {
            if (name != "Free space") {
                entries.push_back(EntryRead(path / "info.txt"));
            }
        }
        ASSERT_EQ(entries.size(), planned.size());
        std::map<std::pair<std::string, std::string>, std::string> expected; // (name, GUID) -> data
        for (std::size_t i = 0; i < planned.size(); ++i) {
            const Entry& e = entries[i];
            SCOPED_TRACE(planned[i].name);
            EXPECT_EQ(e.state, planned[i].state);
            EXPECT_EQ(e.attributes, planned[i].attributes);
            EXPECT_EQ(e.body_size * 2, planned[i].data.size());
            // The name where UEFIExtract says the header ends; the data behind it, 4-byte aligned.
            const std::uint8_t* at = static_cast<const std::uint8_t*>(Pointer(kFlash + e.base));
            std::string name;
            for (std::uint64_t c = 60; c + 1 < e.header_size && at[c] != 0; c += 2) {
                name += static_cast<char>(at[c]);
            }
            EXPECT_EQ(name, planned[i].name);
            const std::uint64_t data_offset = (e.header_size + 3) & ~std::uint64_t{3};
            const std::string data = ToHex(at + data_offset, e.body_size);
            EXPECT_EQ(data, planned[i].data);
            std::string guid = e.guid;
            if (e.subtype == "Invalid") {
                EXPECT_EQ(e.state, 0x3Eu);
                guid = GuidString(*reinterpret_cast<const EFI_GUID*>(at + 44));
            } else {
                EXPECT_EQ(e.subtype, "Auth");
                EXPECT_EQ(e.text, planned[i].name);
            }
            EXPECT_EQ(guid, planned[i].guid);
            const auto key = std::make_pair(name, guid);
            if (e.subtype != "Invalid" || !expected.count(key)) {
                expected[key] = data;
            }
        }
        // NextVariableName lists each (name, GUID) once; GetVariable gives the data the rule picks.
        const std::vector<Listed> listed = List();
        for (const auto& [key, data] : expected) {
            const std::u16string name(key.first.begin(), key.first.end());
            int seen = 0;
            for (const Listed& entry : listed) {
                if (entry.name == name && GuidString(entry.guid) == key.second) {
                    ++seen;
                    const auto value = Value(name, entry.guid);
                    ASSERT_TRUE(value.has_value()) << key.first;
                    EXPECT_EQ(ToHex(value->data(), value->size()), data) << key.first;
                }
            }
            EXPECT_EQ(seen, 1) << key.first << " " << key.second;
        }
        EXPECT_EQ(listed.size(), expected.size());

        // The FTW store.
        ASSERT_GE(parts.size(), 3u);
        EXPECT_EQ(parts[2].first, "FTW store");
        const Entry ftw = EntryRead(parts[2].second / "info.txt");
        EXPECT_EQ(ftw.base, 0x41000u);
        EXPECT_EQ(ftw.full_size, 0x1000u);
        EXPECT_EQ(ftw.guid, "9E58292B-7C68-497D-A0CE-6500FD9F1B95");
        EXPECT_EQ(ftw.state, 0xFEu);
        EXPECT_NE(ftw.crc.find("valid"), std::string::npos);
        EXPECT_EQ(ftw.crc.find("invalid"), std::string::npos);
    }
};

TEST_F(UefiExtractOracle, StoresOfNewOldAndLoneOldCopies) {
    Check(
        {
            {"Boot001", kVendor, 0x3F, 0x7, "0102030405"},
            {"Timeout", kVendor, 0x3E, 0x7, "0500"},
            {"Lng", kOther, 0x3F, 0x3, "656E67"},
            {"Timeout", kVendor, 0x3F, 0x7, "0600"},
            {"OldCopy", kOther, 0x3E, 0x6, "AABBCCDD"},
            {"Timeout", kOther, 0x3F, 0x27, ""},
        },
        "  working-block\n  write state=0xF8\n  record state=0xF8\n");
}

TEST_F(UefiExtractOracle, ManyVariablesAndAnOpenWrite) {
    std::vector<Planned> planned;
    for (int i = 0; i < 40; ++i) {
        char name[16], data[8];
        std::snprintf(name, sizeof(name), "Vars%03d", i); // seven characters
        std::snprintf(data, sizeof(data), "%02X%02X", i, 255 - i);
        planned.push_back({name, i % 2 ? kVendor : kOther, i % 7 == 3 ? 0x3Eu : 0x3Fu, 0x7, data});
    }
    Check(planned,
          "  working-block\n  write state=0xFC private-size=4\n  record state=0xFC private=01020304\n");
}

} // namespace
