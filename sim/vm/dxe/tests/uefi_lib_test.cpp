// UEFI library services on the stand-in core: language matching, variables read into new memory, console
// printing, configuration tables and GUID HOBs in the test process (functions that keep no module state,
// on a fresh core for each test); status codes and build settings, which keep their protocol in module
// globals, in the test module.
#include "probe_fixture.h"

#include "Library/HobLib.h"
#include "Library/MemoryAllocationLib.h"
#include "Library/ReportStatusCodeLib.h"
#include "Library/UefiLib.h"
#include "Library/UefiServiceTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class UefiLibTest : public ::testing::Test {
protected:
    simvm::dxe::DxeCore& Core() { return *core_; }
    void SetUp() override {
        simvm::machine().reset();
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        gST = Core().SystemTable();
        gBS = gST->BootServices;
        gRT = gST->RuntimeServices;
    }
    void TearDown() override {
        gST = nullptr;
        gBS = nullptr;
        gRT = nullptr;
        core_.reset();
    }
    std::unique_ptr<simvm::dxe::DxeCore> core_;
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
        {"engfra", true, "fr", "fra"},               // only as many characters as requested
        {"en;en-US", false, "en-US", "en-US"},       // a candidate shorter than the tag is not tried
        {"en-US;;fr-FR", false, "fr-FR-x", "fr-FR"}, // empty entries skipped, the tag cut back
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
    // The requested languages are tried in order.
    CHAR8* result = BestLanguageMatch("en-US;fr-FR", FALSE, "de", "fr", "en", nullptr);
    ASSERT_NE(result, nullptr);
    EXPECT_STREQ(result, "fr-FR");
    PoolFree(result);
}

TEST_F(UefiLibTest, ReadVariableAllocMissingAndPresent) {
    VOID* value = reinterpret_cast<VOID*>(1);
    UINTN size = 7;
    EXPECT_EQ(ReadGlobalVariableAlloc(u"Missing", &value, &size), EFI_NOT_FOUND);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(size, 0u);

    UINT32 data = 0x11223344;
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16*>(u"Timeout"),
                               const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                               EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(data), &data),
              EFI_SUCCESS);
    ASSERT_EQ(ReadGlobalVariableAlloc(u"Timeout", &value, &size), EFI_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(*static_cast<UINT32*>(value), data);
    EXPECT_EQ(Core().MemoryTypeOf(value), EfiBootServicesData);
    PoolFree(value);
}

// Without memory for the value or for the text: the library's assertion, then out of resources (nothing
// read) and nothing printed.
TEST_F(UefiLibTest, AllocationFailuresAssertAndReportNothing) {
    unsigned stops = 0;
    simvm::machine().set_dead_loop_handler([&](const simvm::DeadLoopStop&) {
        ++stops;
        return true;
    });
    UINT32 data = 7;
    ASSERT_EQ(gRT->SetVariable(const_cast<CHAR16*>(u"Timeout"),
                               const_cast<EFI_GUID*>(&gEfiGlobalVariableGuid),
                               EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(data), &data),
              EFI_SUCCESS);
    Core().FailNextPoolAllocations(1);
    VOID* value = reinterpret_cast<VOID*>(1);
    EXPECT_EQ(ReadGlobalVariableAlloc(u"Timeout", &value, nullptr), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(simvm::machine().debug_console().output().find("*Value != ((void *) 0)"), std::string::npos);

    Core().FailNextPoolAllocations(1);
    EXPECT_EQ(ConsolePrint(u"%s", u"lost"), 0u);
    EXPECT_NE(simvm::machine().debug_console().output().find("Buffer != ((void *) 0)"), std::string::npos);
    EXPECT_EQ(Core().Screen().Row(0), std::u16string(80, u' '));
    EXPECT_EQ(stops, 2u);
    simvm::machine().set_dead_loop_handler(nullptr);
}

TEST_F(UefiLibTest, ConsolePrintCutsAt320Characters) {
    std::u16string text;
    for (int i = 0; i < 400; ++i) {
        text.push_back(static_cast<char16_t>(u'a' + i % 26));
    }
    EXPECT_EQ(ConsolePrint(u"%s", text.c_str()), 320u);
    // 320 characters fill the first four rows of the 80-column console; nothing follows them.
    std::u16string shown;
    for (unsigned row = 0; row < 5; ++row) {
        shown += Core().Screen().Row(row);
    }
    EXPECT_EQ(shown, text.substr(0, 320) + std::u16string(80, u' '));
    EXPECT_EQ(ConsolePrint(u""), 0u);
    // A console that refuses the text prints nothing.
    Core().Console().FailOutput(true);
    EXPECT_EQ(ConsolePrint(u"%s", u"lost"), 0u);
    EXPECT_EQ(Core().LivePoolAllocations(), 0u);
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
    // A GUID that names no configuration table: not found and no table.
    table = reinterpret_cast<VOID*>(1);
    EXPECT_EQ(SystemConfigTableFind(&absent, &table), EFI_NOT_FOUND);
    EXPECT_EQ(table, nullptr);
}

// A list from outside may give a HOB a length that is no multiple of 8 (found by fuzzing: the walk read the
// next header through a misaligned pointer); the walk still reads it and finds what follows.
TEST_F(UefiLibTest, GuidHobFoundBehindALengthThatIsNoMultipleOfEight) {
    const EFI_GUID wanted = {0xDEC9B486, 0x1F16, 0x47C7, {0x8F, 0x68, 0xDF, 0x1A, 0x41, 0x88, 0x8B, 0xA5}};
    const EFI_GUID other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    alignas(8) std::uint8_t list[27 + 24 + 8] = {};
    auto place = [&list](std::size_t at, UINT16 type, UINT16 length, const EFI_GUID* name) {
        std::memcpy(list + at, &type, 2);
        std::memcpy(list + at + 2, &length, 2);
        if (name != nullptr) {
            std::memcpy(list + at + 8, name, sizeof(EFI_GUID));
        }
    };
    place(0, EFI_HOB_TYPE_GUID_EXTENSION, 27, &other);
    place(27, EFI_HOB_TYPE_GUID_EXTENSION, 24, &wanted);
    place(51, EFI_HOB_TYPE_END_OF_HOB_LIST, 8, nullptr);
    EXPECT_EQ(NextGuidHobFind(&wanted, list), list + 27);
}

class ModuleServicesTest : public probe_test::ProbeFixture {};

TEST_F(ModuleServicesTest, StatusCodes) {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::size_t before = core_->StatusCodes().size();
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, 4, 0, 0), EFI_UNSUPPORTED); // class 4
    EXPECT_EQ(core_->StatusCodes().size(), before);

    EXPECT_EQ(Run(TestProbeCommand::StatusCodeProgress, 0x1234), EFI_SUCCESS);
    ASSERT_EQ(core_->StatusCodes().size(), before + 1);
    EXPECT_EQ(core_->StatusCodes().back().type, EFI_PROGRESS_CODE);
    // The module's own identifier, which its build defines.
    ASSERT_TRUE(core_->StatusCodes().back().caller_id.has_value());
    EXPECT_FALSE(simvm::dxe::operator==(*core_->StatusCodes().back().caller_id, EFI_GUID{}));

    std::vector<std::uint8_t> data(600, 0x5A);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_ERROR_CODE, data.size(), Ptr(data.data())),
              EFI_SUCCESS);
    EXPECT_EQ(core_->StatusCodes().back().data, data);
    EXPECT_EQ(core_->LivePoolAllocations(), 0u);
    // Without a data type the record carries the default status code data type.
    const EFI_GUID kDefaultDataType = {
        0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
    ASSERT_TRUE(core_->StatusCodes().back().data_type.has_value());
    EXPECT_TRUE(simvm::dxe::operator==(*core_->StatusCodes().back().data_type, kDefaultDataType));
    const std::vector<std::uint8_t> small(12, 0x33); // on the stack
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_DEBUG_CODE, small.size(), Ptr(small.data())),
              EFI_SUCCESS);
    EXPECT_EQ(core_->StatusCodes().back().data, small);
    EXPECT_EQ(core_->StatusCodes().back().type, EFI_DEBUG_CODE);
    // The header's 16-bit size cannot describe more data: refused rather than reported cut short.
    const std::size_t reported = core_->StatusCodes().size();
    const std::vector<std::uint8_t> huge(0x10000, 1);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_ERROR_CODE, huge.size(), Ptr(huge.data())),
              EFI_INVALID_PARAMETER);
    EXPECT_EQ(core_->StatusCodes().size(), reported);

    const EFI_TPL old = core_->BootServices()->RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_ERROR_CODE, data.size(), Ptr(data.data())),
              EFI_OUT_OF_RESOURCES);
    core_->BootServices()->RestoreTPL(old);
}

// The data header's 16-bit size describes at most 0xFFEB bytes beside its own 20: the largest such data is
// reported whole, one byte more is refused with invalid parameter and nothing is reported.
TEST_F(ModuleServicesTest, ExtendedDataAbove0xFFEBBytesIsRefused) {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::vector<std::uint8_t> largest(0xFFEB, 0x42);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_ERROR_CODE, largest.size(), Ptr(largest.data())),
              EFI_SUCCESS);
    EXPECT_EQ(core_->StatusCodes().back().data, largest);
    const std::size_t reported = core_->StatusCodes().size();
    const std::vector<std::uint8_t> more(0xFFEC, 0x42);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeEx, EFI_ERROR_CODE, more.size(), Ptr(more.data())),
              static_cast<UINTN>(0x8000000000000002ull));
    EXPECT_EQ(core_->StatusCodes().size(), reported);
    EXPECT_EQ(core_->LivePoolAllocations(), 0u);
}

// Without the status code protocol a report is unsupported; the protocol is looked for again on the next
// report and used once it is there.
TEST_F(ModuleServicesTest, StatusCodeProtocolIsRetriedUntilFound) {
    options_.with_status_code_protocol = false;
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeProgress, 1), EFI_UNSUPPORTED);
    static std::vector<EFI_STATUS_CODE_VALUE> reported;
    reported.clear();
    EFI_STATUS_CODE_PROTOCOL protocol{};
    protocol.ReportStatusCode = [](EFI_STATUS_CODE_TYPE, EFI_STATUS_CODE_VALUE value, UINT32, const EFI_GUID*,
                                   EFI_STATUS_CODE_DATA*) EFIAPI -> EFI_STATUS {
        reported.push_back(value);
        return EFI_SUCCESS;
    };
    EFI_HANDLE handle = nullptr;
    core_->InstallProtocol(&handle, gEfiStatusCodeRuntimeProtocolGuid, &protocol);
    EXPECT_EQ(Run(TestProbeCommand::StatusCodeProgress, 2), EFI_SUCCESS);
    EXPECT_EQ(reported, std::vector<EFI_STATUS_CODE_VALUE>{2});
}

// Get32, Get64, GetPtr and Set32 are the PCD protocol's functions 3, 4, 5 and 17.
TEST_F(ModuleServicesTest, BuildSettingsGoThroughThePcdProtocolSlots) {
    Boot();
    core_->Pcd().Set(42, 0xDEADBEEF);
    core_->Pcd().Set(43, 0x0123456789ABCDEFull);
    core_->Pcd().SetPtr(44, {'a', 'b', 0});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    auto last_call = [&] {
        return std::make_pair(core_->Pcd().Calls().back().slot, core_->Pcd().Calls().back().token);
    };
    EXPECT_EQ(Run(TestProbeCommand::PcdGet32, 42), 0xDEADBEEFu);
    EXPECT_EQ(last_call(), std::make_pair(3u, UINTN{42}));
    EXPECT_EQ(Run(TestProbeCommand::PcdGet64, 43), 0x0123456789ABCDEFull);
    EXPECT_EQ(last_call(), std::make_pair(4u, UINTN{43}));
    const auto* text = reinterpret_cast<const char*>(Run(TestProbeCommand::PcdGetPtr, 44));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(last_call(), std::make_pair(5u, UINTN{44}));
    EXPECT_EQ(Run(TestProbeCommand::PcdSet32, 45, 0x5A5A), EFI_SUCCESS);
    EXPECT_EQ(last_call(), std::make_pair(17u, UINTN{45}));
    EXPECT_EQ(core_->Pcd().Get(45), 0x5A5Au);
}

TEST_F(ModuleServicesTest, EventGroupSignalReachesEveryMember) {
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    static constexpr EFI_GUID kReadyToBoot = {
        0x7CE88FB3, 0x4BD7, 0x4679, {0x87, 0xA8, 0xA8, 0xD8, 0xDE, 0xE5, 0x0D, 0x2B}};
    int calls = 0;
    EFI_EVENT member = nullptr;
    ASSERT_EQ(core_->BootServices()->CreateEventEx(
                  EVT_NOTIFY_SIGNAL, TPL_CALLBACK, [](EFI_EVENT, void* c) EFIAPI { ++*static_cast<int*>(c); },
                  &calls, &kReadyToBoot, &member),
              EFI_SUCCESS);
    const std::size_t events = core_->OpenEventCount();
    Run(TestProbeCommand::EventGroupSignal, Ptr(&kReadyToBoot));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(core_->OpenEventCount(), events); // the signalling event was closed again
}

} // namespace
