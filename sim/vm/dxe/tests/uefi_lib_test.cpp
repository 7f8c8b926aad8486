// UEFI library services on the stand-in core: language matching, variables read into new memory, console
// printing, configuration tables, GUID HOBs and status codes.
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include <gtest/gtest.h>

#include <string>

extern "C" const CHAR8* const gEfiCallerBaseName = "UefiLibTest";
extern "C" const EFI_GUID gEfiCallerIdGuid = {0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

namespace {

class UefiLibTest : public ::testing::Test {
protected:
    static simvm::dxe::DxeCore& Core() {
        static simvm::dxe::DxeCore core;
        return core;
    }
    void SetUp() override {
        simvm::machine().reset();
        gST = Core().SystemTable();
        gBS = gST->BootServices;
        gRT = gST->RuntimeServices;
    }
};

struct LanguageCase {
    const char* supported;
    bool iso639;
    const char* requested;
    const char* expected; // nullptr: no match
};

TEST_F(UefiLibTest, BestLanguageMatchCases) {
    const LanguageCase cases[] = {
        {"en-US;fr-FR", false, "fr", "fr-FR"},
        {"en-US;fr-FR", false, "en-GB", "en-US"},
        {"en-US;fr-FR", false, "de", nullptr},
        {"engfra", true, "fra", "fra"},
    };
    for (const auto& c : cases) {
        CHAR8* result = BestLanguageMatch(c.supported, c.iso639 ? TRUE : FALSE, c.requested, nullptr);
        if (c.expected == nullptr) {
            EXPECT_EQ(result, nullptr) << c.requested;
        } else {
            ASSERT_NE(result, nullptr) << c.requested;
            EXPECT_STREQ(result, c.expected);
            PoolFree(result);
        }
    }
}

TEST_F(UefiLibTest, ReadVariableAllocMissingAndPresent) {
    VOID* value = reinterpret_cast<VOID*>(1);
    UINTN size = 7;
    EXPECT_EQ(ReadGlobalVariableAlloc(u"Missing", &value, &size), EFI_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);

    UINT32 data = 0x11223344;
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16*>(u"Timeout"), const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                               EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(data), &data),
              EFI_SUCCESS);
    ASSERT_EQ(ReadGlobalVariableAlloc(u"Timeout", &value, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(*static_cast<UINT32*>(value), data);
    EXPECT_EQ(Core().MemoryTypeOf(value), EfiBootServicesData);
    PoolFree(value);
}

TEST_F(UefiLibTest, ConsolePrintCutsAt320Characters) {
    const std::u16string text(400, u'a');
    EXPECT_EQ(ConsolePrint(u"%s", text.c_str()), 320u);
}

TEST_F(UefiLibTest, GuidHobFoundAfterOthers) {
    const EFI_GUID wanted = {0xDEC9B486, 0x1F16, 0x47C7, {0x8F, 0x68, 0xDF, 0x1A, 0x41, 0x88, 0x8B, 0xA5}};
    const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    Core().Hobs().Clear();
    Core().Hobs().AddGuidHob(other, std::vector<std::uint8_t>(8, 1));
    Core().Hobs().AddGuidHob(wanted, std::vector<std::uint8_t>(32, 2));
    VOID* table = nullptr;
    ASSERT_EQ(SystemConfigTableFind(&gEfiHobListGuid, &table), EFI_SUCCESS);
    auto* hob = static_cast<EFI_HOB_GUID_TYPE*>(NextGuidHobFind(&wanted, table));
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(reinterpret_cast<UINT8*>(hob + 1)[0], 2);
    const EFI_GUID absent = {9, 9, 9, {9}};
    EXPECT_EQ(NextGuidHobFind(&absent, table), nullptr);
}

TEST_F(UefiLibTest, StatusCodes) {
    const std::size_t before = Core().StatusCodes().size();
    EXPECT_EQ(StatusCodeReport(4, 1, nullptr, nullptr), EFI_UNSUPPORTED);
    EXPECT_EQ(Core().StatusCodes().size(), before);

    EXPECT_EQ(StatusCodeReportProgress(0x1234), EFI_SUCCESS);
    ASSERT_EQ(Core().StatusCodes().size(), before + 1);
    EXPECT_TRUE(simvm::dxe::operator==(*Core().StatusCodes().back().caller_id, gEfiCallerIdGuid));

    std::vector<std::uint8_t> data(600, 0x5A);
    EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 7, nullptr, data.data(), data.size()), EFI_SUCCESS);
    EXPECT_EQ(Core().StatusCodes().back().data, data);

    const EFI_TPL old = gBS->RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_EQ(StatusCodeReportEx(EFI_ERROR_CODE, 7, nullptr, data.data(), data.size()), EFI_OUT_OF_RESOURCES);
    gBS->RestoreTPL(old);
}

} // namespace
