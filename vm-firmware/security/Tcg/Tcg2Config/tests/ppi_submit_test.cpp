// Requests to the physical-presence area: the area "etc/tpm/config" names is found once, initialised once
// (operation flags, in-use byte) and then receives only the operation and its parameter; a config file of the
// wrong size, address 0, an area crossing a page or lying in system memory give "no PPI" and result 2 with
// nothing written. The area's bytes are checked at the offsets the next boot reads.
#include "Tcg2ConfigPpi.h"

#include "chipset_devices.h"
#include "dxe/dxe_core.h"
#include "machine.h"
#include "ppi_area.h"

#include "Library/DxeServicesTableLib.h"
#include "Library/QemuFwCfgLib.h"
#include "Library/UefiServiceTables.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

// Drives SubmitRequestToPreOSFunction against a simulated Q35 machine and judges it from outside:
// by its return value, the bytes and write log of the simulated area, and the debug console. The
// fixture builds the machine, chipset and DXE core afresh, Platform then supplies the config file,
// the area and its memory type, and only after that may a request be made. The global mPpiAddress
// carries the address found by one request to the next, so it is set back to 0 around each run.
extern "C" const CHAR8* const gEfiCallerBaseName = "TpmSetupForm";

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kPpiBase = 0xFED45000;

// The address is stored low byte first, followed by the version and a closing zero byte, six bytes
// in all. For 0xFED45000 and version 2 the file is 00 50 D4 FE 02 00.
Bytes ConfigFile(std::uint32_t address, std::uint8_t version) {
    return {static_cast<std::uint8_t>(address),
            static_cast<std::uint8_t>(address >> 8),
            static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 24),
            version,
            0};
}

class PpiSubmitTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        // Counts a dead loop reached through a failed assertion, so that a test can demand that
        // none occurred.
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++assertions_;
            return true;
        });
        chipset_ = std::make_unique<simvm::ChipsetDevices>(simvm::HostBridge::Q35, simvm::machine().ports(),
                                                           simvm::machine().mmio());
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        gST = core_->SystemTable();
        gBS = gST->BootServices;
        // An address left over from an earlier test would let a request skip the search that this
        // test wants to see.
        mPpiAddress = 0;
    }
    // The no-PPI test also calls this between its cases, so it has to work in mid-test and again
    // when the framework calls it at the end. The area and the core go before the chipset, and the
    // global table pointers are cleared because they point into the core just destroyed.
    void TearDown() override {
        if (::testing::Test::HasFailure()) {
            std::printf("%s", simvm::machine().debug_console().output().c_str());
        }
        area_.reset();
        core_.reset();
        chipset_.reset();
        gST = NULL;
        gBS = NULL;
        gDS = NULL;
        mPpiAddress = 0;
    }
    // fw_cfg with the config file (when given), the area at base, the GCD type of its page.
    void Platform(std::optional<Bytes> config, std::uint64_t base = kPpiBase,
                  EFI_GCD_MEMORY_TYPE type = EfiGcdMemoryTypeMemoryMappedIo) {
        // Without a value no file is added, which differs from a file holding address 0.
        if (config) {
            chipset_->FwCfg().AddFile("etc/tpm/config", *config);
        }
        area_ = std::make_unique<simvm::PpiArea>(simvm::machine().mmio(), base);
        // Only the one page holding the start of the area is declared: base 0xFED45F00 is rounded
        // down to 0xFED45000.
        core_->DeclareMemorySpace(base & ~0xFFFull, 0x1000, type);
        // A failed ASSERT leaves only this helper; the test body that called it goes on.
        ASSERT_EQ(DxeServicesTableLibConstructor(NULL, core_->SystemTable()), EFI_SUCCESS);
        ASSERT_EQ(QemuFwCfgInitialize(), RETURN_SUCCESS);
    }
    std::string Console() { return simvm::machine().debug_console().output(); }

    std::unique_ptr<simvm::ChipsetDevices> chipset_;
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::PpiArea> area_;
    int assertions_ = 0;
};

TEST_F(PpiSubmitTest, FirstRequestInitialisesTheAreaLaterOnesWriteOnlyOperationAndParameter) {
    Platform(ConfigFile(static_cast<std::uint32_t>(kPpiBase), 2));
    area_->Bytes()[0x111] = 0x22; // a last operation left by an earlier boot, cleared with the in-use byte
    EXPECT_EQ(SubmitRequestToPreOSFunction(23, 0x6), 0u);
    const Bytes& bytes = area_->Bytes();
    // The first 256 bytes are one flag byte per operation number. Those listed must read 3 and the
    // rest 0, so a flag written for a wrong number fails as well.
    for (unsigned op = 0; op < 256; ++op) {
        const bool allowed = op == 0 || op == 5 || op == 14 || op == 21 || op == 22 || op == 23 || op == 24 ||
                             op == 33 || op == 96 || op == 97;
        EXPECT_EQ(bytes[op], allowed ? 3 : 0) << op;
    }
    EXPECT_EQ(bytes[0x100], 1);
    EXPECT_EQ(area_->Load32(0x109), 23u);
    EXPECT_EQ(area_->Load32(0x10D), 6u);
    EXPECT_EQ(area_->Load32(0x111), 0u);
    EXPECT_EQ(bytes[0x159], 0);
    // The console shows the request in hexadecimal: operation 23 appears as 17.
    EXPECT_NE(Console().find("[TPM2PP] SubmitRequestToPreOSFunction, Request = 17, 6"), std::string::npos);
    EXPECT_NE(Console().find("[TPM2PP] mPpi=FED45000 version=2"), std::string::npos) << Console();

    // Empties the write log, so that what follows counts the second request alone and not the
    // initialisation.
    area_->ClearWrites();
    EXPECT_EQ(SubmitRequestToPreOSFunction(5, 0), 0u);
    // Eight byte writes: the operation at 0x109, the parameter at 0x10D.
    ASSERT_EQ(area_->Writes().size(), 8u);
    for (unsigned i = 0; i < 8; ++i) {
        // The bytes must arrive in ascending order: i = 0 to 3 gives 0x109 to 0x10C, and i = 4 to
        // 7 gives 0x10D to 0x110.
        EXPECT_EQ(area_->Writes()[i].offset, (i < 4 ? 0x109u : 0x10Du - 4) + i);
    }
    EXPECT_EQ(area_->Load32(0x109), 5u);
    EXPECT_EQ(area_->Load32(0x10D), 0u);
    EXPECT_EQ(assertions_, 0);
}

TEST_F(PpiSubmitTest, AnAreaInUseKeepsItsLastOperationAndATpm12AreaNoFlags) {
    Platform(ConfigFile(static_cast<std::uint32_t>(kPpiBase), 1));
    area_->Bytes()[0x100] = 1;
    area_->Bytes()[0x111] = 0x22;
    // A flag preset to 3 must end as 0, which shows that a version 1 area has its flags cleared
    // even though its in-use byte is already set.
    area_->Bytes()[5] = 3;
    EXPECT_EQ(SubmitRequestToPreOSFunction(1, 0), 0u);
    EXPECT_EQ(area_->Load32(0x111), 0x22u);
    EXPECT_EQ(Bytes(area_->Bytes().begin(), area_->Bytes().begin() + 256), Bytes(256, 0));
    EXPECT_EQ(area_->Load32(0x109), 1u);
}

TEST_F(PpiSubmitTest, NoUsableAreaGivesNoPpiAndWritesNothing) {
    struct Case {
        const char* name;
        std::optional<Bytes> config;
        std::uint64_t base;
        EFI_GCD_MEMORY_TYPE type;
        const char* message;
    };
    Bytes seven = ConfigFile(static_cast<std::uint32_t>(kPpiBase), 2);
    seven.push_back(0);
    // The page-crossing case starts at 0xFED45F00, so its offset 0x159 falls at 0xFED46059, beyond
    // the page's last byte 0xFED45FFF.
    const Case cases[] = {
        {"no file", std::nullopt, kPpiBase, EfiGcdMemoryTypeMemoryMappedIo, nullptr},
        {"seven bytes", seven, kPpiBase, EfiGcdMemoryTypeMemoryMappedIo, nullptr},
        {"address 0", ConfigFile(0, 2), kPpiBase, EfiGcdMemoryTypeMemoryMappedIo, nullptr},
        {"ends on the next page", ConfigFile(0xFED45F00, 2), 0xFED45F00, EfiGcdMemoryTypeMemoryMappedIo,
         "[TPM2PP] mPpi crosses a page boundary"},
        {"system memory", ConfigFile(static_cast<std::uint32_t>(kPpiBase), 2), kPpiBase,
         EfiGcdMemoryTypeSystemMemory, "[TPM2PP] mPpi has an invalid memory type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a machine of its own, since the file, the area and the memory type of
        // the case before would otherwise still be in place.
        TearDown();
        SetUp();
        Platform(c.config, c.base, c.type);
        EXPECT_EQ(SubmitRequestToPreOSFunction(5, 0), 2u);
        EXPECT_NE(Console().find("[TPM2PP] no PPI"), std::string::npos);
        if (c.message != nullptr) {
            EXPECT_NE(Console().find(c.message), std::string::npos) << Console();
        }
        EXPECT_TRUE(area_->Writes().empty());
        // A rejected address must not stay in the global, where a later request could take it for
        // a usable area.
        EXPECT_EQ(mPpiAddress, 0u);
    }
}

TEST_F(PpiSubmitTest, AddressSpaceTheGcdMapDoesNotDescribeIsAccepted) {
    // Repeats the steps of Platform except DeclareMemorySpace, because the missing declaration is
    // what is tested.
    chipset_->FwCfg().AddFile("etc/tpm/config", ConfigFile(static_cast<std::uint32_t>(kPpiBase), 2));
    area_ = std::make_unique<simvm::PpiArea>(simvm::machine().mmio(), kPpiBase);
    ASSERT_EQ(DxeServicesTableLibConstructor(NULL, core_->SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(QemuFwCfgInitialize(), RETURN_SUCCESS);
    EXPECT_EQ(SubmitRequestToPreOSFunction(33, 0), 0u);
    EXPECT_EQ(area_->Load32(0x109), 33u);
}

} // namespace
