// Volumes that fv-build makes, read three ways: by fv-build's own layout of the manifest, by UEFIExtract
// (its report and its `all` dump, run in the test set-up and cached in the build folder), and by the core's
// walk through the services (FfsFindNextVolume, FfsFindNextFile, FfsGetFileInfo, FfsFindSectionData). A
// fixture that UEFIExtract flags stops the core at its checksum assertion.
#include "core_fixture.h"

#include "guid_text.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

using core_test::CoreFixture;
namespace fs = std::filesystem;

// One element of UEFIExtract's report (depth by its leading dashes) with the fields of its info.txt.
struct Element {
    // Counts from 0, one less than the number of dashes in the row. The depth is what later tells
    // which elements lie inside which, since the list itself is flat.
    int depth = 0;
    std::string type;    // Volume, File, Section, Free space, Padding
    std::string subtype; // FFSv2, PEI module, PE32 image, ...
    // An offset into the volume file, not an address: the tests add built_.base before they
    // compare it with a pointer from the core.
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::map<std::string, std::string> info;
};

// Strips blanks only, which the report uses to pad its columns. Text of nothing but blanks gives
// an empty string.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// A file that can't be opened reads as empty, so a failed extractor run shows up as an empty
// element list and not as an exception.
std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The info.txt files of the dump in the order the report lists their elements: depth first, each folder's
// entries by their number.
void DumpWalk(const fs::path& folder, std::vector<std::map<std::string, std::string>>& infos) {
    // Sorted by number because a directory is iterated in no set order, and sorting the names as
    // text would put 10 before 2. std::stoi reads the leading digits and throws for a folder name
    // that has none.
    std::map<int, fs::path> children;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.is_directory()) {
            children[std::stoi(entry.path().filename().string())] = entry.path();
        }
    }
    for (const auto& [number, child] : children) {
        std::map<std::string, std::string> info;
        std::istringstream lines(Read(child / "info.txt"));
        for (std::string line; std::getline(lines, line);) {
            // Splits at the first ": ", so the value may contain another one. Lines without it are
            // dropped, and a repeated key keeps its last value.
            const auto colon = line.find(": ");
            if (colon != std::string::npos) {
                info[line.substr(0, colon)] = line.substr(colon + 2);
            }
        }
        // The parent goes in before its children, which gives the same depth-first order as the
        // rows of the report. UefiExtract pairs the two lists by position alone.
        infos.push_back(std::move(info));
        DumpWalk(child, infos);
    }
}

// UEFIExtract's reading of a volume, run once per content and kept in the build folder. Each content has a
// folder of its own, made complete under a private name and then renamed into place, so that tests running at
// the same time never see another's half-written report or dump.
std::vector<Element> UefiExtract(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string content(bytes.begin(), bytes.end());
    std::ostringstream key;
    // The content's hash is part of the folder name, so an edited fixture gets a new folder and
    // the extractor runs again, while an unchanged one is read from the cache.
    key << name << '-' << std::hex << std::hash<std::string>{}(content);
    const fs::path cache = fs::path(UEFIEXTRACT_CACHE_DIR) / key.str();
    if (!fs::exists(cache)) {
        const fs::path work = fs::path(UEFIEXTRACT_CACHE_DIR) / (key.str() + ".tmp" + std::to_string(getpid()));
        // A process that had the same id earlier may have left a half-made folder behind.
        fs::remove_all(work);
        fs::create_directories(work);
        const fs::path fresh = work / "volume.fv";
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the extractor is started on them.
        std::ofstream(fresh, std::ios::binary) << content;
        // The results land beside the input, as volume.fv.report.txt and volume.fv.dump, so one
        // rename of the folder publishes all of them together.
        const std::string run = std::string(UEFIEXTRACT_PROGRAM) + " " + fresh.string();
        // Its exit status is not an answer: a flagged image still gets its report and dump.
        [[maybe_unused]] const int report_status = std::system((run + " report > /dev/null 2>&1").c_str());
        [[maybe_unused]] const int dump_status = std::system((run + " all > /dev/null 2>&1").c_str());
        std::error_code taken; // another process published the same content first: its copy serves
        // Renaming onto a folder that already has entries fails. The error code takes that
        // failure, where the other overload would throw.
        fs::rename(work, cache, taken);
        // After a successful rename nothing is left under this name and the call does nothing;
        // after a lost race it deletes the surplus copy.
        fs::remove_all(work, taken);
    }
    const fs::path report = cache / "volume.fv.report.txt";
    const fs::path dump = cache / "volume.fv.dump";
    std::vector<Element> elements;
    std::istringstream lines(Read(report));
    // The groups are type, subtype, base, size and the dashes; the column between size and dashes
    // is matched but not kept. A row such as " File | PEI module | 00000048 | 00001000 | 0123ABCD
    // | -- x" gives base 0x48, size 0x1000 and depth 1. Lines of another shape, such as a heading,
    // don't match.
    const std::regex row(
        R"(^ (\S[^|]*?) *\| *([^|]*?) *\| ([0-9A-F]{8}) \| ([0-9A-F]{8}) \| [0-9A-F]{8} \| (-*).*$)");
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_match(line, match, row) || match[1] == "Image") {
            continue;
        }
        Element element;
        element.type = match[1];
        element.subtype = Trim(match[2]);
        element.base = std::stoull(match[3], nullptr, 16);
        element.size = std::stoull(match[4], nullptr, 16);
        element.depth = static_cast<int>(match[5].length()) - 1;
        elements.push_back(std::move(element));
    }
    std::vector<std::map<std::string, std::string>> infos;
    if (fs::exists(dump)) {
        DumpWalk(dump, infos);
    }
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. On a mismatch the loop below fills in only as many elements as both lists have.
    EXPECT_EQ(infos.size(), elements.size()) << name << ": the dump and the report list the same elements";
    for (std::size_t i = 0; i < elements.size() && i < infos.size(); ++i) {
        elements[i].info = infos[i];
    }
    return elements;
}

// std::stoull stops at the first character that is no hex digit, so "1FFCh" gives 0x1FFC. An empty
// field gives all ones, a value that no real size or offset here will equal.
std::uint64_t Hex(const std::string& field) {
    return field.empty() ? ~0ull : std::stoull(field, nullptr, 16); // "1FFCh" and the like
}

// fv-build's file type names as UEFIExtract calls them.
const std::map<std::string, std::string> kFileTypes = {
    {"raw", "Raw"},           {"freeform", "Freeform"},        {"pei-core", "PEI core"},
    {"peim", "PEI module"},   {"fv-image", "Volume image"},    {"pad", "Pad"},
    {"driver", "DXE driver"}, {"combined", "Combined PEI/DXE"}};
// A section type missing from this table is compared under its own name, while a file type missing
// from kFileTypes makes at() throw and fails the test.
const std::map<std::string, std::string> kSectionTypes = {{"raw", "Raw"},
                                                          {"pe32", "PE32 image"},
                                                          {"te", "TE image"},
                                                          {"depex", "PEI dependency"},
                                                          {"ui", "UI"},
                                                          {"fv", "Volume image"},
                                                          {"compression", "Compressed"},
                                                          {"guid-defined", "GUID defined"},
                                                          {"freeform-subtype", "Freeform subtype GUID"}};

// The name labels failures and also begins the name of the cache folder.
struct Fixture {
    const char* name;
    std::string manifest;
};

// Between them the manifests cover PE32 and TE images, a dependency expression, a fixed and an
// aligned file and an apriori list; a nested volume, a compression, a GUID-defined and a large
// section; and erase polarity 0 with a deleted file. Each "\n" ends a manifest line, and
// neighbouring literals join without one, so "ui " and "Aligned\n" form one line.
std::vector<Fixture> Fixtures() {
    const std::string peim = TEST_PEIM_IMAGE;
    return {
        {"ffs2-images",
         "volume boot ffs2 base=0x01000000 size=256K name=B0070000-0000-4000-8000-000000000000\n"
         "file A0000000-0000-4000-8000-000000000001 peim\n  raw-text memory\n  pe32 " +
             peim +
             "\n  ui MemoryPeim\n"
             "file A0000000-0000-4000-8000-000000000002 peim checksum\n  te " +
             peim +
             "\n  depex PUSH A0000000-0000-4000-8000-0000000000FF AND TRUE END\n"
             "file A0000000-0000-4000-8000-000000000003 freeform fixed align=64\n  raw 01 02 03\n  ui "
             "Aligned\n"
             "apriori A0000000-0000-4000-8000-000000000002 A0000000-0000-4000-8000-000000000001\n"},
        {"ffs3-nested",
         "volume boot ffs3 base=0x01000000 size=192K name=B0070000-0000-4000-8000-000000000010\n"
         "file A0000000-0000-4000-8000-000000000011 fv-image\n  fv inner\n"
         "file A0000000-0000-4000-8000-000000000012 freeform checksum\n  begin compression\n    raw 01 02 "
         "03\n"
         "    ui Inside\n  end\n  raw 44 55 large\n"
         "file A0000000-0000-4000-8000-000000000013 freeform\n  begin guid-defined "
         "8A4E2F61-0C3B-4D59-B7E2-1F6A9C3D5E72 attributes=2\n    raw AA BB\n  end\n"
         "volume inner ffs2 size=64K name=B0070000-0000-4000-8000-000000000011\n"
         "file A0000000-0000-4000-8000-000000000014 peim\n  pe32 " +
             peim + "\n"},
        {"erase0-states",
         "volume boot ffs2 base=0x01000000 size=64K erase=0\n"
         "file A0000000-0000-4000-8000-000000000021 freeform state=deleted\n  raw 01\n"
         "file A0000000-0000-4000-8000-000000000022 freeform\n  raw 02 03\n  ui Valid\n"
         "file A0000000-0000-4000-8000-000000000023 freeform checksum\n  section 0x19 0F 0E 0D\n"},
    };
}

class VolumeOracleTest : public CoreFixture {
protected:
    // Keeps the whole result in built_, because the tests need the layout and the base as well as
    // the bytes. The next call replaces it, and with it the layout entries that earlier pointers
    // refer to.
    std::vector<std::uint8_t> Build(const std::string& manifest) {
        const fvbuild::Manifest parsed = fvbuild::ParseManifest(manifest, "oracle.manifest", ".", {});
        built_ = fvbuild::BuildVolume(parsed);
        return built_.bytes;
    }
    fvbuild::BuiltVolume built_;
};

// fv-build's layout and UEFIExtract's reading agree on every volume, file and section.
TEST_F(VolumeOracleTest, UefiExtractReadsWhatTheManifestDescribes) {
    for (const Fixture& fixture : Fixtures()) {
        SCOPED_TRACE(fixture.name);
        // Build has to run before the layout is read below, since it is what fills built_ for this
        // fixture.
        const std::vector<Element> elements = UefiExtract(fixture.name, Build(fixture.manifest));
        // The layout without what UEFIExtract does not list: the sections fv-build writes into raw files
        // (whose data is no sections) and the free space at the end.
        std::vector<const fvbuild::LayoutEntry*> expected;
        bool raw_file = false;
        for (const fvbuild::LayoutEntry& entry : built_.layout) {
            // A volume, file or pad file sets the flag anew, and a section leaves it as it was, so
            // the flag describes the file that the current section belongs to.
            if (entry.kind == "file" || entry.detail == "pad file" || entry.kind == "volume") {
                raw_file = entry.kind == "file" && entry.detail.ends_with(" raw");
            }
            // Only entries deeper than 1 are dropped, so one at depth 0 or 1 stays even while the
            // flag is set.
            if (!(raw_file && entry.depth > 1)) {
                expected.push_back(&entry);
            }
        }
        std::vector<const Element*> seen;
        for (const Element& element : elements) {
            // Free space has no partner in the expected list; leaving it in would shift each later
            // pair by one.
            if (element.type != "Free space") {
                seen.push_back(&element);
            }
        }
        ASSERT_FALSE(seen.empty()) << "UEFIExtract's report of " << fixture.name;
        // The loop pairs the lists by index, so it makes sense only for equal lengths. On failure
        // the listing shows the layout that was expected.
        ASSERT_EQ(seen.size(), expected.size()) << fvbuild::VolumeListing(built_);
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const Element& element = *seen[i];
            const fvbuild::LayoutEntry& entry = *expected[i];
            SCOPED_TRACE(entry.kind + " " + entry.detail);
            EXPECT_EQ(element.base, entry.offset);
            EXPECT_EQ(element.size, entry.size);
            // For a file the first two words are its GUID and type; for a section the first word
            // is the type.
            std::istringstream words(entry.detail);
            std::string first, second;
            words >> first >> second;
            if (entry.kind == "volume") {
                EXPECT_EQ(element.type, "Volume");
                EXPECT_EQ(element.subtype,
                          entry.detail.find(" ffs3") != std::string::npos ? "FFSv3" : "FFSv2");
                // "invalid" contains "valid", so one search can't decide: this one asks that a
                // verdict is present and the next that it isn't the negative one.
                EXPECT_NE(element.info.at("Checksum").find("valid"), std::string::npos);
                EXPECT_EQ(element.info.at("Checksum").find("invalid"), std::string::npos);
                const auto attributes = entry.detail.find("attributes=0x");
                ASSERT_NE(attributes, std::string::npos);
                // 13 is the length of "attributes=0x"; the conversion starts behind it and ends at
                // the first character that is no hex digit.
                EXPECT_EQ(Hex(element.info.at("Attributes")),
                          std::stoull(entry.detail.substr(attributes + 13), nullptr, 16));
                // Compared as text up to the "h": a size of 256K has to read "40000", in upper
                // case and without leading zeros.
                EXPECT_EQ(element.info.at("Full size").substr(0, element.info.at("Full size").find('h')),
                          [&] {
                              std::ostringstream s;
                              s << std::uppercase << std::hex << entry.size;
                              return s.str();
                          }());
            } else if (entry.kind == "file" || entry.detail == "pad file") {
                EXPECT_EQ(element.type, "File");
                if (entry.kind == "file") {
                    EXPECT_EQ(element.info.at("File GUID"), first);
                    EXPECT_EQ(element.subtype, kFileTypes.at(second));
                } else {
                    EXPECT_EQ(element.subtype, "Pad");
                }
                const std::string state =
                    entry.detail.find("deleted") != std::string::npos ? "deleted" : "valid";
                EXPECT_EQ(element.info.at("Header checksum").find("invalid"), std::string::npos);
                EXPECT_EQ(element.info.at("Data checksum").find("invalid"), std::string::npos);
                EXPECT_NE(element.info.at("Header checksum").find("valid"), std::string::npos);
                EXPECT_NE(element.info.at("Data checksum").find("valid"), std::string::npos);
                // A file whose manifest line doesn't ask for a checksum carries the fixed value
                // AAh. The dot of the pattern doesn't match a line break, so a "checksum" on
                // another file's line is not taken for this one's. Pad files have no such line and
                // are decided by their kind.
                if (entry.kind == "pad" ||
                    !std::regex_search(fixture.manifest, std::regex("file " + first + " .*checksum"))) {
                    EXPECT_EQ(element.info.at("Data checksum").substr(0, 3), "AAh")
                        << "no data checksum: 0xAA";
                }
            } else {
                EXPECT_EQ(element.type, "Section");
                // A pad entry that gets this far is padding between sections, which is expected to
                // be an ordinary raw section.
                const std::string type = entry.kind == "pad" ? "raw" : first;
                EXPECT_EQ(element.subtype, kSectionTypes.count(type) ? kSectionTypes.at(type) : type);
                // Images are rebased to where their data lies.
                const std::uint64_t data =
                    built_.base + entry.offset + (entry.detail.find("large") != std::string::npos ? 8 : 4);
                // The data begins behind the section header, which has 4 bytes, or 8 for a large
                // section. With the volume at 0x01000000, a PE32 section at offset 0x100 must have
                // image base 0x01000104.
                if (type == "pe32") {
                    EXPECT_EQ(Hex(element.info.at("Image base")), data);
                } else if (type == "te") {
                    // A TE image has lost part of its original headers, so its stored base is off
                    // by the bytes removed. The adjusted base allows for that and is the one to
                    // compare with the place of the data.
                    EXPECT_EQ(Hex(element.info.at("Adjusted image base")), data);
                    EXPECT_EQ(element.info.at("Machine type"), "x86-64");
                    EXPECT_EQ(Hex(element.info.at("Subsystem")), 0x0Bu);
                }
            }
        }
    }
}

// The core's walk over the same volumes finds the files and sections where UEFIExtract saw them.
TEST_F(VolumeOracleTest, TheCoreWalksTheFilesAndSectionsUefiExtractSees) {
    for (const Fixture& fixture : Fixtures()) {
        SCOPED_TRACE(fixture.name);
        // The test framework calls SetUp once per test, not per turn of this loop. Without this
        // call the volumes of the previous fixture would still count in the lookups by index
        // below.
        SetUp();
        const std::vector<std::uint8_t> bytes = Build(fixture.manifest);
        const std::vector<Element> elements = UefiExtract(fixture.name, bytes);
        // The bytes go to the very address the manifest names, since the images inside are rebased
        // for it and the handles are checked against it.
        std::memcpy(Pointer(built_.base), bytes.data(), bytes.size());
        sec_.BootFirmwareVolumeBase = Pointer(built_.base);
        sec_.BootFirmwareVolumeSize = bytes.size();
        // Takes the boot volume from sec_, so its base and size are set first.
        BootFvInstall(&instance_, &sec_);
        // Has to be in place before the section lookups: ffs3-nested keeps sections inside a
        // compression section.
        StoredDecompressionInstall();

        // Volumes in UEFIExtract's order; the core learns of inner ones by processing their image files.
        std::vector<const Element*> volumes;
        // The report lists a parent before its children, so the outer volume is number 0 and the
        // index here can serve as the core's volume number.
        for (const Element& element : elements) {
            if (element.type == "Volume") {
                volumes.push_back(&element);
            }
        }
        for (std::size_t v = 0; v < volumes.size(); ++v) {
            SCOPED_TRACE("volume " + std::to_string(v));
            const Element& volume = *volumes[v];
            VOID* Handle = nullptr;
            // For an inner volume this succeeds only because an earlier turn of the loop handed
            // its image file to ProcessFvFile.
            ASSERT_EQ(Table().FfsFindNextVolume(Services(), v, &Handle), EFI_SUCCESS);
            ASSERT_EQ(reinterpret_cast<std::uint64_t>(Handle), built_.base + volume.base);
            EFI_FV_INFO VolumeInfo{};
            ASSERT_EQ(Table().FfsGetVolumeInfo(Handle, &VolumeInfo), EFI_SUCCESS);
            EXPECT_EQ(VolumeInfo.FvSize, volume.size);
            EXPECT_EQ(VolumeInfo.FvAttributes, Hex(volume.info.at("Attributes")));

            // The files UEFIExtract lists in this volume, as the core returns them (pad and deleted files
            // are passed over).
            std::vector<const Element*> files;
            // The pointers refer into elements, so subtracting data() gives the position of the
            // volume. Everything after it that lies deeper is its content, and the first element
            // that doesn't ends the range.
            for (auto it = elements.begin() + (&volume - elements.data()) + 1;
                 it != elements.end() && it->depth > volume.depth; ++it) {
                // One level down only: files of a nested volume are checked on that volume's own
                // turn. The state of a deleted file depends on the erase polarity, as the state
                // bits are stored inverted when erased flash reads as ones: 17h becomes E8h.
                if (it->depth == volume.depth + 1 && it->type == "File" && it->subtype != "Pad" &&
                    it->info.at("State") != (volume.info.at("Erase polarity") == "1" ? "E8h" : "17h")) {
                    files.push_back(&*it);
                }
            }
            // An empty list would let the loop below pass without having checked a single file.
            ASSERT_FALSE(files.empty());
            // Null starts the search. Afterwards each call goes on from the handle the previous
            // one left here, so it must not be reset between files.
            EFI_PEI_FILE_HANDLE File = nullptr;
            for (const Element* expected : files) {
                SCOPED_TRACE(expected->info.at("File GUID"));
                ASSERT_EQ(Table().FfsFindNextFile(Services(), EFI_FV_FILETYPE_ALL, Handle, &File),
                          EFI_SUCCESS);
                EXPECT_EQ(reinterpret_cast<std::uint64_t>(File), built_.base + expected->base);
                EFI_FV_FILE_INFO Info{};
                ASSERT_EQ(Table().FfsGetFileInfo(File, &Info), EFI_SUCCESS);
                EXPECT_EQ(simvm::pei::GuidText(Info.FileName), expected->info.at("File GUID"));
                EXPECT_EQ(Info.FileType, Hex(expected->info.at("Type")));
                EXPECT_EQ(Info.BufferSize, Hex(expected->info.at("Body size")));
                // The buffer starts behind the file header, so its distance from the handle is the
                // header's size.
                EXPECT_EQ(static_cast<UINT8*>(Info.Buffer) - static_cast<UINT8*>(File),
                          static_cast<std::ptrdiff_t>(Hex(expected->info.at("Header size"))));
                // The first section of each type (depth first through encapsulations) is where
                // UEFIExtract has it.
                if (Info.FileType == EFI_FV_FILETYPE_RAW) {
                    // A raw file's data is not divided into sections, so there is nothing to look
                    // up. Skipping the rest is harmless for the volume step too, as that applies
                    // to another file type.
                    continue;
                }
                // (section, inside a compression: the core returns it from the decoded copy)
                std::map<std::uint64_t, std::pair<const Element*, bool>> first_of_type;
                int inner_volume = -1; // the depth of a nested volume being passed over
                int compressed = -1;   // the depth of the compression section being searched through
                for (auto it = elements.begin() + (expected - elements.data()) + 1;
                     it != elements.end() && it->depth > expected->depth; ++it) {
                    // The section search is not expected to enter a nested volume. With that
                    // volume at depth 3, elements at 4 and deeper are skipped, and the next one at
                    // 3 or less ends the skipping.
                    if (inner_volume >= 0 && it->depth > inner_volume) {
                        continue;
                    }
                    inner_volume = it->type == "Volume" ? it->depth : -1;
                    // An element no deeper than the compression section lies outside it. This
                    // comes before the element is recorded, so a section right after the
                    // compression isn't marked as decoded.
                    if (compressed >= 0 && it->depth <= compressed) {
                        compressed = -1;
                    }
                    if (it->type == "Section" && it->info.count("Type") != 0) {
                        // emplace keeps the first entry of a type and ignores later ones, which
                        // matches the lookup of instance 0 below. In ffs3-nested the raw section
                        // 01 02 03 inside the compression comes before 44 55, so it is the one
                        // expected, marked as decoded.
                        first_of_type.emplace(Hex(it->info.at("Type")),
                                              std::make_pair(&*it, compressed >= 0));
                        // Only the outermost compression is noted, so leaving an inner one would
                        // not end the decoded range too early. A GUID-defined section doesn't set
                        // the mark: its content is expected in place.
                        if (it->subtype == "Compressed" && compressed < 0) {
                            compressed = it->depth;
                        }
                    }
                }
                for (const auto& [type, found] : first_of_type) {
                    const auto& [section, decoded] = found;
                    if (type == EFI_SECTION_COMPRESSION || type == EFI_SECTION_GUID_DEFINED) {
                        continue; // encapsulations are searched through, never returned
                    }
                    VOID* Data = nullptr;
                    UINT32 Authentication = 0;
                    // Instance 0 asks for the first section of the type, searching through the
                    // encapsulations.
                    ASSERT_EQ(Table().FindSectionData3(Services(), static_cast<EFI_SECTION_TYPE>(type), 0,
                                                       File, &Data, &Authentication),
                              EFI_SUCCESS)
                        << "section type " << type;
                    const std::uint64_t where = section->base + Hex(section->info.at("Header size"));
                    // Decoded data lies in a buffer of the core's, at an address the report can't
                    // tell. For it only the bytes are compared.
                    if (!decoded) {
                        EXPECT_EQ(reinterpret_cast<std::uint64_t>(Data), built_.base + where);
                    }
                    const std::uint64_t body = Hex(section->info.at("Body size"));
                    // Keeps the comparison within the volume's bytes. It works for decoded
                    // sections as well, because the compression here stores its content unchanged,
                    // so the same bytes also stand in the volume.
                    ASSERT_LE(where + body, bytes.size());
                    EXPECT_EQ(std::memcmp(Data, bytes.data() + where, body), 0) << "section type " << type;
                }
                if (Info.FileType == EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE) {
                    // Makes the core register the volume inside this file, which the outer loop
                    // then asks for by its number. v is the number of the volume that holds the
                    // file.
                    ASSERT_EQ(ProcessFvFile(&instance_, v, File), EFI_SUCCESS);
                }
            }
            // One more step from the last file must find nothing; otherwise the core would see a
            // file that the report lacks.
            EXPECT_EQ(Table().FfsFindNextFile(Services(), EFI_FV_FILETYPE_ALL, Handle, &File), EFI_NOT_FOUND);
        }
        VOID* None = nullptr;
        // Volume numbers start at 0, so the count itself is the first number without a volume.
        EXPECT_EQ(Table().FfsFindNextVolume(Services(), volumes.size(), &None), EFI_NOT_FOUND);
    }
}

// A file whose header checksum UEFIExtract calls invalid stops the core at its checksum assertion.
TEST_F(VolumeOracleTest, AFileUefiExtractFlagsStopsTheCoreAtItsChecksumAssertion) {
    // Two files, of which the second ends up with the bad header checksum, so the walk has an
    // intact file to begin with.
    const std::vector<std::uint8_t> bytes =
        Build("volume boot ffs2 base=0x01000000 size=64K\n"
              "file A0000000-0000-4000-8000-000000000031 freeform\n  raw 01\n"
              "file A0000000-0000-4000-8000-000000000032 freeform\n  raw 02\ncorrupt file header-checksum\n");
    const std::vector<Element> elements = UefiExtract("flagged", bytes);
    // Elements without a GUID, such as volumes and sections, are passed over by count first, as
    // at() would throw for them.
    const auto flagged = std::find_if(elements.begin(), elements.end(), [](const Element& element) {
        return element.info.count("File GUID") &&
               element.info.at("File GUID") == "A0000000-0000-4000-8000-000000000032";
    });
    // Has to be fatal, because the next line reads through the iterator.
    ASSERT_NE(flagged, elements.end());
    EXPECT_NE(flagged->info.at("Header checksum").find("invalid"), std::string::npos);

    std::memcpy(Pointer(built_.base), bytes.data(), bytes.size());
    sec_.BootFirmwareVolumeBase = Pointer(built_.base);
    sec_.BootFirmwareVolumeSize = bytes.size();
    BootFvInstall(&instance_, &sec_);
    EFI_PEI_FILE_HANDLE File = nullptr;
    // The first file is fetched outside the exit check, so File already stands on it and the step
    // inside goes straight to the damaged one.
    ASSERT_EQ(Table().FfsFindNextFile(Services(), EFI_FV_FILETYPE_ALL, Pointer(built_.base), &File),
              EFI_SUCCESS);
    // The block runs in a child process, so stopping at assertions there leaves this process as it
    // is. Both the exit code and the assertion text naming the source file must match, which rules
    // out an exit for some other reason.
    EXPECT_EXIT(
        {
            StopAtAssertions();
            Table().FfsFindNextFile(Services(), EFI_FV_FILETYPE_ALL, Pointer(built_.base), &File);
        },
        testing::ExitedWithCode(kAssertionExit), "ASSERT .*FwVol.cpp");
}

} // namespace
