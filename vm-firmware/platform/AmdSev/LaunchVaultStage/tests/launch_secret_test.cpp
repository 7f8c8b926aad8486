// LaunchVaultStage leaves exactly one memory allocation HOB more: reserved memory over 0x810000-0x810FFF.
#include "pei_module_fixture.h"

namespace {

// Runs the module against the fixture's memory and HOB list and compares the memory allocation
// HOBs before and after. The helper filters the list in order, so the new HOB is taken as the last
// one found.
class LaunchSecretTest : public pei_module_test::PeiModuleFixture {
protected:
    std::vector<EFI_HOB_MEMORY_ALLOCATION*> Allocations() {
        std::vector<EFI_HOB_MEMORY_ALLOCATION*> found;
        for (EFI_HOB_GENERIC_HEADER* hob : Hobs()) {
            if (hob->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
                found.push_back(reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION*>(hob));
            }
        }
        return found;
    }
};

TEST_F(LaunchSecretTest, OneReservedPageAtTheLaunchSecret) {
    const auto before = Allocations();
    // A known pattern makes a write to the page visible afterwards, where one byte from its middle
    // is sampled.
    std::memset(Pointer(0x810000), 0x5A, 0x1000);
    EXPECT_EQ(RunModule(MODULE_LaunchVaultStage, "LaunchVaultStage", "LaunchVaultStageEntry"), EFI_SUCCESS);
    const auto after = Allocations();
    ASSERT_EQ(after.size(), before.size() + 1);
    const EFI_HOB_MEMORY_ALLOCATION* hob = after.back();
    // 48 is the 8-byte header plus 16 for the name, 8 each for base and length, and 4 each for
    // type and reserved bytes.
    EXPECT_EQ(hob->Header.HobLength, 48);
    EXPECT_EQ(hob->AllocDescriptor.MemoryBaseAddress, 0x810000u);
    EXPECT_EQ(hob->AllocDescriptor.MemoryLength, 0x1000u);
    EXPECT_EQ(hob->AllocDescriptor.MemoryType, 0u);
    const EFI_GUID zero{};
    EXPECT_EQ(std::memcmp(&hob->AllocDescriptor.Name, &zero, sizeof(zero)), 0);
    for (UINT8 byte : hob->AllocDescriptor.Reserved) {
        EXPECT_EQ(byte, 0);
    }
    // The page itself is left as it was.
    EXPECT_EQ(static_cast<const UINT8*>(Pointer(0x810000))[0x800], 0x5A);
    EXPECT_EQ(assertions_, 0u);
}

} // namespace
