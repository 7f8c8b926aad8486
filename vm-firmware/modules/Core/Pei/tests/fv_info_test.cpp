// Volumes announced after the boot volume: FV image files inside a volume (the FV info PPIs and FV HOBs the
// core publishes for them), announcements in a format without an FV PPI yet, and the checks an image file
// must pass before its volume is announced.
#include "core_fixture.h"

#include "guid_text.h"

namespace {

using core_test::CoreFixture;

const char* const kImageFile = "A0000000-0000-4000-8000-0000000000F1";
const char* const kInnerName = "11112222-3333-4444-5555-666677778888";
const char* const kOuterName = "99990000-3333-4444-5555-666677778888";
constexpr UINT64 kInnerBase = 0x01100000;

// Walks from the first HOB, stepping by each HOB's own length, and returns the first one of the
// wanted type or null. The end marker stops the loop before its type is compared, so asking for
// the end type also gives null.
template <typename T> const T* HobOfType(CoreInstance& instance, UINT16 Type) {
    for (auto* Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(instance.HobList);
         Hob->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
         Hob = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(reinterpret_cast<UINT8*>(Hob) + Hob->HobLength)) {
        if (Hob->HobType == Type) {
            return reinterpret_cast<const T*>(Hob);
        }
    }
    return nullptr;
}

class FvInfoTest : public CoreFixture {
protected:
    // A boot volume with an FV image file whose volume has one raw file.
    VOID* VolumeWithImage(const std::string& inner_options = "", const std::string& section_options = "",
                          const std::string& corruption = "") {
        // The options land on different lines of the manifest: section_options on the fv section
        // that holds the inner volume, inner_options on the inner volume's own line. A corruption
        // must end with its own newline, because the inner volume's line is joined straight to it.
        return BootVolume(std::string("volume boot size=256K name=") + kOuterName + "\nfile " + kImageFile +
                          " fv-image\n  fv inner " + section_options + "\n" + corruption +
                          "volume inner ffs3 size=16K name=" + kInnerName + " " + inner_options +
                          "\nfile B0000000-0000-4000-8000-000000000001 raw\n  raw-text inside\n");
    }
    // A failed lookup is recorded as a test failure but does not stop the test, so the caller then
    // goes on with a null handle.
    EFI_PEI_FILE_HANDLE ImageFile(VOID* volume) {
        const EFI_GUID Guid = *simvm::pei::ParseGuid(kImageFile);
        EFI_PEI_FILE_HANDLE File = nullptr;
        EXPECT_EQ(Table().FfsFindFileByName(&Guid, volume, &File), EFI_SUCCESS);
        return File;
    }
    // The 0 is the parent's index in the core's volume table: the boot volume sits in Fv[0], and a
    // volume found in one of its files is appended behind it.
    EFI_STATUS Process(VOID* volume) { return ProcessFvFile(&instance_, 0, ImageFile(volume)); }
};

TEST_F(FvInfoTest, AnImageFileBecomesAVolumeWithItsHobs) {
    VOID* volume = VolumeWithImage();
    ASSERT_EQ(Process(volume), EFI_SUCCESS);
    // One call to ProcessFvFile is enough to get from 1 volume to 2. It publishes the PPIs, and
    // the core's own notification on them adds the record; nothing in the test registers the
    // volume itself.
    ASSERT_EQ(instance_.FvCount, 2u) << "the FV info PPI reached the core's own notification";
    const FvRecord& Inner = instance_.Fv[1];
    // The manifest declares the inner volume as ffs3, so the record must point at the core's FFS3
    // implementation although the volume around it is a plain one.
    EXPECT_EQ(Inner.VolumePpi, &gFfs3FvPpiInstance.Ppi);
    EXPECT_NE(Console().find("The 1th FV start address is 0x"), std::string::npos);
    EXPECT_NE(Console().find("The FV "), std::string::npos) << "the second FV info PPI finds it known";

    const auto* Fv = HobOfType<EFI_HOB_FIRMWARE_VOLUME>(instance_, EFI_HOB_TYPE_FV);
    const auto* Fv2 = HobOfType<EFI_HOB_FIRMWARE_VOLUME2>(instance_, EFI_HOB_TYPE_FV2);
    const auto* Fv3 = HobOfType<EFI_HOB_FIRMWARE_VOLUME3>(instance_, EFI_HOB_TYPE_FV3);
    ASSERT_TRUE(Fv && Fv2 && Fv3);
    EXPECT_EQ(Fv->BaseAddress, reinterpret_cast<UINT64>(Inner.VolumeHeader));
    // The manifest's size=16K, that is 16 * 1024 = 0x4000 bytes. The FV3 HOB below must give the
    // same length.
    EXPECT_EQ(Fv->Length, 0x4000u);
    EXPECT_EQ(Fv2->BaseAddress, Fv->BaseAddress);
    EXPECT_EQ(simvm::pei::GuidText(Fv2->FvName), kOuterName) << "the parent volume's name";
    EXPECT_EQ(simvm::pei::GuidText(Fv2->FileName), kImageFile);
    EXPECT_EQ(Fv3->Length, 0x4000u);
    EXPECT_EQ(Fv3->ExtractedFv, TRUE);
    EXPECT_EQ(Fv3->AuthenticationStatus, 0u);
    EXPECT_EQ(simvm::pei::GuidText(Fv3->FileName), kImageFile);
}

TEST_F(FvInfoTest, AnImageFileThatAnFv2HobNamesIsNotProcessedAgain) {
    VOID* volume = VolumeWithImage();
    ASSERT_EQ(Process(volume), EFI_SUCCESS);
    // Adding a HOB moves the end of the list, so an unchanged end address after the second call
    // proves that no HOB was published twice. The second call still reports success: an image file
    // already handled is no error.
    const UINT64 End = instance_.HobList->EfiEndOfHobList;
    ASSERT_EQ(Process(volume), EFI_SUCCESS);
    EXPECT_EQ(instance_.HobList->EfiEndOfHobList, End);
    EXPECT_NE(Console().find("has been dispatched!"), std::string::npos);
}

TEST_F(FvInfoTest, AnAnnouncementOfAKnownVolumeOnlyUpdatesItsStatus) {
    VOID* volume = VolumeWithImage();
    // Address and size are those of the boot volume itself (256K = 0x40000), which the core
    // already has as Fv[0]. The last field is the authentication status; 0x02 differs from what an
    // ordinary announcement would carry, so the update shows in the record.
    EFI_PEI_FIRMWARE_VOLUME_INFO2_PPI Info{
        gEfiFirmwareFileSystem2Guid, volume, 0x40000, nullptr, nullptr, 0x02};
    EFI_PEI_PPI_DESCRIPTOR Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                         const_cast<EFI_GUID*>(&gEfiPeiFirmwareVolumeInfo2PpiGuid), &Info};
    ASSERT_EQ(Table().InstallPpi(Services(), &Descriptor), EFI_SUCCESS);
    // The count stays at 1: a known volume is recognised and gets no second record, or its files
    // would be offered for dispatch twice.
    EXPECT_EQ(instance_.FvCount, 1u);
    EXPECT_EQ(instance_.Fv[0].AuthenticationStatus, 0x02u);
    EXPECT_NE(Console().find("Update AuthenticationStatus of the 0th FV to 0x2!\n"), std::string::npos);
    EXPECT_NE(Console().find("has already been processed!\n"), std::string::npos);
}

TEST_F(FvInfoTest, AnAnnouncementWaitsForTheFvPpiOfItsFormat) {
    BootVolume("volume boot size=64K\n");
    std::vector<UINT8> other = core_test::VolumeBytes(
        "volume other size=8K\nfile B0000000-0000-4000-8000-000000000009 raw\n  raw 00\n", 0x01200000);
    // The volume is built for 0x01200000 and has to be copied to that same address, which lies
    // outside the boot volume.
    std::memcpy(Pointer(0x01200000), other.data(), other.size());
    // A format GUID for which no FV PPI is installed at this point, so the core cannot read the
    // volume yet.
    static const EFI_GUID kFormat = {0xF0F0F0F0, 0x1111, 0x2222, {3, 3, 3, 3, 3, 3, 3, 3}};
    EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info{kFormat, Pointer(0x01200000), static_cast<UINT32>(other.size()),
                                          nullptr, nullptr};
    EFI_PEI_PPI_DESCRIPTOR InfoDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                 EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             const_cast<EFI_GUID*>(&gEfiPeiFirmwareVolumeInfoPpiGuid), &Info};
    // Installing the info PPI succeeds even though its volume cannot be used. The announcement is
    // parked in PendingFvTable, and FvCount stays at 1 until the format is known.
    ASSERT_EQ(Table().InstallPpi(Services(), &InfoDescriptor), EFI_SUCCESS);
    EXPECT_EQ(instance_.FvCount, 1u);
    EXPECT_EQ(instance_.PendingFvTable.Count, 1u);
    EXPECT_NE(Console().find("because no corresponding EFI_FIRMWARE_VOLUME_PPI is found!\n"),
              std::string::npos);
    // An FV PPI of that format arrives: the core's FFS2 implementation under the new GUID.
    EFI_PEI_PPI_DESCRIPTOR FormatDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                   EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                               const_cast<EFI_GUID*>(&kFormat), &gFfs2FvPpiInstance.Ppi};
    // Installing the format's PPI is the whole trigger: the notification on it takes the parked
    // entry out (1 to 0) and adds the volume (1 to 2), with no second announcement. The GUID has
    // to be kFormat, the one the parked entry waits for.
    ASSERT_EQ(Table().InstallPpi(Services(), &FormatDescriptor), EFI_SUCCESS);
    EXPECT_EQ(instance_.PendingFvTable.Count, 0u);
    ASSERT_EQ(instance_.FvCount, 2u);
    EXPECT_EQ(instance_.Fv[1].FvHandle, Pointer(0x01200000));
}

TEST_F(FvInfoTest, AnImageThatDoesNotFitItsSectionIsRefused) {
    struct Case {
        const char* name;
        std::string inner_options;
        std::string corruption;
    };
    const Case cases[] = {
        {"volume longer than its section", "", "corrupt volume length-past-section"},
        {"used size past the volume", "used-size", "corrupt volume used-size-past-end"},
        {"extended entry of size 0", "used-size", "corrupt volume ext-entry-size-zero"},
    };
    for (const Case& c : cases) {
        // Starts the core afresh for each case, so that the volume count and the HOB list checked
        // below cannot hold anything from the case before.
        SetUp();
        // The corruption belongs to the inner volume: it is the last volume of the manifest.
        VOID* volume =
            BootVolume(std::string("volume boot size=256K\nfile ") + kImageFile + " fv-image\n  fv inner\n" +
                       "volume inner ffs3 size=16K name=" + kInnerName + " " + c.inner_options + "\n" +
                       c.corruption + "\nfile B0000000-0000-4000-8000-000000000001 raw\n  raw 00\n");
        // The error alone would not be enough: the two checks after it make sure that a refused
        // volume leaves neither a record nor an FV HOB behind for later phases to use.
        EXPECT_EQ(Process(volume), EFI_VOLUME_CORRUPTED) << c.name;
        EXPECT_EQ(instance_.FvCount, 1u) << c.name;
        EXPECT_EQ(HobOfType<EFI_HOB_FIRMWARE_VOLUME>(instance_, EFI_HOB_TYPE_FV), nullptr) << c.name;
    }
}

TEST_F(FvInfoTest, AnUnalignedImageIsCopiedUpToItsUsedSizeAndTheRestErased) {
    VOID* volume = VolumeWithImage("used-size align=4K", "unaligned");
    VOID* Section = nullptr;
    ASSERT_EQ(Table().FfsFindSectionData(Services(), EFI_SECTION_FIRMWARE_VOLUME_IMAGE, ImageFile(volume),
                                         &Section),
              EFI_SUCCESS);
    const auto* Original = static_cast<const UINT8*>(Section);
    // Guards the test itself. If the section data happened to lie on a 4K boundary, the volume
    // could be used where it is and the copy would go untested.
    ASSERT_NE(reinterpret_cast<UINT64>(Original) % 0x1000, 0u);
    ASSERT_EQ(Process(volume), EFI_SUCCESS);
    ASSERT_EQ(instance_.FvCount, 2u);
    const auto* Copy = reinterpret_cast<const UINT8*>(instance_.Fv[1].VolumeHeader);
    EXPECT_EQ(reinterpret_cast<UINT64>(Copy) % 0x1000, 0u);
    EXPECT_NE(Console().find("FvAlignment required is 0x1000\n"), std::string::npos);
    EXPECT_NE(Console().find("used size, and erase byte is 0xFF\n"), std::string::npos);
    EFI_FIRMWARE_VOLUME_EXT_ENTRY_USED_SIZE_TYPE Used;
    // The used-size entry is the first one of the extended header. The volume header takes 72
    // bytes (56 fixed, one block map entry of 8 and a terminator of 8), and the extended header 20
    // (a 16-byte name GUID and a 4-byte size), so the entry starts at offset 92.
    std::memcpy(&Used, Copy + 72 + 20, sizeof(Used));
    EXPECT_EQ(std::memcmp(Copy, Original, Used.UsedSize), 0);
    // From the used size up to the full 16K the copy must hold the erase byte, as empty flash
    // would. Bytes left over from earlier use of the pages could otherwise be taken for files.
    for (UINT32 At = Used.UsedSize; At < 0x4000; ++At) {
        ASSERT_EQ(Copy[At], 0xFF) << "offset " << At;
    }
}

} // namespace
