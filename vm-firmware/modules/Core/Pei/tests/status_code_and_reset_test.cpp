// The status-code and reset services: they pass their calls to the platform's PPIs, and without them report
// what is missing. Also the services table itself and its default CPU I/O and PCI configuration PPIs.
#include "core_fixture.h"

#include "Ppi/CpuIo.h"
#include "Ppi/Reset.h"
#include "Ppi/StatusCode.h"

#include <vector>

namespace {

using core_test::CoreFixture;
using core_test::TestPpi;

// One logged call of a fake PPI. A and B hold the arguments packed as plain numbers, so a single
// list shows both what was passed and the order of calls across the three PPIs.
struct Call {
    std::string What;
    UINT64 A = 0;
    UINT64 B = 0;
};
// The fakes get no context of the test, so they log here. The list outlives each test, which is
// why SetUp clears it.
std::vector<Call> gCalls;

EFI_STATUS EFIAPI CodeRecord(IN CONST EFI_PEI_SERVICES**, IN EFI_STATUS_CODE_TYPE Type,
                             IN EFI_STATUS_CODE_VALUE Value, IN UINT32 Instance, IN CONST EFI_GUID*,
                             IN CONST EFI_STATUS_CODE_DATA*) {
    // Instance fills the upper 32 bits and Value the lower: instance 7 with value 0x1234 is logged
    // as 0x0000000700001234.
    gCalls.push_back({"code", Type, (static_cast<UINT64>(Instance) << 32) | Value});
    return EFI_DEVICE_ERROR;
}
EFI_STATUS EFIAPI ResetRecord(IN CONST EFI_PEI_SERVICES**) {
    gCalls.push_back({"reset"});
    // A status that no other fake returns, so a test can tell that the answer came from this PPI.
    return EFI_ABORTED;
}
VOID EFIAPI Reset2Record(IN EFI_RESET_TYPE Type, IN EFI_STATUS Status, IN UINTN DataSize, IN VOID*) {
    gCalls.push_back({"reset2", static_cast<UINT64>(Type), Status + DataSize});
}
EFI_PEI_PROGRESS_CODE_PPI gProgressCode = {CodeRecord};
EFI_PEI_RESET_PPI gReset = {ResetRecord};
EFI_PEI_RESET2_PPI gReset2 = {Reset2Record};

class StatusCodeAndResetTest : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        gCalls.clear();
    }
    // InstallPpi takes the descriptor by pointer, so each TestPpi is a member that lives as long
    // as the test. A failed assertion here leaves only this helper, not the test.
    void Install(TestPpi& Ppi, const EFI_GUID& Guid, VOID* Interface) {
        Ppi.Guid = Guid;
        Ppi.Descriptor.Ppi = Interface;
        ASSERT_EQ(Table().InstallPpi(Services(), &Ppi.Descriptor), EFI_SUCCESS);
    }
    TestPpi progress_{0}, reset_{0}, reset2_{0};
};

TEST_F(StatusCodeAndResetTest, ReportStatusCodeIsThePpisAnswerOrNotAvailableYet) {
    EXPECT_EQ(Table().ReportStatusCode(Services(), 1, 0x1234, 0, nullptr, nullptr), 0xA000000000000002ull);
    Install(progress_, gEfiPeiStatusCodePpiGuid, &gProgressCode);
    EXPECT_EQ(Table().ReportStatusCode(Services(), 3, 0x1234, 7, nullptr, nullptr), EFI_DEVICE_ERROR);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].A, 3u);
    EXPECT_EQ(gCalls[0].B, (7ull << 32) | 0x1234);
}

TEST_F(StatusCodeAndResetTest, WithoutResetPpisEachMissingOneIsReported) {
    Install(progress_, gEfiPeiStatusCodePpiGuid, &gProgressCode);
    // With neither reset PPI installed, each of the two attempts sends one status code, and the
    // result is the same "not available yet" value as in the test above.
    EXPECT_EQ(Table().ResetSystem(Services()), 0xA000000000000002ull);
    ASSERT_EQ(gCalls.size(), 2u) << "ResetSystem2 first, then the reset PPI";
    for (const Call& call : gCalls) {
        EXPECT_EQ(call.A, 0x40000002u);
        EXPECT_EQ(call.B, 0x03021000u);
    }
    gCalls.clear();
    // ResetSystem2 returns nothing, so the log is the only evidence of what it did.
    Table().ResetSystem2(EfiResetWarm, EFI_SUCCESS, 0, nullptr);
    ASSERT_EQ(gCalls.size(), 1u);
    EXPECT_EQ(gCalls[0].B, 0x03021000u);
}

TEST_F(StatusCodeAndResetTest, ResetSystemTriesTheColdReset2BeforeTheResetPpi) {
    // The reset PPI is installed first on purpose: the order seen below then comes from the core
    // and not from installation.
    Install(reset_, gEfiPeiResetPpiGuid, &gReset);
    Install(reset2_, gEfiPeiReset2PpiGuid, &gReset2);
    // The fake reset2 returns, as a real reset would not, so ResetSystem goes on to the reset PPI
    // and hands back its EFI_ABORTED.
    EXPECT_EQ(Table().ResetSystem(Services()), EFI_ABORTED);
    ASSERT_EQ(gCalls.size(), 2u);
    EXPECT_EQ(gCalls[0].What, "reset2");
    EXPECT_EQ(gCalls[0].A, static_cast<UINT64>(EfiResetCold));
    EXPECT_EQ(gCalls[0].B, 0u) << "EFI_SUCCESS and no data";
    EXPECT_EQ(gCalls[1].What, "reset");
}

TEST_F(StatusCodeAndResetTest, TheServicesTableHeaderAndItsDefaultPpis) {
    const EFI_TABLE_HEADER& Header = Table().Hdr;
    EXPECT_EQ(Header.Signature, 0x5652455320494550ull);
    EXPECT_EQ(Header.Revision, 0x00010050u);
    // 248 bytes are the 24-byte table header and 28 members of 8 bytes each.
    EXPECT_EQ(Header.HeaderSize, 248u);
    EXPECT_EQ(sizeof(EFI_PEI_SERVICES), 248u);
    EXPECT_EQ(Header.CRC32, 0u);
    EXPECT_EQ(instance_.Signature, 0x43696550u);

    const EFI_PEI_CPU_IO_PPI& CpuIo = *Table().CpuIo;
    UINT8 Buffer[8] = {0};
    EXPECT_EQ(CpuIo.Mem.Read(Services(), &CpuIo, EfiPeiCpuIoWidthUint8, 0, 1, Buffer), 0xA000000000000002ull);
    EXPECT_EQ(CpuIo.Io.Write(Services(), &CpuIo, EfiPeiCpuIoWidthUint8, 0x80, 1, Buffer),
              0xA000000000000002ull);
    // These reads return the data itself and have no room for a status, so the default answers 0.
    EXPECT_EQ(CpuIo.IoRead32(Services(), &CpuIo, 0x608), 0u);
    EXPECT_EQ(CpuIo.MemRead64(Services(), &CpuIo, 0x1000), 0u);
    const EFI_PEI_PCI_CFG2_PPI& PciCfg = *Table().PciCfg;
    EXPECT_EQ(PciCfg.Read(Services(), &PciCfg, EfiPeiPciCfgWidthUint32, 0, Buffer), 0xA000000000000002ull);
    EXPECT_EQ(PciCfg.Modify(Services(), &PciCfg, EfiPeiPciCfgWidthUint32, 0, Buffer, Buffer),
              0xA000000000000002ull);
    EXPECT_EQ(PciCfg.Segment, 0u);
}

} // namespace
