// SecureModeCores loaded into the SMM core on machines of 1 to 8 processors: what initialisation reports,
// the first SMI of every processor, the protocols it publishes.
#include <gtest/gtest.h>

#include "Protocol/MmMp.h"
#include "Protocol/SmmCpu.h"
#include "machine.h"
#include "smm/smm_machine.h"

namespace {

using namespace simvm;
using namespace simvm::smm;

class InitialisationTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(InitialisationTest, EveryProcessorTakesItsFirstSmiAndTheProtocolsAreThere) {
    const unsigned cpus = GetParam();
    SmmMachine m(SmmMachineOptions::WithCpus(cpus));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << m.DebugOutput();
    const std::string out = m.DebugOutput();
    EXPECT_NE(out.find("SMRAM TileSize = 0x00002000 (0x00001000, 0x00001000)\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CPU[000]  APIC ID=0000  SMBASE=7F008000  SaveState=7F017C00  Size=00000400\r\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("SMM CPU Module exit from SMRAM with EFI_SUCCESS\r\n"), std::string::npos) << out;
    for (unsigned i = 0; i < cpus; ++i) {
        EXPECT_EQ(machine().processors().at(i).SmiCount.load(), 1u) << "CPU " << i;
    }
    void* interface = nullptr;
    EXPECT_EQ(m.Smm().LocateProtocol(gEfiSmmCpuProtocolGuid, &interface), EFI_SUCCESS);
    EXPECT_EQ(m.Smm().LocateProtocol(gEfiMmMpProtocolGuid, &interface), EFI_SUCCESS);
    EXPECT_TRUE(m.Smm().EntryRegistered());
}

INSTANTIATE_TEST_SUITE_P(Processors, InitialisationTest, ::testing::Values(1u, 2u, 4u, 8u));

TEST(SmiTest, AnApmWriteRunsTheSmmCoreOnTheBootProcessor) {
    SmmMachine m(SmmMachineOptions::WithCpus(4));
    ASSERT_EQ(m.Boot(), EFI_SUCCESS) << m.DebugOutput();
    m.Smi(0x42);
    ASSERT_EQ(m.Smm().Smis().size(), 1u) << m.DebugOutput();
    EXPECT_EQ(m.Smm().Smis()[0].Bsp, 0u);
    EXPECT_EQ(m.Smm().Smis()[0].NumberOfCpus, 4u);
    for (unsigned i = 0; i < 4; ++i) {
        EXPECT_EQ(machine().processors().at(i).SmiCount.load(), 2u) << "CPU " << i;
    }
}

// A processor the MP information counts but that never takes its first SMI: initialisation waits both sync
// time-outs and stops, naming it, instead of waiting for ever.
TEST(FirstSmiDeathTest, AProcessorThatNeverTakesItsFirstSmiIsNamedAndStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SmmMachine m(SmmMachineOptions::WithCpus(3));
            machine().processors().at(1).NeverDeliver = true;
            (void)m.Boot();
        },
        "TriggerFirstSmi: CPU\\[001\\] did not take its first SMI.*ASSERT .*: mSmmInitialized\\[Index\\]");
}

} // namespace
