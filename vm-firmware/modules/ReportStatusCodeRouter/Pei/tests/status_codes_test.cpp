// The status-code router and the memory log, as the deliverables: codes reported through the core's service
// reach every registered handler and the ring; the callback tables grow and reuse holes as they should.
#include "pei_module_fixture.h"

#include "Ppi/StatusCode.h"
#include "Ppi/StatusCodeHandler.h"

#include <array>
#include <utility>

namespace {

// Runs the built router module, and in one test the sink module too, inside the PEI fixture and
// checks them from outside: through the PPIs, the core's ReportStatusCode service and the HOBs
// they leave. Each generated handler appends its own number to this vector, so its contents show
// which handlers ran and in what order. The test parameter picks the build, and each test calls
// Router() before it uses rsc_.
std::vector<int> gCalls;

// The number makes each instance a separate function with its own address, which the router needs,
// as it refuses a callback it already holds.
template <int N>
EFI_STATUS EFIAPI Handler(IN CONST EFI_PEI_SERVICES**, IN EFI_STATUS_CODE_TYPE, IN EFI_STATUS_CODE_VALUE,
                          IN UINT32, IN CONST EFI_GUID*, IN CONST EFI_STATUS_CODE_DATA*) {
    gCalls.push_back(N);
    return EFI_SUCCESS;
}

// Expands the indices 0 to N-1 into an array in which entry i is Handler<i>, so an index into
// kHandlers is also the number that handler records.
template <std::size_t... I> constexpr auto HandlersOf(std::index_sequence<I...>) {
    return std::array<EFI_PEI_RSC_HANDLER_CALLBACK, sizeof...(I)>{&Handler<static_cast<int>(I)>...};
}
constexpr auto kHandlers = HandlersOf(std::make_index_sequence<80>());

struct Build {
    const char* path;
    const char* name;
};
// Indexed by the test parameter in step with kSinks: parameter 1 runs the NoTdx router together
// with the Sev sink.
const Build kRouters[] = {{MODULE_StatusRouteStage, "StatusRouteStage"},
                          {MODULE_StatusRouteStageNoTdx, "StatusRouteStage"}};
const Build kSinks[] = {{MODULE_StatusSinkStage, "StatusSinkStage"},
                        {MODULE_StatusSinkStageSev, "StatusSinkStage"}};

class StatusCodeTest : public pei_module_test::PeiModuleFixture, public ::testing::WithParamInterface<int> {
protected:
    void Router() {
        const Build& build = kRouters[GetParam()];
        ASSERT_EQ(RunModule(build.path, build.name, "StatusRouteStageEntry"), EFI_SUCCESS);
        rsc_ = static_cast<EFI_PEI_RSC_HANDLER_PPI*>(Ppi(gEfiPeiRscHandlerPpiGuid));
        ASSERT_NE(rsc_, nullptr);
        // Cleared last, so that a test sees only the calls made after the router is up.
        gCalls.clear();
    }
    // Goes through the services table rather than the router's PPI, so the core's own lookup of
    // the status code PPI is tested as well.
    EFI_STATUS Report(UINT32 type, UINT32 value, UINT32 instance = 0) {
        return Table().ReportStatusCode(Services(), type, value, instance, nullptr, nullptr);
    }
    std::size_t Tables() { return GuidHobData(gStatusCallbackTableGuid).size(); }
    EFI_PEI_RSC_HANDLER_PPI* rsc_ = nullptr;
};

TEST_P(StatusCodeTest, CoreCodesReachTheRingWhichWrapsAt85) {
    Router();
    const Build& sink = kSinks[GetParam()];
    ASSERT_EQ(RunModule(sink.path, sink.name, "StatusSinkStageEntry"), EFI_SUCCESS);
    const auto packets = GuidHobData(gStatusMemoryRecordGuid);
    ASSERT_EQ(packets.size(), 1u);
    // The packet follows its GUID HOB header of 24 bytes, 8 of generic header and 16 of GUID, so
    // stepping back 24 reaches the HOB.
    EXPECT_EQ(reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(packets[0] - 24)->HobLength, 1056);
    auto* header = reinterpret_cast<MemoryRecordPacket*>(packets[0]);
    auto* records = reinterpret_cast<MemoryRecord*>(header + 1);
    EXPECT_EQ(header->RecordCapacity, 85u);
    for (UINT32 i = 0; i < 85; ++i) {
        EXPECT_EQ(Report(EFI_PROGRESS_CODE, 0x03020000 + i, i), EFI_SUCCESS);
    }
    // The wrap is counted when the last record, 84, is filled, not when record 0 is overwritten:
    // after 85 codes the next index is already 0, and the 86th leaves WrapCount at 1.
    EXPECT_EQ(header->WrapCount, 1);
    EXPECT_EQ(header->NextRecord, 0);
    EXPECT_EQ(records[84].Value, 0x03020000u + 84);
    EXPECT_EQ(Report(EFI_ERROR_CODE, 0xA0000000, 7), EFI_SUCCESS); // the 86th
    EXPECT_EQ(records[0].CodeType, static_cast<UINT32>(EFI_ERROR_CODE));
    EXPECT_EQ(records[0].Value, 0xA0000000u);
    EXPECT_EQ(records[0].Instance, 7u);
    EXPECT_EQ(records[1].Value, 0x03020001u);
    EXPECT_EQ(header->NextRecord, 1);
    EXPECT_EQ(header->WrapCount, 1);
}

TEST_P(StatusCodeTest, SixtyFifthHandlerOpensASecondTableAndRunsLast) {
    Router();
    EXPECT_EQ(Tables(), 1u);
    // Handlers 0 to 63 fill the first table; number 64 opens the second, which the router walks
    // after the first.
    for (int i = 0; i < 65; ++i) {
        ASSERT_EQ(rsc_->Register(kHandlers[i]), EFI_SUCCESS) << i;
    }
    EXPECT_EQ(Tables(), 2u);
    Report(EFI_PROGRESS_CODE, 1);
    std::vector<int> expected;
    for (int i = 0; i < 65; ++i) {
        expected.push_back(i);
    }
    EXPECT_EQ(gCalls, expected);
}

TEST_P(StatusCodeTest, HolesAreReusedOnlyInAFullTable) {
    Router();
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(rsc_->Register(kHandlers[i]), EFI_SUCCESS);
    }
    EXPECT_EQ(rsc_->Unregister(kHandlers[1]), EFI_SUCCESS);
    ASSERT_EQ(rsc_->Register(kHandlers[10]), EFI_SUCCESS); // slot 3: the table still has room
    auto* table = reinterpret_cast<StatusCallbackTable*>(GuidHobData(gStatusCallbackTableGuid)[0]);
    EXPECT_EQ(table->NumberOfEntries, 4u);
    EXPECT_EQ(table->Slots[1], 0u);
    EXPECT_EQ(table->Slots[3], reinterpret_cast<UINT64>(kHandlers[10]));
    // Handlers 11 to 70 take slots 4 to 63, which leaves slot 1 as the only hole.
    for (int i = 11; i < 71; ++i) {
        ASSERT_EQ(rsc_->Register(kHandlers[i]), EFI_SUCCESS) << i; // 60 more: the table is full
    }
    EXPECT_EQ(table->NumberOfEntries, 64u);
    EXPECT_EQ(Tables(), 1u);
    ASSERT_EQ(rsc_->Register(kHandlers[1]), EFI_SUCCESS); // into the hole, no second table
    EXPECT_EQ(table->Slots[1], reinterpret_cast<UINT64>(kHandlers[1]));
    EXPECT_EQ(Tables(), 1u);
    // Handler 20 sits in slot 13 of a table that is now full without holes; the duplicate must be
    // noticed before a new table is made.
    EXPECT_EQ(rsc_->Register(kHandlers[20]), EFI_ALREADY_STARTED);
    ASSERT_EQ(rsc_->Register(kHandlers[71]), EFI_SUCCESS); // no hole left: a second table
    EXPECT_EQ(Tables(), 2u);
}

TEST_P(StatusCodeTest, RegistrationResults) {
    Router();
    EXPECT_EQ(rsc_->Register(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(rsc_->Unregister(nullptr), EFI_INVALID_PARAMETER);
    EXPECT_EQ(rsc_->Unregister(kHandlers[5]), EFI_NOT_FOUND);
    EXPECT_EQ(rsc_->Register(kHandlers[5]), EFI_SUCCESS);
    EXPECT_EQ(rsc_->Register(kHandlers[5]), EFI_ALREADY_STARTED);
    Report(EFI_PROGRESS_CODE, 2);
    EXPECT_EQ(gCalls, std::vector<int>{5});
    EXPECT_EQ(rsc_->Unregister(kHandlers[5]), EFI_SUCCESS);
    gCalls.clear();
    Report(EFI_PROGRESS_CODE, 3);
    EXPECT_TRUE(gCalls.empty());
}

TEST_P(StatusCodeTest, ReplacesAStatusCodePpiAlreadyThere) {
    // Static because the core keeps the descriptor's address after the install. The function
    // pointer is null, so a code that still went to this PPI could not reach handler 9.
    static EFI_PEI_PROGRESS_CODE_PPI earlier = {nullptr};
    static EFI_PEI_PPI_DESCRIPTOR descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI |
                                                    EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                                const_cast<EFI_GUID*>(&gEfiPeiStatusCodePpiGuid), &earlier};
    // Must come before Router(), so that the entry point finds a PPI in place and takes its
    // reinstall branch.
    ASSERT_EQ(Table().InstallPpi(Services(), &descriptor), EFI_SUCCESS);
    Router();
    auto* ppi = static_cast<EFI_PEI_PROGRESS_CODE_PPI*>(Ppi(gEfiPeiStatusCodePpiGuid));
    ASSERT_NE(ppi, nullptr);
    EXPECT_NE(ppi, &earlier);
    ASSERT_EQ(rsc_->Register(kHandlers[9]), EFI_SUCCESS);
    EXPECT_EQ(Report(EFI_PROGRESS_CODE, 4), EFI_SUCCESS);
    EXPECT_EQ(gCalls, std::vector<int>{9});
}

INSTANTIATE_TEST_SUITE_P(BothBuilds, StatusCodeTest, ::testing::Values(0, 1));

} // namespace
