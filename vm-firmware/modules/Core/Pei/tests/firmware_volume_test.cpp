// Firmware volumes as the core reads them: the volume header checks, the file search with its states and
// checksums, file information, and the section search through encapsulations. The volumes are made by
// fv-build's library from manifests.
#include "core_fixture.h"

#include "Ppi/SectionExtraction.h"

#include "guid_text.h"

namespace {

using core_test::CoreFixture;
using core_test::kVolumeBase;
using core_test::VolumeBytes;

// Builds small volumes from manifest text, places them in guest memory as the boot volume and
// reads them back through the PEI services table, or hands their bytes straight to ProcessVolume.
// FirmwareVolumeTest covers volume headers, file search and file information; SectionSearchTest
// adds a stored-decompression PPI and looks for raw sections inside encapsulations. Corrupted
// volumes are made by the manifest's own corrupt lines. Tests that loop over several volumes call
// SetUp again in each round, because the console text, the assertion count and the core's volume
// records would otherwise carry over.
const char* const kFileA = "A0000000-0000-4000-8000-00000000000A";
const char* const kFileB = "A0000000-0000-4000-8000-00000000000B";

class FirmwareVolumeTest : public CoreFixture {
protected:
    // The boot volume of `files` (a manifest body after the volume line).
    VOID* Volume(const std::string& files, const std::string& options = "") {
        // Options follow the size on the volume line and the files begin on the next line, so an
        // option such as "ffs3" applies to the whole volume.
        return BootVolume("volume boot size=64K " + options + "\n" + files);
    }
    // The GUIDs of the files a search of `type` finds, in order.
    std::vector<std::string> Files(VOID* volume, EFI_FV_FILETYPE type = EFI_FV_FILETYPE_ALL) {
        std::vector<std::string> names;
        // A null handle starts the search at the first file; each call then continues behind the
        // file it was given.
        EFI_PEI_FILE_HANDLE File = nullptr;
        while (Table().FfsFindNextFile(Services(), type, volume, &File) == EFI_SUCCESS) {
            EFI_FV_FILE_INFO Info;
            EXPECT_EQ(Table().FfsGetFileInfo(File, &Info), EFI_SUCCESS);
            names.push_back(simvm::pei::GuidText(Info.FileName));
        }
        // A search that ends, for whatever reason, must also clear the handle, or a caller could
        // go on from a stale file.
        EXPECT_EQ(File, nullptr);
        return names;
    }
    EFI_PEI_FILE_HANDLE FileNamed(VOID* volume, const char* name) {
        // The result is dereferenced unchecked, so the name must be a well-formed GUID.
        const EFI_GUID Guid = *simvm::pei::ParseGuid(name);
        EFI_PEI_FILE_HANDLE File = nullptr;
        EXPECT_EQ(Table().FfsFindFileByName(&Guid, volume, &File), EFI_SUCCESS) << name;
        return File;
    }
    // The bytes of raw section `instance` of a file, or "" when there is none.
    std::string RawSection(EFI_PEI_FILE_HANDLE File, UINTN Instance, UINT32* Status = nullptr) {
        VOID* Data = nullptr;
        UINT32 Authentication = 0;
        if (Table().FindSectionData3(Services(), EFI_SECTION_RAW, Instance, File, &Data, &Authentication) !=
            EFI_SUCCESS) {
            // An empty raw section would look the same as a missing one, so the tests give the
            // sections they look for some text.
            return "";
        }
        if (Status != nullptr) {
            *Status = Authentication;
        }
        // The service returns a pointer to the data but no length; the length is worked out from
        // that pointer and the section type.
        return std::string(static_cast<const char*>(Data), SectionDataLength(Data, EFI_SECTION_RAW));
    }
};

TEST_F(FirmwareVolumeTest, AVolumeWhoseFirstSlotIsErasedHasNoFiles) {
    // No file lines at all: the space behind the volume header stays erased, and the search must
    // take that as its end.
    VOID* volume = Volume("");
    EXPECT_TRUE(Files(volume).empty());
}

TEST_F(FirmwareVolumeTest, FileStatesDecideWhatTheSearchSkips) {
    // Files 1 and 2 are passed over. File 3, marked for update, still counts as present, and so
    // does file 4. File 5 has a valid header but no valid data and ends the search, which is why
    // file 6 is not found although it is valid.
    VOID* volume =
        Volume(std::string("file A0000000-0000-4000-8000-000000000001 raw state=deleted\n  raw-text gone\n") +
               "file A0000000-0000-4000-8000-000000000002 raw state=construction\n" +
               "file A0000000-0000-4000-8000-000000000003 raw state=marked\n  raw-text kept\n" +
               "file A0000000-0000-4000-8000-000000000004 raw\n  raw-text valid\n" +
               "file A0000000-0000-4000-8000-000000000005 raw state=header-valid\n  raw-text stop\n" +
               "file A0000000-0000-4000-8000-000000000006 raw\n  raw-text unseen\n");
    const std::vector<std::string> expected = {"A0000000-0000-4000-8000-000000000003",
                                               "A0000000-0000-4000-8000-000000000004"};
    EXPECT_EQ(Files(volume), expected);
}

TEST_F(FirmwareVolumeTest, TheSearchMatchesTypesAndTheDispatchSearchTakesPeimsAndVolumes) {
    // With erase=0 the erase polarity differs from the default volumes, where the attribute is
    // set. File state bits are stored inverted when it is set, so this also checks the search with
    // states that are not inverted.
    VOID* volume = Volume(std::string("file A0000000-0000-4000-8000-000000000001 freeform\n  raw 00\n") +
                              "file A0000000-0000-4000-8000-000000000002 peim\n  raw 00\n" +
                              "file A0000000-0000-4000-8000-000000000003 pad\n  raw 00\n" +
                              "file A0000000-0000-4000-8000-000000000004 combined\n  raw 00\n" +
                              "file A0000000-0000-4000-8000-000000000005 fv-image\n  raw 00\n",
                          "erase=0");
    EXPECT_EQ(Files(volume).size(), 4u) << "pad files never match";
    EXPECT_EQ(Files(volume, EFI_FV_FILETYPE_PEIM),
              std::vector<std::string>{"A0000000-0000-4000-8000-000000000002"});
    // The dispatch search type is no file type of its own: it takes PEIMs, combined files and
    // volume images, in the order they have in the volume.
    const std::vector<std::string> dispatch = {"A0000000-0000-4000-8000-000000000002",
                                               "A0000000-0000-4000-8000-000000000004",
                                               "A0000000-0000-4000-8000-000000000005"};
    EXPECT_EQ(Files(volume, PEI_DISPATCH_SEARCH_TYPE), dispatch);
}

TEST_F(FirmwareVolumeTest, DataChecksumsAreEitherComputedOr0xAA) {
    VOID* volume = Volume(std::string("file ") + kFileA + " raw checksum\n  raw-text checked\nfile " +
                          kFileB + " raw\n  raw-text fixed\n");
    EXPECT_EQ(Files(volume).size(), 2u);
    // The handle is the address of the file header: 16 bytes of GUID, the header checksum at 16
    // and the data checksum at 17. Without the checksum attribute the latter holds the fixed value
    // 0xAA.
    EXPECT_EQ(static_cast<UINT8*>(FileNamed(volume, kFileB))[17], 0xAA);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(FirmwareVolumeTest, ABadChecksumStopsTheSearchAtAnAssertion) {
    for (const char* corruption : {"header-checksum", "data-checksum"}) {
        // Start sets the assertion count back to 0 and resets the machine with its console, so the
        // checks below see this round alone.
        SetUp();
        VOID* volume = Volume(std::string("file ") + kFileA + " raw\n  raw-text x\n  corrupt file " +
                              corruption + "\nfile " + kFileB + " raw\n  raw 00\n");
        // File B is intact, but the search does not get past the bad file to reach it.
        EXPECT_TRUE(Files(volume).empty()) << corruption;
        EXPECT_EQ(assertions_, 1u) << corruption;
        EXPECT_NE(Console().find("ASSERT vm-firmware/modules/Core/Pei/FwVol.cpp("), std::string::npos)
            << corruption;
    }
}

TEST_F(FirmwareVolumeTest, AFileSizeThatDoesNotFitEndsTheSearch) {
    // Below its header (the buffer size would underflow), past the volume (it would be checksummed and
    // returned), zero (a deleted file would be skipped by nothing for ever).
    for (const char* corruption : {"size-below-header", "size-past-volume", "size-zero"}) {
        // A deleted file is stepped over by its size, so the size has to be checked before the
        // state lets the search skip it.
        for (const char* state : {"valid", "deleted"}) {
            SetUp();
            VOID* volume = Volume(std::string("file ") + kFileA + " raw state=" + state +
                                  "\n  raw-text x\n  corrupt file " + corruption + "\nfile " + kFileB +
                                  " raw\n  raw 00\n");
            EXPECT_TRUE(Files(volume).empty()) << corruption << " " << state;
            // The size is refused with an error message and no assertion, unlike a wrong checksum.
            EXPECT_EQ(assertions_, 0u) << corruption << " " << state;
            // The first file starts right behind the volume header: 56 fixed bytes, a block map
            // entry of 8 and its terminator of 8 make 72, or 0x48.
            EXPECT_NE(Console().find("ERROR: File A0000000-0000-4000-8000-00000000000A at offset 0x48 of FV"),
                      std::string::npos)
                << corruption << " " << state;
        }
    }
}

TEST_F(FirmwareVolumeTest, VolumeHeadersThatDoNotFitTheirVolumeAreRefused) {
    const char* corruptions[] = {"signature", "header-length-past-end", "ext-header-past-end"};
    for (const char* corruption : corruptions) {
        // The volume name lives in the extended header, so naming the volume gives
        // "ext-header-past-end" something to corrupt.
        std::vector<UINT8> bytes =
            VolumeBytes(std::string("volume v ffs2 size=8K name=11112222-3333-4444-5555-666677778888\n") +
                        "corrupt volume " + corruption + "\n");
        EFI_PEI_FV_HANDLE Handle = nullptr;
        EXPECT_EQ(ProcessVolume(&gFfs2FvPpiInstance.Ppi, bytes.data(), bytes.size(), &Handle),
                  EFI_VOLUME_CORRUPTED)
            << corruption;
    }
    std::vector<UINT8> good = VolumeBytes("volume v ffs2 size=8K\n");
    EFI_PEI_FV_HANDLE Handle = nullptr;
    // The header still states 8 KiB while the caller announces 8 bytes less.
    EXPECT_EQ(ProcessVolume(&gFfs2FvPpiInstance.Ppi, good.data(), good.size() - 8, &Handle),
              EFI_VOLUME_CORRUPTED)
        << "a volume larger than the memory it was announced with";
    EXPECT_EQ(ProcessVolume(&gFfs2FvPpiInstance.Ppi, nullptr, good.size(), &Handle), EFI_VOLUME_CORRUPTED);
    // The same bytes pass with their full size, so the refusals above were due to the arguments.
    // The handle is the volume's own address; nothing is copied.
    ASSERT_EQ(ProcessVolume(&gFfs2FvPpiInstance.Ppi, good.data(), good.size(), &Handle), EFI_SUCCESS);
    EXPECT_EQ(Handle, good.data());
}

TEST_F(FirmwareVolumeTest, FileInformationCarriesAlignmentFixedAndMemoryMapped) {
    VOID* volume = Volume(std::string("file ") + kFileA + " raw fixed align=4K\n  raw-text data\n");
    EFI_FV_FILE_INFO2 Info;
    ASSERT_EQ(Table().FfsGetFileInfo2(FileNamed(volume, kFileA), &Info), EFI_SUCCESS);
    EXPECT_EQ(Info.FileType, EFI_FV_FILETYPE_RAW);
    // The low bits hold the alignment as a power of two, 12 for 4 KiB (2^12 = 4096); 0x100 is
    // fixed and 0x200 memory mapped, together 0x30C.
    EXPECT_EQ(Info.FileAttributes, 12u | 0x100u | 0x200u);
    // A section header of 4 bytes and the 4 bytes of "data"; the file header is not counted.
    EXPECT_EQ(Info.BufferSize, 4u + 4u);
    // The alignment applies to the file's contents, not to its header. The volume is placed at a
    // multiple of 4 KiB, so it also holds for the address in memory.
    EXPECT_EQ(reinterpret_cast<UINT64>(Info.Buffer) % 0x1000, 0u);
    EXPECT_EQ(Info.AuthenticationStatus, 0u);
    EFI_FV_FILE_INFO Plain;
    EXPECT_EQ(Table().FfsGetFileInfo(nullptr, &Plain), EFI_INVALID_PARAMETER);
    // The volume takes up 0x1000000 to 0x100FFFF, so this address lies in no volume the core
    // knows.
    EXPECT_EQ(Table().FfsGetFileInfo(reinterpret_cast<VOID*>(0x2000000), &Plain), EFI_INVALID_PARAMETER);
}

TEST_F(FirmwareVolumeTest, VolumeInformationAndTheVolumeServices) {
    VOID* volume = Volume("", "name=11112222-3333-4444-5555-666677778888");
    EFI_FV_INFO Info;
    ASSERT_EQ(Table().FfsGetVolumeInfo(volume, &Info), EFI_SUCCESS);
    EXPECT_EQ(Info.FvStart, volume);
    EXPECT_EQ(Info.FvSize, 0x10000u);
    EXPECT_EQ(simvm::pei::GuidText(Info.FvFormat), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
    EXPECT_EQ(simvm::pei::GuidText(Info.FvName), "11112222-3333-4444-5555-666677778888");
    EXPECT_NE(Info.FvAttributes & EFI_FVB2_ERASE_POLARITY, 0u);
    EFI_PEI_FV_HANDLE Handle = nullptr;
    EXPECT_EQ(Table().FfsFindNextVolume(Services(), 0, &Handle), EFI_SUCCESS);
    EXPECT_EQ(Handle, volume);
    EXPECT_EQ(Table().FfsFindNextVolume(Services(), 1, &Handle), EFI_NOT_FOUND);
    // Handle still held the volume from the call before, so null shows that a failed call clears
    // it.
    EXPECT_EQ(Handle, nullptr);
    EXPECT_EQ(Table().FfsFindNextVolume(Services(), 0, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Table().FfsGetVolumeInfo(reinterpret_cast<VOID*>(0x2000000), &Info), EFI_INVALID_PARAMETER);
}

class SectionSearchTest : public FirmwareVolumeTest {
protected:
    void SetUp() override {
        // The base set-up starts a fresh PPI list, so the decompression PPI must be installed
        // after it. A test that calls SetUp again gets this version, which also sets the
        // decompression count back to 0.
        FirmwareVolumeTest::SetUp();
        StoredDecompressionInstall();
    }
};

TEST_F(SectionSearchTest, InstancesCountThroughEncapsulationsDepthFirst) {
    // Numbering follows the nesting: "one" is 0, "two" in the compression section is 1, "three"
    // one level further in is 2, and only then comes "four" at the outer level as 3.
    VOID* volume =
        Volume(std::string("file ") + kFileA + " raw\n" + "  raw-text one\n" + "  begin compression\n" +
               "    raw-text two\n" + "    begin guid-defined 0BAD0000-0000-4000-8000-000000000000\n" +
               "      raw-text three\n" + "    end\n" + "  end\n" + "  raw-text four\n");
    EFI_PEI_FILE_HANDLE File = FileNamed(volume, kFileA);
    EXPECT_EQ(RawSection(File, 0), "one");
    EXPECT_EQ(RawSection(File, 1), "two");
    EXPECT_EQ(RawSection(File, 2), "three");
    EXPECT_EQ(RawSection(File, 3), "four");
    EXPECT_EQ(RawSection(File, 4), "");
    // Several of the lookups above pass through the compression section, yet it is decoded once.
    EXPECT_EQ(core_test::gDecompressCalls, 1u) << "the decoded section is kept in the cache";
}

TEST_F(SectionSearchTest, GuidDefinedSectionsWithoutTheirPpi) {
    // Attribute 1 says that the contents need processing, so without a matching PPI they cannot be
    // entered and "hidden" is not counted. Attribute 2 only announces an authentication status, so
    // the contents can be read in place and "signed" becomes instance 0.
    VOID* volume = Volume(std::string("file ") + kFileA + " raw\n" +
                          "  begin guid-defined 0BAD0000-0000-4000-8000-000000000000 attributes=1\n" +
                          "    raw-text hidden\n  end\n" +
                          "  begin guid-defined 0BAD0000-0000-4000-8000-000000000000 attributes=2\n" +
                          "    raw-text signed\n  end\n");
    // A starting value that the search would not give, so that the check sees a status that was
    // really written.
    UINT32 Status = 0xFF;
    EXPECT_EQ(RawSection(FileNamed(volume, kFileA), 0, &Status), "signed");
    EXPECT_EQ(Status, 0x06u) << "authentication status valid without a decoder: signed, not tested";
}

TEST_F(SectionSearchTest, MalformedSectionsAreSkippedOrEndTheSearch) {
    struct Case {
        const char* corruption;
        const char* expected; // the first raw section found after the corrupted one
    };
    const Case cases[] = {
        {"size-below-header", "after"}, // skipped
        {"size-past-file", ""},         // longer than the rest of its file: nothing after it is searched
    };
    for (const Case& c : cases) {
        SetUp();
        VOID* volume = Volume(std::string("file ") + kFileA + " raw\n  section 0x1A\n  corrupt section " +
                              c.corruption + "\n  raw-text after\n");
        EXPECT_EQ(RawSection(FileNamed(volume, kFileA), 0), c.expected) << c.corruption;
    }
    SetUp();
    // The section has no attribute that asks for processing, so its contents would normally be
    // found. With its data offset out of range "inside" cannot be reached, and the search goes on
    // behind the section.
    VOID* volume =
        Volume(std::string("file ") + kFileA + " raw\n" +
               "  begin guid-defined 0BAD0000-0000-4000-8000-000000000000\n    raw-text inside\n  end\n" +
               "  corrupt section data-offset-past-end\n  raw-text after\n");
    EXPECT_EQ(RawSection(FileNamed(volume, kFileA), 0), "after") << "a data offset past its section";
}

TEST_F(SectionSearchTest, EncapsulationsNestEightDeepAtMost) {
    // At depth 8 the raw section is found; at 9 the innermost level is not entered, and the answer
    // is the same as for a file without a raw section.
    for (const auto& [depth, expected] : {std::pair<int, const char*>{8, "deep"}, {9, ""}}) {
        SetUp();
        std::string file = std::string("file ") + kFileA + " raw\n";
        // These sections need no PPI, so the depth is the one thing that can keep "deep" from
        // being found.
        for (int i = 0; i < depth; ++i) {
            file += "begin guid-defined 0BAD0000-0000-4000-8000-000000000000\n";
        }
        file += "raw-text deep\n";
        for (int i = 0; i < depth; ++i) {
            file += "end\n";
        }
        VOID* volume = Volume(file);
        EXPECT_EQ(RawSection(FileNamed(volume, kFileA), 0), expected) << depth << " levels";
    }
}

TEST_F(SectionSearchTest, TheLargeFormOfASectionIsAnFfs3Section) {
    // In an FFS2 volume the large form is refused (reported and skipped); in FFS3 its length must be above
    // 16 MiB, which this small one is not (an assertion).
    const std::string file =
        std::string("file ") + kFileA + " raw\n  raw 6C61726765 large\n  raw-text small\n";
    // Skipping the large section still takes its extended length, since the 24-bit size field
    // holds just the marker 0xFFFFFF.
    EXPECT_EQ(RawSection(FileNamed(Volume(file), kFileA), 0), "small");
    EXPECT_NE(Console().find("Found a FFS3 formatted section in a non-FFS3 formatted FV.\n"),
              std::string::npos);
    SetUp();
    EXPECT_EQ(RawSection(FileNamed(Volume(file, "ffs3"), kFileA), 0), "large");
    // The harness lets the core go on after an assertion, so the data is still returned and the
    // count is what shows the complaint.
    EXPECT_EQ(assertions_, 1u);
}

} // namespace
