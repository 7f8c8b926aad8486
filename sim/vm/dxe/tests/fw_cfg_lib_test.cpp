// fw_cfg access in the test module on the simulated chipset: detection in the entry frame, byte-wise and
// DMA reads, file lookup, and the bounded handling of what the hypervisor returns.
#include "probe_fixture.h"

#include "Library/CcProbeLib.h"
#include "Library/QemuFwCfgLib.h"

#include <cstring>

namespace probe_test {
namespace {

using simvm::FwCfgDevice;

class FwCfgLibTest : public ProbeFixture {
protected:
    void SetUp() override { Boot(); }
    FwCfgDevice& Device() { return chipset_->FwCfg(); }
    EFI_STATUS Find(const std::string& name, UINT16* item, UINTN* size) {
        return static_cast<EFI_STATUS>(
            Run(TestProbeCommand::FwCfgFileFind, Ptr(name.c_str()), Ptr(item), Ptr(size)));
    }
    std::vector<std::uint8_t> Read(UINT16 item, std::size_t size) {
        std::vector<std::uint8_t> buffer(size, 0xEE);
        Run(TestProbeCommand::FwCfgRead, item, size, Ptr(buffer.data()));
        return buffer;
    }
};

TEST_F(FwCfgLibTest, DetectsDmaAndReadsFileThroughDmaRecord) {
    const std::vector<std::uint8_t> config = {1, 2, 3, 4, 5};
    Device().AddFile("etc/other", {9});
    const auto key = Device().AddFile("etc/tpm/config", config);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    ASSERT_EQ(Run(TestProbeCommand::FwCfgPresent), 1u);
    EXPECT_NE(Console().find("FW CFG Signature: 0x554D4551\nSelect Item: 0x1\nFW CFG Revision: 0x3\n"
                             "QemuFwCfg interface (DMA) is supported.\n"),
              std::string::npos)
        << Console();

    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(Find("etc/tpm/config", &item, &size), RETURN_SUCCESS);
    EXPECT_EQ(item, key);
    EXPECT_EQ(size, config.size());
    EXPECT_EQ(Read(item, size), config);
    EXPECT_EQ(Device().Trace().back().kind, FwCfgDevice::TraceEntry::Kind::Dma);
    EXPECT_EQ(Device().Trace().back().length, 5u);
}

struct AbsentCase {
    std::uint32_t signature;
    std::uint32_t revision;
};

TEST_F(FwCfgLibTest, AbsentInterfaceReadsZeros) {
    for (const AbsentCase c : {AbsentCase{0x12345678, 3}, AbsentCase{0x554D4551, 0}}) {
        Boot();
        Device().SetSignature(c.signature);
        Device().SetRevision(c.revision);
        ASSERT_EQ(Start(), EFI_SUCCESS);
        EXPECT_EQ(Run(TestProbeCommand::FwCfgPresent), 0u);
        EXPECT_NE(Console().find("QemuFwCfg interface not supported.\n"), std::string::npos);
        Device().ClearTrace();
        EXPECT_EQ(Read(0, 4), std::vector<std::uint8_t>(4, 0));
        EXPECT_EQ(Device().DataReadCount() + Device().DmaCount(), 0u);
    }
}

TEST_F(FwCfgLibTest, IoPortInterfaceReadsBytewise) {
    Device().SetRevision(1);
    Device().AddFile("a", {7, 8});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_NE(Console().find("QemuFwCfg interface (IO Port) is supported.\n"), std::string::npos);
    Device().ClearTrace();
    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(Find("a", &item, &size), RETURN_SUCCESS);
    EXPECT_EQ(Device().DmaCount(), 0u);
    EXPECT_EQ(Device().DataReadCount(), 4u + 64u);
    EXPECT_EQ(Read(item, size), (std::vector<std::uint8_t>{7, 8}));
}

// The first matching entry wins and the entries after it are not read.
TEST_F(FwCfgLibTest, LookupStopsAtTheFirstMatch) {
    Device().SetRevision(1);
    Device().AddFile("one", {1});
    const auto key = Device().AddFile("two", {2, 2});
    Device().AddFile("three", {3});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Device().ClearTrace();
    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(Find("two", &item, &size), RETURN_SUCCESS);
    EXPECT_EQ(item, key);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(Device().DataReadCount(), 4u + 2u * 64u);
}

// A name field of 56 characters without a terminator never matches, even when the name asked for starts
// with those 56 characters.
TEST_F(FwCfgLibTest, UnterminatedNameFieldNeverMatches) {
    std::vector<std::uint8_t> dir(4 + 64, 0);
    dir[3] = 1;
    dir[4 + 3] = 1;    // size 1
    dir[4 + 5] = 0x20; // select 0x20
    std::memset(dir.data() + 4 + 8, 'x', 56);
    Device().SetRawDirectory(dir);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    const std::string long_name(56, 'x');
    UINT16 item = 0;
    UINTN size = 0;
    EXPECT_EQ(Find(long_name, &item, &size), RETURN_NOT_FOUND);
    EXPECT_EQ(Find(long_name + "y", &item, &size), RETURN_NOT_FOUND);
}

// A directory count from the hypervisor far beyond any real directory is bounded before the walk.
TEST_F(FwCfgLibTest, HugeDirectoryCountIsBounded) {
    Device().SetRevision(1);
    Device().SetRawDirectory({0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(Start(), EFI_SUCCESS);
    Device().ClearTrace();
    UINT16 item = 0;
    UINTN size = 0;
    EXPECT_EQ(Find("missing", &item, &size), RETURN_NOT_FOUND);
    // No more entries than fw_cfg's file keys (0x20 to 0x3FFF) can name.
    EXPECT_EQ(Device().DataReadCount(), 4u + 0x3FE0u * 64u);
}

// On a TDX guest the selector write and every data byte go through the hypervisor call for port I/O
// (never a plain IN or OUT); a selector write that the host refuses is followed by the halt call.
TEST_F(FwCfgLibTest, TdxGuestSelectsAndReadsThroughHostCalls) {
    Boot({simvm::GuestKind::Tdx, simvm::HostBridge::Q35, 0x29C0, 0x29C0});
    core_->Pcd().Set(PCD_CC_GUEST_ATTRIBUTE_TOKEN, CC_ATTR_INTEL_TDX);
    Device().SetRevision(1); // the I/O port interface: no DMA, so no IOMMU is needed
    const auto key = Device().AddFile("etc/tpm/config", {4, 5, 6});
    ASSERT_EQ(Start("TestProbeDxe_tdx"), EFI_SUCCESS);
    ASSERT_EQ(Run(TestProbeCommand::FwCfgPresent), 1u);
    simvm::machine().trace().clear();
    Device().ClearTrace();
    EXPECT_EQ(Read(key, 3), (std::vector<std::uint8_t>{4, 5, 6}));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> selector_writes; // (size, value)
    unsigned data_reads = 0;
    for (const auto& a : simvm::machine().trace().all()) {
        const bool fw_cfg_port = a.Target == FW_CFG_IO_SELECTOR || a.Target == FW_CFG_IO_DATA;
        EXPECT_FALSE(fw_cfg_port &&
                     (a.Kind == simvm::AccessKind::PortIn || a.Kind == simvm::AccessKind::PortOut ||
                      a.Kind == simvm::AccessKind::RepIns));
        if (a.Kind != simvm::AccessKind::TdCall || a.SubFunction != TDVMCALL_IO) {
            continue;
        }
        if (a.Args[2] == FW_CFG_IO_SELECTOR && a.Args[1] == TDVMCALL_WRITE) {
            selector_writes.emplace_back(a.Args[0], a.Args[3]);
        }
        data_reads += a.Args[2] == FW_CFG_IO_DATA && a.Args[1] == TDVMCALL_READ && a.Args[0] == 1;
    }
    EXPECT_EQ(selector_writes, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, key}}));
    EXPECT_EQ(data_reads, 3u);
    EXPECT_EQ(Device().DataReadCount(), 3u);

    simvm::machine().fail_next_host_calls(1);
    simvm::machine().trace().clear();
    Read(key, 0);
    EXPECT_EQ(simvm::machine().trace().count_vmcalls(TDVMCALL_HALT), 1u);
}

// A DMA transfer that the device never completes ends in an assertion instead of a spin for ever; one
// with the error bit set is an assertion too.
TEST_F(FwCfgLibTest, DmaThatFailsAsserts) {
    for (const auto fault : {FwCfgDevice::DmaFault::NeverComplete, FwCfgDevice::DmaFault::ErrorBit}) {
        Boot();
        Device().AddFile("f", {1});
        ASSERT_EQ(Start(), EFI_SUCCESS);
        Device().SetDmaFault(fault);
        const unsigned before = stops_;
        Read(0x20, 1);
        EXPECT_EQ(stops_, before + 1);
    }
    EXPECT_NE(Console().find("(Status & 0x00000001) == 0"), std::string::npos);
}

} // namespace
} // namespace probe_test
