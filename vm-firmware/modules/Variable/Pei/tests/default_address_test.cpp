// Without the variable flash information HOB the modules take the platform's default regions: the NV store
// at 0xFFC00000, the work space at 0xFFC41000 and the spare area at 0xFFC42000. Those lie in the address
// range that the sanitizers reserve for their shadow memory, so this test maps them only in builds without
// the sanitizers (the release preset) and is skipped elsewhere.
#include "variable_fixture.h"

#include "flash_device.h"

#include "../EarlyVariableReader.h"

namespace {

using namespace variable_test;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

TEST_F(VariableFixture, DefaultRegionsWithoutTheHob) {
    if (kSanitized) {
        GTEST_SKIP()
            << "the default flash addresses lie in the sanitizers' reserved range (release preset only)";
    }
    const fvbuild::Manifest manifest = fvbuild::ParseManifest(
        std::string("flash nv\n  nv-volume\n  store auth\n  variable Timeout ") + kVendor +
            " data=0900\n  working-block\n  write state=0xFC\n  record state=0xFC relative=-0x42000\n"
            "  copy 0 0x40000 0x42000\n  fill 0x48 0x3FFB8 0x00\n",
        "default.manifest", ".");
    simvm::FlashDevice flash(0xFFC00000, fvbuild::BuildFlash(manifest).bytes);
    ASSERT_TRUE(flash.ok()) << flash.error();
    ASSERT_EQ(RunModule(MODULE_EarlySafeWriteCheck, "EarlySafeWriteCheck", "EarlySafeWriteCheckEntry"),
              EFI_SUCCESS);
    ASSERT_EQ(RunModule(MODULE_EarlyVariableReader, "EarlyVariableReader", "EarlyVariableReaderEntry"),
              EFI_SUCCESS);
    ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi(gEfiPeiReadOnlyVariable2PpiGuid));
    ASSERT_NE(ppi_, nullptr);
    EXPECT_EQ(Value(u"Timeout"), Bytes({9, 0}));
    EXPECT_NE(
        Console().find("SafeWriteProbe last write data: TargetAddress - 0xFFC00000 SpareAddress - 0xFFC42000 "
                       "Length - 0x42000\n"),
        std::string::npos)
        << Console();
    EXPECT_TRUE(flash.Writes().empty()); // nothing written to flash
}

} // namespace
