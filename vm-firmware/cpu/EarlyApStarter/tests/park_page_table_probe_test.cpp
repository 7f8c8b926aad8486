// The page table the APs park on after an S3 resume, probed by an emulator's MMU (unicorn) through that
// table as CR3: the park area (the loop and the 128-byte stacks) is there, readable, writable and
// executable, and nothing else is.
#include <gtest/gtest.h>

#include <cstring>

#include "ApPark.h"
#include "MpInit.h"
#include "mp_machine_fixture.h"
#include "paging_oracle.h"

namespace {

using cpu_tests::PagingOracle;
using cpu_tests::ProbeAccess;

class ParkPageTableProbeTest : public mp_test::MpMachineTest {};

TEST_F(ParkPageTableProbeTest, TheParkTableMapsTheParkAreaAlone) {
    LowMemory(0, 0xA0000);
    Processors({0, 1, 2, 3});
    CPU_MP_DATA* data = nullptr;
    ASSERT_EQ(MpInitLibInitialize(4, &data), EFI_SUCCESS);
    ASSERT_EQ(data->CpuCount, 4u);
    UINTN table = 0;
    const std::uint64_t area = ApParkArea(&table);
    ASSERT_NE(area, 0u);
    ASSERT_NE(table, 0u);
    // One page for the 54-byte loop, one for four 128-byte stacks.
    const std::uint64_t end = area + 2 * 0x1000;

    PagingOracle oracle({table, false, true});
    for (const std::uint64_t at : {area, area + 0x38, area + 0x1000, end - 8}) {
        for (const ProbeAccess access : {ProbeAccess::Read, ProbeAccess::Write}) {
            const auto result = oracle.Probe(at, access);
            EXPECT_FALSE(result.Faulted) << std::hex << at << " access " << static_cast<int>(access);
        }
    }
    EXPECT_FALSE(oracle.Probe(area, ProbeAccess::Fetch).Faulted);
    std::uint64_t first = 0;
    std::memcpy(&first, reinterpret_cast<const void*>(area), 8);
    EXPECT_EQ(oracle.Probe(area, ProbeAccess::Read).Value, first);

    // Around the area, the module's data and code, the wake-up buffer and PEI memory: nothing there.
    const std::uint64_t outside[] = {
        area - 8,        end, reinterpret_cast<std::uintptr_t>(data), data->WakeupBufferHigh, 0x9F000,
        mp_test::kMemory};
    for (const std::uint64_t at : outside) {
        const auto result = oracle.Probe(at, ProbeAccess::Read);
        EXPECT_TRUE(result.Faulted) << std::hex << at;
        EXPECT_EQ(result.Cr2, at) << std::hex << at;
    }
}

} // namespace
