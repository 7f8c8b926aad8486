// MemoryVolume's configuration form through its configuration access: the callback's argument checks and
// the values it hands back on every retrieve, a disk made in reserved memory after ready-to-boot that is in
// the NFIT at once, a failed creation that keeps the form open, and the form set the device manager lists.
#include "memory_volume_fixture.h"

#include "hii/hii_database.h"

#include "IndustryStandard/AcpiNfit.h"
#include "Protocol/HiiConfigAccess.h"

#include <algorithm>

namespace {

using namespace memory_volume_test;

constexpr EFI_GUID kFormSetGuid = {
    0x2A46715F, 0x3581, 0x4A55, {0x8E, 0x73, 0x2B, 0x76, 0x9A, 0xAA, 0x30, 0xC5}};
constexpr EFI_GUID kPlatformSetupClass = {
    0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};

class RamDiskFormTest : public MemoryVolumeFixture {
protected:
    // The configuration access on the handle whose path is the form set's vendor node.
    EFI_HII_CONFIG_ACCESS_PROTOCOL* Access() {
        for (EFI_HANDLE handle : core_->HandlesWith(gEfiHiiConfigAccessProtocolGuid)) {
            void* path = nullptr;
            if (core_->HandleProtocol(handle, gEfiDevicePathProtocolGuid, &path) != EFI_SUCCESS) {
                continue;
            }
            const auto* bytes = static_cast<const std::uint8_t*>(path);
            if (bytes[0] == HARDWARE_DEVICE_PATH && bytes[1] == HW_VENDOR_DP && bytes[2] == 20 &&
                std::memcmp(bytes + 4, &kFormSetGuid, 16) == 0 && bytes[20] == END_DEVICE_PATH_TYPE) {
                void* access = nullptr;
                core_->HandleProtocol(handle, gEfiHiiConfigAccessProtocolGuid, &access);
                return static_cast<EFI_HII_CONFIG_ACCESS_PROTOCOL*>(access);
            }
        }
        return nullptr;
    }
    EFI_STATUS Callback(EFI_BROWSER_ACTION action, EFI_QUESTION_ID question, EFI_IFR_TYPE_VALUE* value,
                        EFI_BROWSER_ACTION_REQUEST* request) {
        EFI_HII_CONFIG_ACCESS_PROTOCOL* access = Access();
        EXPECT_NE(access, nullptr);
        return access == nullptr
                   ? EFI_NOT_FOUND
                   : access->Callback(access, action, question, EFI_IFR_TYPE_NUM_SIZE_64, value, request);
    }
    EFI_STATUS Changed(EFI_QUESTION_ID question, std::uint64_t number, EFI_BROWSER_ACTION_REQUEST* request) {
        EFI_IFR_TYPE_VALUE value{};
        value.u64 = number;
        return Callback(EFI_BROWSER_ACTION_CHANGED, question, &value, request);
    }
    std::size_t Disks() { return core_->HandlesWith(gEfiBlockIoProtocolGuid).size(); }
    // The exported package list registered under the form set's GUID; empty when there is none.
    std::vector<std::uint8_t> PackageList() {
        auto& database = hii_->Database();
        UINTN size = 0;
        database.ListPackageLists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, nullptr);
        std::vector<EFI_HII_HANDLE> handles(size / sizeof(EFI_HII_HANDLE));
        database.ListPackageLists(EFI_HII_PACKAGE_TYPE_ALL, nullptr, &size, handles.data());
        for (EFI_HII_HANDLE handle : handles) {
            UINTN list_size = 0;
            database.ExportPackageLists(handle, &list_size, nullptr);
            std::vector<std::uint8_t> list(list_size);
            if (database.ExportPackageLists(handle, &list_size,
                                            reinterpret_cast<EFI_HII_PACKAGE_LIST_HEADER*>(list.data())) ==
                    EFI_SUCCESS &&
                list.size() >= 20 && std::memcmp(list.data(), &kFormSetGuid, 16) == 0) {
                return list;
            }
        }
        return {};
    }
};

TEST_F(RamDiskFormTest, CallbackChecksAndTheValuesEveryRetrieveHandsBack) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ASSERT_NE(Access(), nullptr);
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = 0;
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002, nullptr, &request), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x2002, &value, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(Access()->Callback(nullptr, EFI_BROWSER_ACTION_CHANGED, 0x2002, 0, &value, &request),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_FORM_OPEN, 0x2001, &value, &request), EFI_UNSUPPORTED);
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x1002, &value, &request), EFI_UNSUPPORTED);
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_FORM_CLOSE, 0x1001, &value, &request), EFI_UNSUPPORTED);

    // A size and a memory type chosen once return to 4096 bytes and boot-services data on the next read.
    EXPECT_EQ(Changed(0x2001, 0x3000, &request), EFI_SUCCESS);
    EXPECT_EQ(Changed(0x2004, 1, &request), EFI_SUCCESS);
    value.u64 = 0;
    ASSERT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2001, &value, &request), EFI_SUCCESS);
    EXPECT_EQ(value.u64, 4096u);
    value.u8 = 7;
    ASSERT_EQ(Callback(EFI_BROWSER_ACTION_RETRIEVE, 0x2004, &value, &request), EFI_SUCCESS);
    EXPECT_EQ(value.u8, 0u);
    request = 0;
    EXPECT_EQ(Changed(0x2003, 0, &request), EFI_SUCCESS);
    EXPECT_EQ(request, 5u); // discard and exit
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(RamDiskFormTest, AReservedDiskMadeAfterReadyToBootIsInTheNfitAtOnceAndLeavesWithItsRemoval) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ReadyToBoot();
    EFI_BROWSER_ACTION_REQUEST request = 0;
    ASSERT_EQ(Changed(0x2004, 1, &request), EFI_SUCCESS);
    ASSERT_EQ(Changed(0x2001, 0x2000, &request), EFI_SUCCESS);
    ASSERT_EQ(Changed(0x2002, 0, &request), EFI_SUCCESS);
    EXPECT_EQ(request, 5u);
    ASSERT_EQ(Disks(), 1u);
    const auto* nfit = acpi_->Find("NFIT");
    ASSERT_NE(nfit, nullptr);
    ASSERT_EQ(nfit->bytes.size(), 96u);
    EFI_ACPI_NFIT_SPA_RANGE spa{};
    std::memcpy(&spa, nfit->bytes.data() + 40, sizeof(spa));
    EXPECT_EQ(spa.SystemPhysicalAddressRangeLength, 0x2000u);

    // Ticking the disk (question 0x1100 after the list was built) and removing it takes the NFIT away.
    EFI_IFR_TYPE_VALUE value{};
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_FORM_OPEN, 0x1001, &value, &request), EFI_SUCCESS);
    value.b = TRUE;
    EXPECT_EQ(Callback(EFI_BROWSER_ACTION_CHANGED, 0x1100, &value, &request), EFI_SUCCESS);
    request = 0;
    EXPECT_EQ(Changed(0x1002, 0, &request), EFI_SUCCESS);
    EXPECT_EQ(request, 6u); // apply
    EXPECT_EQ(Disks(), 0u);
    EXPECT_EQ(acpi_->Find("NFIT"), nullptr);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(RamDiskFormTest, UnloadTakesAPublishedFormDiskOutOfTheNfitBeforeFreeingItsMemory) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ReadyToBoot();
    EFI_BROWSER_ACTION_REQUEST request = 0;
    ASSERT_EQ(Changed(0x2004, 1, &request), EFI_SUCCESS);
    ASSERT_EQ(Changed(0x2001, 0x2000, &request), EFI_SUCCESS);
    ASSERT_EQ(Changed(0x2002, 0, &request), EFI_SUCCESS);
    ASSERT_EQ(Disks(), 1u);
    ASSERT_NE(acpi_->Find("NFIT"), nullptr);

    // The disk's memory goes back at unload: the operating system must not find it described as a disk.
    ASSERT_EQ(core_->UnloadImage(image_), EFI_SUCCESS);
    EXPECT_EQ(acpi_->Find("NFIT"), nullptr);
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(RamDiskFormTest, ABootServicesDiskNeverEntersTheNfitAndAFailedCreationKeepsTheForm) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ReadyToBoot();
    EFI_BROWSER_ACTION_REQUEST request = 0;
    ASSERT_EQ(Changed(0x2002, 0, &request), EFI_SUCCESS); // 4096 bytes of boot-services data
    EXPECT_EQ(Disks(), 1u);
    EXPECT_EQ(acpi_->Find("NFIT"), nullptr);

    // More memory than the machine has: the pop-up is shown until Enter, and no request leaves the form.
    core_->Console().TypeKey(simvm::ScreenKey{0, u'x'});
    core_->Console().TypeKey(simvm::ScreenKey{0, u'\r'});
    ASSERT_EQ(Changed(0x2001, kRamSize * 2, &request), EFI_SUCCESS);
    request = 0;
    EXPECT_EQ(Changed(0x2002, 0, &request), EFI_SUCCESS);
    EXPECT_EQ(request, 0u);
    EXPECT_EQ(Disks(), 1u);
    std::string screen;
    for (unsigned row = 0; row < core_->Screen().Rows(); ++row) {
        screen += core_->Screen().RowUtf8(row) + "\n";
    }
    EXPECT_NE(screen.find("Not enough memory to create the RAM disk!"), std::string::npos) << screen;
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(RamDiskFormTest, TheFormSetIsOfThePlatformSetupClassAndLeavesAtUnload) {
    ASSERT_EQ(Start(), EFI_SUCCESS);
    std::vector<std::uint8_t> list = PackageList();
    ASSERT_FALSE(list.empty());
    // The form-set opcode's GUID, after the package list's header (which names the same GUID).
    const auto at =
        std::search(list.begin() + 20, list.end(), reinterpret_cast<const std::uint8_t*>(&kFormSetGuid),
                    reinterpret_cast<const std::uint8_t*>(&kFormSetGuid) + 16);
    ASSERT_NE(at, list.end());
    ASSERT_GE(list.end() - at, 37);
    EXPECT_EQ(at[20], 1u); // one class
    EXPECT_EQ(std::memcmp(&*(at + 21), &kPlatformSetupClass, 16), 0);

    ASSERT_EQ(core_->UnloadImage(image_), EFI_SUCCESS);
    EXPECT_TRUE(PackageList().empty());
    EXPECT_EQ(Access(), nullptr);
}

} // namespace
