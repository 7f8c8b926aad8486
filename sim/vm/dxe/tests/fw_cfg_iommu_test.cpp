// fw_cfg DMA on confidential guests: the access record and the data buffer reach the host only through
// the IOMMU's shared mappings, which the device model checks for every transfer.
#include "probe_fixture.h"

#include "dxe/iommu_stand_in.h"

#include "Library/CcProbeLib.h"
#include "Protocol/IoMmu.h"

namespace probe_test {
namespace {

using simvm::FwCfgDevice;
using Call = simvm::dxe::IoMmuStandIn::Call;

// One row of the guest matrix: BootGuest uses kind and guest_attribute, the test starts module,
// and through_iommu selects which outcome is expected. Tests outside the matrix build a row
// inline.
struct GuestCase {
    const char* name;
    simvm::GuestKind kind;
    const char* module;
    std::uint64_t guest_attribute; // PCD token 9
    bool through_iommu;
};

// The parameter serves the TEST_P case only. GetParam is not valid in a TEST_F, so those tests
// hand their GuestCase to BootGuest themselves.
class FwCfgIoMmuTest : public ProbeFixture, public ::testing::WithParamInterface<GuestCase> {
protected:
    // Call this before adding files or starting the module: it boots the machine whose chipset_
    // and core_ the tests then use, and the module must find the PCD value and the protocol in
    // place when it starts. Passing false for with_iommu leaves the protocol uninstalled but still
    // limits what the host can reach.
    void BootGuest(const GuestCase& c, bool with_iommu = true) {
        Boot({c.kind, simvm::HostBridge::Q35, 0x29C0, 0x29C0});
        core_->Pcd().Set(PCD_CC_GUEST_ATTRIBUTE_TOKEN, c.guest_attribute);
        if (with_iommu) {
            EFI_HANDLE handle = nullptr;
            core_->InstallProtocol(&handle, gIoMmuProtocolGuid, iommu_.Protocol());
        }
        if (c.kind != simvm::GuestKind::Plain) {
            // A confidential guest's private memory is out of the host's reach.
            chipset_->FwCfg().SetSharedMemoryPredicate(
                [this](std::uint64_t address, std::uint64_t size) { return iommu_.IsShared(address, size); });
        }
    }
    simvm::dxe::IoMmuStandIn iommu_;
};

TEST_P(FwCfgIoMmuTest, ReadsAFileThroughTheGuestsDmaPath) {
    const GuestCase& c = GetParam();
    BootGuest(c);
    std::vector<std::uint8_t> config(300);
    for (std::size_t i = 0; i < config.size(); ++i) {
        // The step of 7 wraps modulo 256 (index 36 gives 253, index 37 gives 4), so neighbouring
        // bytes differ and a shifted or partly copied buffer fails the comparison.
        config[i] = static_cast<std::uint8_t>(i * 7 + 1);
    }
    // A second file with another size, so that a lookup returning the wrong entry fails the key
    // and size checks.
    chipset_->FwCfg().AddFile("etc/other", {1, 2});
    const std::uint16_t key = chipset_->FwCfg().AddFile("etc/tpm/config", config);
    ASSERT_EQ(Start(c.module), EFI_SUCCESS);
    ASSERT_EQ(Run(TestProbeCommand::FwCfgPresent), 1u);

    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(Run(TestProbeCommand::FwCfgFileFind, Ptr("etc/tpm/config"), Ptr(&item), Ptr(&size)),
              RETURN_SUCCESS);
    EXPECT_EQ(item, key);
    EXPECT_EQ(size, config.size());
    // The lookup makes transfers of its own. Clearing the trace and noting the IOMMU call count
    // here leaves just the one read below to be judged.
    chipset_->FwCfg().ClearTrace();
    const std::size_t calls_before = iommu_.Calls().size();
    std::vector<std::uint8_t> buffer(size, 0);
    Run(TestProbeCommand::FwCfgRead, item, size, Ptr(buffer.data()));
    EXPECT_EQ(buffer, config);

    const auto& trace = chipset_->FwCfg().Trace();
    // Must be an ASSERT: with an empty trace, back() below would be undefined.
    ASSERT_EQ(chipset_->FwCfg().DmaCount(), 1u);
    const auto& dma = trace.back();
    EXPECT_EQ(dma.kind, FwCfgDevice::TraceEntry::Kind::Dma);
    EXPECT_EQ(dma.length, config.size());
    // Holds for the plain guest as well, where BootGuest sets no predicate.
    EXPECT_TRUE(dma.record_shared);
    EXPECT_TRUE(dma.data_shared);
    // The device wrote into a shared bounce buffer, never into the caller's private one.
    EXPECT_EQ(dma.data_address != Ptr(buffer.data()), c.through_iommu);

    std::vector<std::pair<Call::Kind, IOMMU_OPERATION>> calls;
    for (std::size_t i = calls_before; i < iommu_.Calls().size(); ++i) {
        EXPECT_EQ(iommu_.Calls()[i].status, EFI_SUCCESS);
        calls.emplace_back(iommu_.Calls()[i].kind, iommu_.Calls()[i].operation);
    }
    if (c.through_iommu) {
        // The access record is allocated and mapped before the data, and released before it. The
        // data is mapped for bus master write because the device writes to memory; under the IOMMU
        // protocol its Unmap is what completes the transfer into the caller's buffer.
        // AllocateBuffer and FreeBuffer take no operation, so their entries carry
        // IoMmuOperationMaximum. The comparison is exact, so an extra or reordered call fails.
        const std::vector<std::pair<Call::Kind, IOMMU_OPERATION>> expected = {
            {Call::Kind::AllocateBuffer, IoMmuOperationMaximum},
            {Call::Kind::Map, IoMmuOperationBusMasterCommonBuffer64},
            {Call::Kind::Map, IoMmuOperationBusMasterWrite64},
            {Call::Kind::Unmap, IoMmuOperationBusMasterCommonBuffer64},
            {Call::Kind::FreeBuffer, IoMmuOperationMaximum},
            {Call::Kind::Unmap, IoMmuOperationBusMasterWrite64},
        };
        EXPECT_EQ(calls, expected);
    } else {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(iommu_.LiveMappings(), 0u);
    EXPECT_EQ(iommu_.LiveBuffers(), 0u);
    EXPECT_EQ(stops_, 0u);
}

// The plain row is the control: attribute 0 and no IOMMU calls. The name function must give unique
// names made of letters, digits or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(
    Guests, FwCfgIoMmuTest,
    ::testing::Values(GuestCase{"Plain", simvm::GuestKind::Plain, "TestProbeDxe", 0, false},
                      GuestCase{"Sev", simvm::GuestKind::Sev, "TestProbeDxe_sev", 0x100, true},
                      GuestCase{"SevEs", simvm::GuestKind::SevEs, "TestProbeDxe_sev", 0x100, true},
                      GuestCase{"Tdx", simvm::GuestKind::Tdx, "TestProbeDxe_tdx", CC_ATTR_INTEL_TDX, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The guest attribute is a build setting the module reads once: every later transfer decides from the
// kept value, whatever the setting says by then.
TEST_F(FwCfgIoMmuTest, TheGuestAttributeIsReadOnceAndKept) {
    BootGuest({"Tdx", simvm::GuestKind::Tdx, "TestProbeDxe_tdx", 0x200, true});
    const std::uint16_t key = chipset_->FwCfg().AddFile("f", std::vector<std::uint8_t>(48, 3));
    ASSERT_EQ(Start("TestProbeDxe_tdx"), EFI_SUCCESS);
    // Counts over the whole log since boot, so the expected total of 1 covers module start and all
    // three transfers together.
    auto attributeReads = [this] {
        std::size_t reads = 0;
        for (const auto& call : core_->Pcd().Calls()) {
            reads += call.token == 9 ? 1 : 0;
        }
        return reads;
    };
    // The first transfer runs with the attribute as booted, the next two after it was set to 0,
    // the plain guest's value. A module that read it again would bypass the IOMMU and fail the
    // growth check on the call count.
    for (int transfer = 0; transfer < 3; ++transfer) {
        const std::size_t maps = iommu_.Calls().size();
        std::vector<std::uint8_t> buffer(48, 0);
        Run(TestProbeCommand::FwCfgRead, key, buffer.size(), Ptr(buffer.data()));
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(48, 3)) << transfer;
        EXPECT_GT(iommu_.Calls().size(), maps) << "through the IOMMU, transfer " << transfer;
        core_->Pcd().Set(9, 0); // no longer read
    }
    EXPECT_EQ(attributeReads(), 1u);
    EXPECT_EQ(stops_, 0u);
}

TEST_F(FwCfgIoMmuTest, SevGuestWithoutIoMmuStopsTheModule) {
    BootGuest({"Sev", simvm::GuestKind::Sev, "TestProbeDxe_sev", 0x100, true}, false);
    Start("TestProbeDxe_sev");
    const std::string console = Console();
    // The position is kept so that the assertion text is searched for from there on, which proves
    // that the message came first.
    const auto message =
        console.find("QemuFwCfgDma TestProbeDxe_sev:QemuFwCfgInitialize Failed to locate IOMMU protocol.\n");
    ASSERT_NE(message, std::string::npos) << console;
    EXPECT_NE(console.find("((BOOLEAN)(0==1))", message), std::string::npos);
    EXPECT_GE(stops_, 1u);
}

// A mapping shorter than the data stops the module; released, the transfer is abandoned with every
// mapping given back and the buffer zeroed.
TEST_F(FwCfgIoMmuTest, ShortDataMappingStopsTheModule) {
    BootGuest({"Sev", simvm::GuestKind::Sev, "TestProbeDxe_sev", 0x100, true});
    const std::uint16_t key = chipset_->FwCfg().AddFile("f", std::vector<std::uint8_t>(64, 9));
    ASSERT_EQ(Start("TestProbeDxe_sev"), EFI_SUCCESS);
    // 0xEE is neither the file's 9 nor 0, so the zeros expected at the end must have been written
    // during the read.
    std::vector<std::uint8_t> buffer(64, 0xEE);
    // Armed after Start and for the data operation only, so the record's mapping succeeds. The 64
    // bytes asked for and the 16 granted appear in the message as 0x40 and 0x10.
    iommu_.ShortenNextMap(IoMmuOperationBusMasterWrite64, 16);
    const unsigned stops_before = stops_;
    Run(TestProbeCommand::FwCfgRead, key, buffer.size(), Ptr(buffer.data()));
    EXPECT_NE(
        Console().find("TestProbeDxe_sev:MapFwCfgDmaDataBuffer failed to Map() - requested 0x40 got 0x10\n"),
        std::string::npos)
        << Console();
    EXPECT_EQ(stops_, stops_before + 1);
    // The trace was not cleared after boot, so this also shows that starting the module made no
    // DMA transfer.
    EXPECT_EQ(chipset_->FwCfg().DmaCount(), 0u);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0));
    EXPECT_EQ(iommu_.LiveMappings(), 0u);
    EXPECT_EQ(iommu_.LiveBuffers(), 0u);
}

// Every failed or short mapping is reported with the module's name and the step, and stops the module;
// released, the transfer gives back what it mapped and reads as zeros.
TEST_F(FwCfgIoMmuTest, FailedMappingsAreReportedAndStopTheModule) {
    struct MapFault {
        IOMMU_OPERATION operation;
        std::uint64_t mapped; // 0: Map fails
        const char* message;
    };
    // The first two rows hit the record's mapping, which needs 0x10 bytes; the last hits the data
    // mapping, when the record is already mapped and has to be undone too. Its message ends at 0x
    // because the address that follows is not fixed.
    const MapFault faults[] = {
        {IoMmuOperationBusMasterCommonBuffer64, 0,
         "TestProbeDxe_sev:AllocFwCfgDmaAccessBuffer failed to Map() FW_CFG_DMA_ACCESS\n"},
        {IoMmuOperationBusMasterCommonBuffer64, 8,
         "TestProbeDxe_sev:AllocFwCfgDmaAccessBuffer failed to Map() - requested 0x10 got 0x8\n"},
        {IoMmuOperationBusMasterWrite64, 0,
         "TestProbeDxe_sev:MapFwCfgDmaDataBuffer failed to Map() Address 0x"},
    };
    // Each round boots afresh, and stops are compared with a count taken just before the read, so
    // earlier rounds do not affect the result.
    for (const MapFault& fault : faults) {
        BootGuest({"Sev", simvm::GuestKind::Sev, "TestProbeDxe_sev", 0x100, true});
        const std::uint16_t key = chipset_->FwCfg().AddFile("f", std::vector<std::uint8_t>(32, 9));
        ASSERT_EQ(Start("TestProbeDxe_sev"), EFI_SUCCESS);
        std::vector<std::uint8_t> buffer(32, 0xEE);
        iommu_.ShortenNextMap(fault.operation, fault.mapped);
        const unsigned stops_before = stops_;
        Run(TestProbeCommand::FwCfgRead, key, buffer.size(), Ptr(buffer.data()));
        const std::string console = Console();
        const auto message = console.find(fault.message);
        ASSERT_NE(message, std::string::npos) << console;
        EXPECT_NE(console.find("((BOOLEAN)(0==1))", message), std::string::npos);
        EXPECT_EQ(stops_, stops_before + 1) << fault.message;
        EXPECT_EQ(chipset_->FwCfg().DmaCount(), 0u);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(32, 0));
        EXPECT_EQ(iommu_.LiveMappings(), 0u);
        EXPECT_EQ(iommu_.LiveBuffers(), 0u);
    }
}

} // namespace
} // namespace probe_test
