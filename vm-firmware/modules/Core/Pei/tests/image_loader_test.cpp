// The PEIM image loader: the loader's record and the relocated copy checked against pefile, where images run
// (in place before memory, copied after it), the images it refuses and the damaged images the build makes.
#include "core_fixture.h"

#include "guid_text.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <sys/stat.h>

namespace {

using core_test::CoreFixture;

const char* const kPeimFile = "A0000000-0000-4000-8000-0000000000C1";
// Top of the pretended permanent memory. Pages are handed out downwards from here, so a copied
// image has an address below it.
constexpr UINT64 kMemoryTop = 0x08000000;

// pefile's answer, cached in the build folder next to the image it is about.
std::string Pefile(const std::string& image, const std::string& arguments, const std::string& cache_name) {
    // The cached answer is used again unless it is missing, older than the image or older than the
    // oracle script. A rebuilt image or a changed script therefore brings a new run.
    const std::filesystem::path cache = std::filesystem::path(PEFILE_CACHE_DIR) / cache_name;
    std::filesystem::create_directories(cache.parent_path());
    if (!std::filesystem::exists(cache) ||
        std::filesystem::last_write_time(cache) < std::filesystem::last_write_time(image) ||
        std::filesystem::last_write_time(cache) < std::filesystem::last_write_time(PEFILE_ORACLE)) {
        // Without arguments the script's standard output is redirected into the cache file. With
        // arguments nothing is redirected: the caller has to name the output path among them, and
        // it must be the same file as cache_name, which is read below.
        const std::string command = "/usr/bin/python3 " + std::string(PEFILE_ORACLE) + " " + image + " " +
                                    arguments + (arguments.empty() ? " > " + cache.string() : "");
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::ifstream in(cache, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

UINT64 JsonNumber(const std::string& json, const std::string& key) {
    // Matches decimal numbers and the two JSON booleans, with exactly one space after the colon.
    // Booleans come back as 1 or 0, so a flag such as RelocationsStripped can be compared with the
    // loader's BOOLEAN like a number.
    const std::regex pattern("\"" + key + "\": ([0-9]+|true|false)");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(json, match, pattern)) << key << " in " << json;
    return match[1] == "true" ? 1 : match[1] == "false" ? 0 : std::stoull(match[1]);
}

class ImageLoaderTest : public CoreFixture {
protected:
    // A boot volume with one file of `type` holding `sections`.
    VOID* Volume(const std::string& sections, const std::string& type = "peim") {
        return BootVolume(std::string("volume boot size=512K\nfile ") + kPeimFile + " " + type + "\n" +
                          sections);
    }
    EFI_PEI_FILE_HANDLE File(VOID* volume) {
        const EFI_GUID Guid = *simvm::pei::ParseGuid(kPeimFile);
        EFI_PEI_FILE_HANDLE Handle = nullptr;
        EXPECT_EQ(Table().FfsFindFileByName(&Guid, volume, &Handle), EFI_SUCCESS);
        return Handle;
    }
    // Permanent memory in use, as after the migration: pages come from below kMemoryTop.
    void MemoryInstalled(UINT64 free_bytes = 0x1000000) {
        // The flag and the HOB list's memory limits have to change together: the flag makes the
        // loader want a copy, and the limits decide where its pages come from. By default the free
        // range runs from 0x07000000 to 0x08000000. Call it after the volume is built, and before
        // Load.
        instance_.PeiMemoryInstalled = TRUE;
        instance_.HobList->EfiFreeMemoryTop = kMemoryTop;
        instance_.HobList->EfiMemoryTop = kMemoryTop;
        instance_.HobList->EfiFreeMemoryBottom = kMemoryTop - free_bytes;
    }
    struct Loaded {
        EFI_STATUS Status;
        EFI_PHYSICAL_ADDRESS Image = 0;
        UINT64 Size = 0;
        EFI_PHYSICAL_ADDRESS Entry = 0;
        UINT32 Authentication = 0;
    };
    // Calls the core's load function directly and gathers its outputs. They start at zero, so an
    // output that a failing load never sets reads as 0.
    Loaded Load(EFI_PEI_FILE_HANDLE Handle) {
        Loaded result{};
        result.Status = PeimLoadFileEntry(nullptr, Handle, &result.Image, &result.Size, &result.Entry,
                                          &result.Authentication);
        return result;
    }
    // The loader record of the file's PE32 image, as ImageInfoRead fills it.
    ImageLoaderRecord Record(EFI_PEI_FILE_HANDLE Handle, EFI_SECTION_TYPE Type = EFI_SECTION_PE32) {
        VOID* Data = nullptr;
        EXPECT_EQ(Table().FfsFindSectionData(Services(), Type, Handle, &Data), EFI_SUCCESS);
        // The record returned below keeps a pointer to this source and reads through it later, in
        // ImageSectionsLoad and ImageRelocate, so it has to be a member and not a local. A second
        // call to Record replaces it, and an older record would then read the newer image.
        source_ = ImageSource{static_cast<const UINT8*>(Data), SectionDataLength(Data, Type)};
        ImageLoaderRecord Record{};
        Record.Handle = &source_;
        Record.ImageRead = ImageReadFromSource;
        // The image's address is that of the section data, so a test that goes on to load and
        // relocate with this record works in place and changes the volume's bytes.
        Record.ImageAddress = reinterpret_cast<UINT64>(Data);
        EXPECT_EQ(ImageInfoRead(&Record), RETURN_SUCCESS);
        return Record;
    }
    ImageSource source_{};
};

TEST_F(ImageLoaderTest, TheLoaderRecordAgreesWithPefile) {
    for (const char* image : {TEST_PEIM_IMAGE, TEST_PEIM_ALIGN2000_IMAGE, TEST_PEIM_STRIPPED_IMAGE}) {
        SetUp();
        // The stripped image runs only at its link address, 0x01300000: its volume reaches there.
        const ImageLoaderRecord Record = this->Record(File(BootVolume(
            std::string("volume boot size=4M\nfile ") + kPeimFile + " peim\n  pe32 " + image + "\n")));
        const std::string json = Pefile(image, "", std::filesystem::path(image).stem().string() + ".json");
        EXPECT_EQ(Record.ImageSize, JsonNumber(json, "SizeOfImage")) << image;
        EXPECT_EQ(Record.SectionAlignment, JsonNumber(json, "SectionAlignment")) << image;
        EXPECT_EQ(Record.SizeOfHeaders, JsonNumber(json, "SizeOfHeaders")) << image;
        EXPECT_EQ(Record.Machine, JsonNumber(json, "Machine")) << image;
        EXPECT_EQ(Record.ImageType, JsonNumber(json, "Subsystem")) << image;
        EXPECT_EQ(Record.RelocationsStripped, JsonNumber(json, "RelocationsStripped")) << image;
        // Loading the sections fills in more of the record, such as the entry point, so it is done
        // on a copy.
        ImageLoaderRecord Loaded = Record;
        ASSERT_EQ(ImageSectionsLoad(&Loaded), RETURN_SUCCESS) << image;
        // The loader gives the entry point as an absolute address, pefile as an offset from the
        // image base; subtracting the load address makes them comparable.
        EXPECT_EQ(Loaded.EntryPoint - Loaded.ImageAddress, JsonNumber(json, "AddressOfEntryPoint")) << image;
    }
}

TEST_F(ImageLoaderTest, AnImageCopiedToMemoryEqualsPefilesRelocationAtItsAddress) {
    for (const char* image : {TEST_PEIM_IMAGE, TEST_PEIM_ALIGN2000_IMAGE}) {
        SetUp();
        EFI_PEI_FILE_HANDLE Handle = File(Volume(std::string("  pe32 ") + image + "\n"));
        // Memory is installed after the file is found and before the load: from here on the loader
        // copies the image into pages instead of running it in its volume.
        MemoryInstalled();
        const Loaded loaded = Load(Handle);
        ASSERT_EQ(loaded.Status, EFI_SUCCESS) << image;
        ASSERT_LT(loaded.Image, kMemoryTop);
        std::ostringstream base;
        base << "0x" << std::hex << loaded.Image;
        // The load address is part of the cache name, because relocated bytes differ from one
        // address to the next. An image x.efi loaded at 0x07FE0000 gives x-0x7fe0000.bin.
        const std::string name = std::filesystem::path(image).stem().string() + "-" + base.str() + ".bin";
        const std::string expected =
            Pefile(image, base.str() + " " + (std::filesystem::path(PEFILE_CACHE_DIR) / name).string(), name);
        // Must stop the test when it fails: the comparison below reads as many bytes of guest
        // memory as pefile returned, and a longer answer would run past the loaded image.
        ASSERT_EQ(expected.size(), loaded.Size) << image;
        const auto* Copy = static_cast<const char*>(Pointer(loaded.Image));
        // Gives the offset of the first byte that differs. Equality with the full size means there
        // is none, and on a failure the reported number points at the wrong byte.
        const auto Difference =
            std::mismatch(expected.begin(), expected.end(), Copy).first - expected.begin();
        EXPECT_EQ(Difference, static_cast<std::ptrdiff_t>(expected.size()))
            << image << ": the first difference";
    }
}

TEST_F(ImageLoaderTest, BeforeMemoryAnImageRunsWhereItLies) {
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n"));
    const UINT64 PagesBefore = instance_.HobList->EfiFreeMemoryTop;
    const Loaded loaded = Load(Handle);
    ASSERT_EQ(loaded.Status, EFI_SUCCESS);
    VOID* Data = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_PE32, Handle, &Data), EFI_SUCCESS);
    // Running in place means that the reported image address is the section data's own address
    // inside the volume.
    EXPECT_EQ(loaded.Image, reinterpret_cast<UINT64>(Data));
    EXPECT_EQ(instance_.HobList->EfiFreeMemoryTop, PagesBefore) << "no pages were allocated";
    EXPECT_NE(Console().find("Loading PEIM A0000000-0000-4000-8000-0000000000C1\n"), std::string::npos);
    EXPECT_NE(Console().find(" test_peim.efi\n"), std::string::npos) << "the module name from the PDB path";
}

TEST_F(ImageLoaderTest, TheModuleNameIsReadNoFurtherThanItsCodeViewRecord) {
    // The name loses its terminator, and a path that names another module follows the record.
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n"));
    VOID* Data = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_PE32, Handle, &Data), EFI_SUCCESS);
    auto* Bytes = static_cast<char*>(Data);
    // Built with an explicit length, because an image is full of zero bytes and a plain C string
    // would end at the first of them.
    const std::string section(Bytes, SectionDataLength(Data, EFI_SECTION_PE32));
    const std::size_t name = section.find("test_peim.pdb");
    ASSERT_NE(name, std::string::npos);
    // The name test_peim.pdb has 13 characters and a terminator, so these 14 bytes overwrite the
    // terminator too. The next copy adds a path of its own with a terminator. A reader that
    // ignores the record's length would go on to that one and report evil as the module name.
    std::memcpy(Bytes + name, "test_peimXXXXX", 14);
    std::memcpy(Bytes + name + 14, "/evil.pdb", 10);
    ASSERT_EQ(Load(Handle).Status, EFI_SUCCESS);
    EXPECT_NE(Console().find(" test_peimXXXXX.efi\n"), std::string::npos) << Console();
    EXPECT_EQ(Console().find("evil"), std::string::npos);
}

TEST_F(ImageLoaderTest, AnImageThatRunsInPlaceMustLieInsideItsSection) {
    // Its last section claims 64 KiB more than the file holds: zero-filling them in place would overwrite
    // the file after it.
    VOID* volume = BootVolume(std::string("volume boot size=512K\nfile ") + kPeimFile + " peim\n  pe32 " +
                              TEST_PEIM_IMAGE +
                              "\nfile A0000000-0000-4000-8000-0000000000C2 freeform\n  raw-text next\n");
    EFI_PEI_FILE_HANDLE Handle = File(volume);
    VOID* Data = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_PE32, Handle, &Data), EFI_SUCCESS);
    auto* Image = static_cast<UINT8*>(Data);
    UINT32 PeOffset = 0;
    // Offset 0x3C of the DOS header holds the file offset of the PE header.
    std::memcpy(&PeOffset, Image + 0x3C, sizeof(PeOffset));
    auto* Nt = reinterpret_cast<EFI_IMAGE_NT_HEADERS64*>(Image + PeOffset);
    // The section headers follow the optional header, whose length comes from the file header and
    // not from the size of the C structure.
    auto* Sections = reinterpret_cast<EFI_IMAGE_SECTION_HEADER*>(
        reinterpret_cast<UINT8*>(&Nt->OptionalHeader) + Nt->FileHeader.SizeOfOptionalHeader);
    // The last section and the whole image grow by the same 0x10000 bytes, so the headers still
    // agree with each other and ImageInfoRead accepts them. What is left to catch the damage is
    // the comparison with the section's real length when the sections are loaded.
    Sections[Nt->FileHeader.NumberOfSections - 1].VirtualSize += 0x10000;
    Nt->OptionalHeader.SizeOfImage += 0x10000;
    const EFI_GUID Next = *simvm::pei::ParseGuid("A0000000-0000-4000-8000-0000000000C2");
    EFI_PEI_FILE_HANDLE NextFile = nullptr;
    ASSERT_EQ(Table().FfsFindFileByName(&Next, volume, &NextFile), EFI_SUCCESS);
    // The first 40 bytes of the following file, kept to show afterwards that nothing was written
    // there. It lies behind the image, where the zero-filling would reach first.
    const std::vector<UINT8> Before(static_cast<UINT8*>(NextFile), static_cast<UINT8*>(NextFile) + 40);

    ImageSource Source{Image, SectionDataLength(Data, EFI_SECTION_PE32)};
    ImageLoaderRecord Record{};
    Record.Handle = &Source;
    Record.ImageRead = ImageReadFromSource;
    ASSERT_EQ(ImageInfoRead(&Record), RETURN_SUCCESS);
    Record.ImageAddress = reinterpret_cast<UINT64>(Data);
    // The refusal has to come before the zero-fill: an error returned after it would be too late
    // for the next file, which the comparison below would show.
    EXPECT_EQ(ImageSectionsLoad(&Record), RETURN_LOAD_ERROR);
    EXPECT_EQ(Record.LoadFailure, 1u);
    EXPECT_EQ(std::vector<UINT8>(static_cast<UINT8*>(NextFile), static_cast<UINT8*>(NextFile) + 40), Before);
    EXPECT_EQ(Load(Handle).Status, EFI_LOAD_ERROR) << "the PEIM is not loaded";
}

TEST_F(ImageLoaderTest, TheTeImageOfAFileComesFirst) {
    // The PE32 section stands first on purpose. Getting the TE image anyway shows that the type
    // decides, not the order in the file.
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n  te " TEST_PEIM_IMAGE "\n"));
    const Loaded loaded = Load(Handle);
    ASSERT_EQ(loaded.Status, EFI_SUCCESS);
    VOID* Te = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_TE, Handle, &Te), EFI_SUCCESS);
    EXPECT_EQ(loaded.Image, reinterpret_cast<UINT64>(Te));
    // The TE signature, the characters VZ read as a little-endian 16-bit number.
    EXPECT_EQ(*static_cast<UINT16*>(Te), 0x5A56);
    // A TE image copied to memory: its header lies StrippedSize - 40 bytes into the pages.
    MemoryInstalled();
    const Loaded copied = Load(Handle);
    ASSERT_EQ(copied.Status, EFI_SUCCESS);
    // A TE image has lost StrippedSize bytes of its original headers and gained a 40-byte header
    // instead. To keep its sections at their linked offsets, that header goes StrippedSize - 40
    // bytes into the pages: with 0x200 stripped, at 512 - 40 = 0x1D8.
    const UINT64 Adjust = static_cast<const EFI_TE_IMAGE_HEADER*>(Te)->StrippedSize - 40;
    EXPECT_EQ((copied.Image - Adjust) % 0x1000, 0u);
    // The base stored in the copy's header is the address where the full image would begin, here
    // the start of a page, and not the address of the TE header itself.
    EXPECT_EQ(static_cast<const EFI_TE_IMAGE_HEADER*>(Pointer(copied.Image))->ImageBase,
              copied.Image - Adjust);
}

TEST_F(ImageLoaderTest, AnImageWithSectionAlignment0x2000GetsPagesOverAllocatedBy0x2000) {
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_ALIGN2000_IMAGE "\n"));
    const ImageLoaderRecord Record = this->Record(Handle);
    MemoryInstalled();
    const Loaded loaded = Load(Handle);
    ASSERT_EQ(loaded.Status, EFI_SUCCESS);
    EXPECT_EQ(loaded.Image % 0x2000, 0u);
    // Pages are aligned to 4K only, so the loader asks for 0x2000 bytes more and moves the image
    // up to the next multiple of 0x2000 within them. An image of 0x5000 bytes takes 0x5000 +
    // 0x2000 = 0x7000, or 7 pages. The free top's distance from kMemoryTop shows what was taken.
    EXPECT_EQ(kMemoryTop - instance_.HobList->EfiFreeMemoryTop,
              (Record.ImageSize + 0x2000 + 0xFFF) & ~0xFFFull);
}

TEST_F(ImageLoaderTest, RelocationsOfTypeFiveAreUnsupported) {
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE " corrupt=reloc-type5\n"));
    EXPECT_EQ(Load(Handle).Status, EFI_UNSUPPORTED);
    // Load reports a status but not the loader's failure code, so the steps are repeated by hand.
    // Loading the sections still succeeds, as the fixup types are first looked at during
    // relocation.
    ImageLoaderRecord Record = this->Record(Handle);
    ASSERT_EQ(ImageSectionsLoad(&Record), RETURN_SUCCESS);
    EXPECT_EQ(ImageRelocate(&Record), RETURN_UNSUPPORTED);
    EXPECT_EQ(Record.LoadFailure, 9u);
}

TEST_F(ImageLoaderTest, DamagedImagesAreRefusedBeforeTheyTouchAnythingOutside) {
    struct Case {
        const char* corruption;
        EFI_STATUS status;
        UINT32 failure;
    };
    const Case cases[] = {
        {"lfanew-past-section", EFI_LOAD_ERROR, 1}, // the headers would be read past the section
        {"fixup-at-end", EFI_LOAD_ERROR, 9}, // a 64-bit fixup in the last bytes would write past the image
        {"reloc-block-outside", EFI_LOAD_ERROR, 9}, // a block longer than its directory
    };
    for (const Case& c : cases) {
        SetUp();
        EFI_PEI_FILE_HANDLE Handle =
            File(Volume(std::string("  pe32 ") + TEST_PEIM_IMAGE + " corrupt=" + c.corruption + "\n"));
        MemoryInstalled();
        // The first pass goes through the whole load path with memory installed, so the target is
        // a copy in pages. The second pass below works in place in the section.
        EXPECT_EQ(Load(Handle).Status, c.status) << c.corruption;
        VOID* Data = nullptr;
        ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_PE32, Handle, &Data), EFI_SUCCESS);
        ImageSource Source{static_cast<const UINT8*>(Data), SectionDataLength(Data, EFI_SECTION_PE32)};
        ImageLoaderRecord Record{};
        Record.Handle = &Source;
        Record.ImageRead = ImageReadFromSource;
        Record.ImageAddress = reinterpret_cast<UINT64>(Data);
        RETURN_STATUS Status = ImageInfoRead(&Record);
        // Each step needs the record that the one before it filled in. Stopping at the first error
        // also keeps LoadFailure as that step left it, which is the value compared at the end.
        if (!RETURN_ERROR(Status)) {
            Status = ImageSectionsLoad(&Record);
        }
        if (!RETURN_ERROR(Status)) {
            Status = ImageRelocate(&Record);
        }
        EXPECT_EQ(Record.LoadFailure, c.failure) << c.corruption;
    }
}

TEST_F(ImageLoaderTest, RelocationBlocksShorterThanTheirHeaderFail) {
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n"));
    ImageLoaderRecord Record = this->Record(Handle);
    ASSERT_EQ(ImageSectionsLoad(&Record), RETURN_SUCCESS);
    // The first block of the loaded image's directory gets a size of 4.
    const auto* Nt = reinterpret_cast<const EFI_IMAGE_NT_HEADERS64*>(
        Pointer(Record.ImageAddress + Record.PeCoffHeaderOffset));
    // Read from the headers of the loaded image. The directory's address is relative to the image
    // base, so the image's address is added to reach the first block.
    const UINT32 Directory =
        Nt->OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC].VirtualAddress;
    auto* Block = static_cast<EFI_IMAGE_BASE_RELOCATION*>(Pointer(Record.ImageAddress + Directory));
    // A block begins with a header of 8 bytes, its address and its size, so a size of 4 cannot
    // even cover that. Taken unchecked, 4 - 8 would wrap to a huge number of fixup bytes.
    Block->SizeOfBlock = 4;
    EXPECT_EQ(ImageRelocate(&Record), RETURN_LOAD_ERROR);
    EXPECT_EQ(Record.LoadFailure, 9u);
}

TEST_F(ImageLoaderTest, AnImageWithoutRelocationsRunsOnlyWhereItWasLinked) {
    // The stripped test image is linked at 0x01300000; fv-build puts its data there.
    EFI_PEI_FILE_HANDLE Handle = File(BootVolume(std::string("volume boot size=4M\nfile ") + kPeimFile +
                                                 " peim\n  pe32 " TEST_PEIM_STRIPPED_IMAGE "\n"));
    // Load calls the load function itself and does not need this PPI. It is for the PeimImageLoad
    // calls at the end, which go through the core and its services.
    ASSERT_EQ(Table().InstallPpi(Services(), &gLoadFilePpiDescriptor), EFI_SUCCESS);
    const Loaded before = Load(Handle);
    ASSERT_EQ(before.Status, EFI_SUCCESS);
    EXPECT_EQ(before.Image, 0x01300000u);
    // In memory it can only stay where it is: the loader says so, and loading it for the shadow is refused.
    MemoryInstalled();
    // Not moved even with memory installed: without relocations a copy at another address would
    // still hold addresses for 0x01300000.
    EXPECT_EQ(Load(Handle).Image, 0x01300000u);
    EXPECT_NE(Console().find("without reloc section can't be loaded into memory\n"), std::string::npos);
    EFI_PHYSICAL_ADDRESS Entry = 0;
    UINT32 Authentication = 0;
    // The statement runs in a child process, where StopAtAssertions turns the failed assertion
    // into an exit with kAssertionExit. The parent's core stays as it was, so the same call can be
    // made again below.
    EXPECT_EXIT(
        {
            StopAtAssertions();
            PeimImageLoad(Services(), Handle, PEIM_STATE_REGISTER_FOR_SHADOW, &Entry, &Authentication);
        },
        testing::ExitedWithCode(kAssertionExit), "!IsStrip");
    // Here assertions do not end the process, so the call runs on past the same check and the
    // returned status can be seen.
    EXPECT_EQ(PeimImageLoad(Services(), Handle, PEIM_STATE_REGISTER_FOR_SHADOW, &Entry, &Authentication),
              EFI_UNSUPPORTED);
}

TEST_F(ImageLoaderTest, OnAnS3ResumePeiModulesStayInPlaceAndOtherFilesAreCopied) {
    for (const auto& [type, copied] : {std::pair<std::string, bool>{"peim", false}, {"driver", true}}) {
        SetUp();
        EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n", type));
        instance_.HobList->BootMode = BOOT_ON_S3_RESUME;
        MemoryInstalled();
        const Loaded loaded = Load(Handle);
        ASSERT_EQ(loaded.Status, EFI_SUCCESS) << type;
        // An address within the 16 MiB of free memory that MemoryInstalled set up means that the
        // image was copied; an address outside it means that it stayed in the volume. The file
        // type alone makes the difference between the two cases.
        EXPECT_EQ(loaded.Image < kMemoryTop && loaded.Image >= kMemoryTop - 0x1000000, copied) << type;
    }
}

TEST_F(ImageLoaderTest, WithoutPagesAnImageThatCanRunInPlaceStaysThereWithAWarning) {
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  pe32 " TEST_PEIM_IMAGE "\n"));
    // Leaves two pages free, too few for a copy of the image.
    MemoryInstalled(0x2000);
    const Loaded loaded = Load(Handle);
    EXPECT_EQ(loaded.Status, EFI_WARN_BUFFER_TOO_SMALL);
    // The warning's plain number. It lacks the high bit that marks an error, so a caller that
    // tests with EFI_ERROR goes on and uses the image where it lies.
    EXPECT_EQ(loaded.Status, 4u);
    VOID* Data = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_PE32, Handle, &Data), EFI_SUCCESS);
    EXPECT_EQ(loaded.Image, reinterpret_cast<UINT64>(Data));
}

TEST_F(ImageLoaderTest, AFileWithoutAnImageIsNotFound) {
    // The file exists and has a section, but neither a TE nor a PE32 one, so the search for an
    // image comes back empty and its status reaches the caller.
    EFI_PEI_FILE_HANDLE Handle = File(Volume("  raw 00\n"));
    EXPECT_EQ(Load(Handle).Status, EFI_NOT_FOUND);
}

} // namespace
