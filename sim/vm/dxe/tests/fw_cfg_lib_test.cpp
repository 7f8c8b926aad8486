// fw_cfg access on the simulated chipset: detection, byte-wise and DMA reads, file lookup, and the
// hardened handling of what the hypervisor returns.
#include "chipset_devices.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Library/QemuFwCfgLib.h"
#include "Library/UefiServiceTables.h"

#include <gtest/gtest.h>

#include <cstring>

extern "C" const CHAR8* const gEfiCallerBaseName = "FwCfgLibTest";
extern "C" const EFI_GUID gEfiCallerIdGuid = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

namespace {

using simvm::FwCfgDevice;

class FwCfgLibTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++asserts_;
            return true;
        });
        // The library copy of this test program caches protocol pointers, so one core serves every test.
        static simvm::dxe::DxeCore core;
        gST = core.SystemTable();
        gBS = gST->BootServices;
        gRT = gST->RuntimeServices;
        chipset_ = std::make_unique<simvm::ChipsetDevices>(simvm::HostBridge::Q35, simvm::machine().ports(),
                                                           simvm::machine().mmio());
    }
    void TearDown() override {
        chipset_.reset();
    }
    FwCfgDevice& Device() { return chipset_->FwCfg(); }

    unsigned asserts_ = 0;
    std::unique_ptr<simvm::ChipsetDevices> chipset_;
};

TEST_F(FwCfgLibTest, DetectsDmaAndReadsFileThroughDmaRecord) {
    const std::vector<std::uint8_t> config = {1, 2, 3, 4, 5};
    Device().AddFile("etc/other", {9});
    const auto key = Device().AddFile("etc/tpm/config", config);
    QemuFwCfgInitialize();
    ASSERT_TRUE(FwCfgPresent());
    EXPECT_NE(simvm::machine().debug_console().output().find("FW CFG Signature: 0x554D4551"), std::string::npos);
    EXPECT_NE(simvm::machine().debug_console().output().find("QemuFwCfg interface (DMA) is supported."),
              std::string::npos);

    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(FwCfgFileFind("etc/tpm/config", &item, &size), RETURN_SUCCESS);
    EXPECT_EQ(item, key);
    EXPECT_EQ(size, config.size());
    FwCfgSelectItem(item);
    std::uint8_t buffer[5] = {};
    FwCfgReadBytes(sizeof(buffer), buffer);
    EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 5), config);
    EXPECT_EQ(Device().Trace().back().kind, FwCfgDevice::TraceEntry::Kind::Dma);
    EXPECT_EQ(Device().Trace().back().length, 5u);
}

TEST_F(FwCfgLibTest, AbsentInterfaceReadsZeros) {
    for (std::uint32_t signature : {0x12345678u}) {
        Device().SetSignature(signature);
        QemuFwCfgInitialize();
        EXPECT_FALSE(FwCfgPresent());
        EXPECT_EQ(FwCfgRead32(), 0u);
    }
    Device().SetSignature(0x554D4551);
    Device().SetRevision(0);
    QemuFwCfgInitialize();
    EXPECT_FALSE(FwCfgPresent());
    EXPECT_NE(simvm::machine().debug_console().output().find("QemuFwCfg interface not supported."),
              std::string::npos);
}

TEST_F(FwCfgLibTest, IoPortInterfaceReadsBytewise) {
    Device().SetRevision(1);
    Device().AddFile("a", {7, 8});
    QemuFwCfgInitialize();
    Device().ClearTrace();
    UINT16 item = 0;
    UINTN size = 0;
    ASSERT_EQ(FwCfgFileFind("a", &item, &size), RETURN_SUCCESS);
    EXPECT_EQ(Device().DmaCount(), 0u);
    EXPECT_EQ(Device().DataReadCount(), 4u + 64u);
}

// A name field of 56 characters without a terminator never matches, even when the name the caller asks
// for starts with those 56 characters.
TEST_F(FwCfgLibTest, UnterminatedNameFieldNeverMatches) {
    std::vector<std::uint8_t> dir(4 + 64, 0);
    dir[3] = 1;
    dir[4 + 3] = 1;    // size 1
    dir[4 + 5] = 0x20; // select 0x20
    std::memset(dir.data() + 4 + 8, 'x', 56);
    Device().SetRawDirectory(dir);
    QemuFwCfgInitialize();
    const std::string long_name(56, 'x');
    UINT16 item = 0;
    UINTN size = 0;
    EXPECT_EQ(FwCfgFileFind(long_name.c_str(), &item, &size), RETURN_NOT_FOUND);
    EXPECT_EQ(FwCfgFileFind((long_name + "y").c_str(), &item, &size), RETURN_NOT_FOUND);
}

// A directory count from the hypervisor far beyond any real directory is bounded before the walk.
TEST_F(FwCfgLibTest, HugeDirectoryCountIsBounded) {
    Device().SetRevision(1);
    Device().SetRawDirectory({0xFF, 0xFF, 0xFF, 0xFF});
    QemuFwCfgInitialize();
    Device().ClearTrace();
    UINT16 item = 0;
    UINTN size = 0;
    EXPECT_EQ(FwCfgFileFind("missing", &item, &size), RETURN_NOT_FOUND);
    EXPECT_LE(Device().DataReadCount(), 4u + 0x1000u * 64u);
}

// A DMA transfer that the device never completes ends in an assertion instead of a spin for ever.
TEST_F(FwCfgLibTest, DmaThatNeverCompletesAsserts) {
    Device().AddFile("f", {1});
    QemuFwCfgInitialize();
    Device().SetDmaFault(FwCfgDevice::DmaFault::NeverComplete);
    std::uint8_t byte = 0;
    FwCfgSelectItem(0x20);
    FwCfgReadBytes(1, &byte);
    EXPECT_EQ(asserts_, 1u);
}

} // namespace
