// HOBs that SEC hands over are appended to the HOB list.
#include "core_fixture.h"

namespace {

using core_test::CoreFixture;

class SecHobDataTest : public CoreFixture {
protected:
    EFI_HOB_HANDOFF_INFO_TABLE& HandOff() { return *instance_.HobList; }
    // A SEC HOB list of GUID HOBs with `sizes` data bytes each, then the end HOB.
    static std::vector<UINT64> List(std::initializer_list<UINT16> lengths) {
        std::vector<UINT64> words;
        for (UINT16 length : lengths) {
            words.push_back(EFI_HOB_TYPE_GUID_EXTENSION | (UINT64{length} << 16));
            words.resize(words.size() + (length >= 8 ? length / 8 - 1 : 0), 0x1111111111111111ull);
        }
        words.push_back(EFI_HOB_END_OF_LIST_VALUE);
        return words;
    }
};

TEST_F(SecHobDataTest, OnlyAnEndHobAddsNothing) {
    const std::vector<UINT64> list = List({});
    const UINT64 End = HandOff().EfiEndOfHobList;
    ASSERT_EQ(PeiInstallSecHobData(&instance_, reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list.data())),
              EFI_SUCCESS);
    EXPECT_EQ(HandOff().EfiEndOfHobList, End);
    EXPECT_EQ(HandOff().EfiFreeMemoryBottom, End + 8);
}

TEST_F(SecHobDataTest, HobsAreCopiedBeforeTheEndHob) {
    const std::vector<UINT64> list = List({32, 40});
    const UINT64 End = HandOff().EfiEndOfHobList;
    ASSERT_EQ(PeiInstallSecHobData(&instance_, reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list.data())),
              EFI_SUCCESS);
    EXPECT_EQ(HandOff().EfiEndOfHobList, End + 72);
    EXPECT_EQ(std::memcmp(reinterpret_cast<void*>(End), list.data(), 72), 0);
    EXPECT_EQ(*reinterpret_cast<UINT64*>(End + 72), 0x000000000008FFFFull);
}

TEST_F(SecHobDataTest, AListLongerThanTheFreeRangeIsRefused) {
    const std::vector<UINT64> list = List({32});
    HandOff().EfiFreeMemoryTop = HandOff().EfiFreeMemoryBottom + 24;
    EXPECT_EQ(PeiInstallSecHobData(&instance_, reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list.data())),
              EFI_OUT_OF_RESOURCES);
    EXPECT_NE(Console().find("PeiInstallSecHobData fail: SecHobListLength - 0x00000020\n"),
              std::string::npos);
}

TEST_F(SecHobDataTest, AHobShorterThanItsHeaderIsACorruptList) {
    // A HOB of length 0 would be measured for ever.
    const std::vector<UINT64> list = List({32, 0});
    EXPECT_EXIT(
        {
            StopAtAssertions();
            PeiInstallSecHobData(&instance_, reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list.data()));
        },
        testing::ExitedWithCode(kAssertionExit), "Hob->HobLength >= sizeof \\(EFI_HOB_GENERIC_HEADER\\)");
    // With the assertion released the list is refused and the HOB list stays as it was.
    const UINT64 End = HandOff().EfiEndOfHobList;
    EXPECT_EQ(PeiInstallSecHobData(&instance_, reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(list.data())),
              EFI_VOLUME_CORRUPTED);
    EXPECT_EQ(HandOff().EfiEndOfHobList, End);
}

} // namespace
