// The image report's backwards search for the image that holds a faulting address: it reads only what the
// current page tables map present, so a hole below the address ends it ("Can't find image information")
// even when an image header lies beyond the hole.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Library/CpuExceptionHandlerLib.h"
#include "guest_memory.h"
#include "machine.h"
#include "uart.h"

namespace {

constexpr std::uint64_t kTables = 0x900000;
constexpr std::uint64_t kPml4 = kTables, kPdpt = kTables + 0x1000, kPd = kTables + 0x2000,
                        kPt = kTables + 0x3000;
constexpr std::uint64_t kRegion = 0x20000000; // mapped in 4 KiB pages; its first page not present
constexpr std::uint64_t kHole = kRegion;

template <typename T> void Put(std::uint64_t address, T value) {
    std::memcpy(simvm::GuestMemory::pointer(address), &value, sizeof(T));
}

// An image header: "MZ", e_lfanew 0x80, "PE\0\0", a PE32+ optional header with the entry point RVA.
void PlantImage(std::uint64_t base, std::uint32_t entry_rva) {
    Put<std::uint16_t>(base, 0x5A4D);
    Put<std::uint32_t>(base + 0x3C, 0x80);
    Put<std::uint32_t>(base + 0x80, 0x00004550);
    Put<std::uint16_t>(base + 0x80 + 24, 0x20B);
    Put<std::uint32_t>(base + 0x80 + 24 + 16, entry_rva);
}

class ImageSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        // [0, 1 GiB) in 2 MiB pages, but [kRegion, kRegion + 2 MiB) in 4 KiB pages with kHole not present.
        Put<std::uint64_t>(kPml4, kPdpt | 3);
        Put<std::uint64_t>(kPdpt, kPd | 3);
        for (std::uint64_t i = 0; i < 512; ++i) {
            Put<std::uint64_t>(kPd + i * 8, (i << 21) | 0x83);
            const std::uint64_t page = kRegion + (i << 12);
            Put<std::uint64_t>(kPt + i * 8, page == kHole ? 0 : (page | 3));
        }
        Put<std::uint64_t>(kPd + (kRegion >> 21) * 8, kPt | 3);
        simvm::machine().registers().Cr3 = kPml4;
        simvm::machine().ports().claim(simvm::Uart16550::kCom1, simvm::Uart16550::kRegisters, Com1);
    }
    void TearDown() override { simvm::machine().ports().release(Com1); }

    simvm::Uart16550 Com1;
};

TEST_F(ImageSearchTest, AnImageInMappedPagesIsFound) {
    PlantImage(kRegion + 0x2000, 0x1000);
    UINTN base = 0, entry = 0;
    const CHAR8* pdb = nullptr;
    ASSERT_TRUE(FindImageContaining(kRegion + 0x3500, &base, &entry, &pdb));
    EXPECT_EQ(base, kRegion + 0x2000);
    EXPECT_EQ(entry, kRegion + 0x3000);
    EXPECT_EQ(pdb, nullptr);
}

TEST_F(ImageSearchTest, TheSearchEndsAtAPageTheTablesMarkNotPresent) {
    PlantImage(kHole, 0x1000); // beyond the hole: never read
    UINTN base = 0, entry = 0;
    const CHAR8* pdb = nullptr;
    EXPECT_FALSE(FindImageContaining(kRegion + 0x1800, &base, &entry, &pdb));
    DumpModuleImageInfo(kRegion + 0x1800);
    EXPECT_NE(Com1.output().find("!!!! Can't find image information. !!!!"), std::string::npos)
        << Com1.output();

    // Without paging every address is what it is: the same search reaches the header.
    simvm::machine().registers().Cr0 &= ~(1ull << 31);
    ASSERT_TRUE(FindImageContaining(kRegion + 0x1800, &base, &entry, &pdb));
    EXPECT_EQ(base, kHole);
}

TEST_F(ImageSearchTest, PresenceFollowsFiveLevelTablesWhenCr4SaysSo) {
    EXPECT_FALSE(AddressIsMappedPresent(kHole));
    EXPECT_TRUE(AddressIsMappedPresent(kHole + 0x1000));
    EXPECT_FALSE(AddressIsMappedPresent(0x40000000)); // beyond the PDPT's one entry
    Put<std::uint64_t>(kTables + 0x4000, kPml4 | 3);
    simvm::machine().registers().Cr3 = kTables + 0x4000;
    simvm::machine().registers().Cr4 |= 1u << 12;
    EXPECT_FALSE(AddressIsMappedPresent(kHole));
    EXPECT_TRUE(AddressIsMappedPresent(kHole + 0x1000));
    EXPECT_TRUE(AddressIsMappedPresent(0x200000));
}

} // namespace
