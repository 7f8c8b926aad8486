// The waking transfer the FACS asks for: 64-bit only with a version-2 FACS that both sides mark, 32-bit at
// the low half of the extended vector otherwise, 16-bit at the plain vector, nothing without a vector.
#include <gtest/gtest.h>

#include "WakingVector.h"

namespace {

struct Case {
    const char* Name;
    std::uint32_t Signature;
    std::uint8_t Version;
    std::uint32_t Flags, OspmFlags;
    std::uint32_t Vector;
    std::uint64_t XVector;
    WAKING_TRANSFER_MODE Mode;
    std::uint64_t Expected;
};

TEST(WakingVectorTest, TheFacsChoosesTheMode) {
    constexpr std::uint32_t facs = 0x53434146; // "FACS"
    const Case cases[] = {
        {"version 2, both mark 64-bit", facs, 2, 2, 1, 0x9000, 0x1'0000'8000, WAKING_TRANSFER_MODE::Long64,
         0x1'0000'8000},
        {"version 1 with X vector: 32-bit low half", facs, 1, 2, 1, 0, 0x1'0000'8000,
         WAKING_TRANSFER_MODE::Protected32, 0x8000},
        {"version 2 without OSPM bit 0: 32-bit", facs, 2, 2, 0, 0, 0x7000, WAKING_TRANSFER_MODE::Protected32,
         0x7000},
        {"version 2 without firmware bit 1: 32-bit", facs, 2, 0, 1, 0, 0x7000,
         WAKING_TRANSFER_MODE::Protected32, 0x7000},
        {"only the 32-bit field: 16-bit", facs, 2, 2, 1, 0x9A000, 0, WAKING_TRANSFER_MODE::Real16, 0x9A000},
        {"no vector", facs, 2, 2, 1, 0, 0, WAKING_TRANSFER_MODE::None, 0},
        {"not a FACS", 0x50434146, 2, 2, 1, 0x9000, 0, WAKING_TRANSFER_MODE::None, 0},
    };
    for (const Case& c : cases) {
        ACPI_FACS_WAKE_FIELDS table{};
        table.Signature = c.Signature;
        table.Version = c.Version;
        table.Flags = c.Flags;
        table.OspmFlags = c.OspmFlags;
        table.FirmwareWakingVector = c.Vector;
        table.XFirmwareWakingVector = c.XVector;
        const WAKING_TRANSFER transfer = ChooseWakingTransfer(&table);
        EXPECT_EQ(transfer.Mode, c.Mode) << c.Name;
        EXPECT_EQ(transfer.Vector, c.Expected) << c.Name;
    }
    EXPECT_EQ(ChooseWakingTransfer(nullptr).Mode, WAKING_TRANSFER_MODE::None);
}

} // namespace
