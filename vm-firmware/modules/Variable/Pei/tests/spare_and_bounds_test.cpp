// The NV store after an interrupted fault-tolerant write (all of it, or the part above the target, read from
// the spare area, within the spare copy's length), and stores and variables whose sizes from flash do not
// fit: they are invisible, the walk ends, and nothing is read past them.
#include "variable_fixture.h"

#include "../EarlyVariableReader.h"

#include <memory>

namespace {

using namespace variable_test;

const std::string kVariables = std::string("  variable Lang ") + kVendor + " data=656E67\n";

TEST_F(VariableFixture, WholeVolumeFromTheSpareWhenTheTargetIsTheBase) {
    // The spare holds the volume as it should be; the volume itself is half erased.
    Start(std::string("  nv-volume\n  store auth\n") + kVariables + "  variable Timeout " + kVendor +
              " data=0500\n  working-block\n  write state=0xFC\n  record state=0xFC relative=-0x42000\n"
              "  copy 0 0x40000 0x42000\n  fill 0 0x40000 0x00\n",
          true);
    EXPECT_EQ(Value(u"Timeout"), Bytes({5, 0}));
    EXPECT_NE(Console().find("EarlyVariableReader: NV storage is backed up in spare block: 0x20042000\n"),
              std::string::npos)
        << Console();
    EXPECT_EQ(Value(u"Lang"), Bytes({'e', 'n', 'g'}));
    EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"Lang", u"Timeout"}));
    EXPECT_EQ(assertions_, 0u);
}

// A variable whose header starts 8 bytes below the target 0x1000 into the volume: its first 8 header bytes
// are in place, the rest of it and everything behind it in the spare area (the target itself was zeroed).
// Lang ends at 0xB0; Filler's data (from 0xFC) fills up to 0xFF8.
const std::string kStraddle = std::string("  nv-volume\n  store auth\n") + kVariables + "  variable Filler " +
                              kVendor + " data-size=0xEFC\n  variable Straddle " + kVendor +
                              " at=0xFF8 data=0102030405\n  variable Behind " + kVendor +
                              " data=0A0B\n  copy 0x1000 0x1000 0x42000\n  fill 0x1000 0x1000 0x00\n";

TEST_F(VariableFixture, HeaderBelowTheTargetIsAssembledFromBothPlaces) {
    Start(kStraddle + "  working-block\n  write state=0xFC\n  record state=0xFC relative=-0x41000\n", true);
    EXPECT_EQ(Value(u"Straddle"), Bytes({1, 2, 3, 4, 5}));
    EXPECT_NE(
        Console().find("EarlyVariableReader: High partial NV storage from offset: 1000 is backed up in spare "
                       "block: 0x20042000\n"),
        std::string::npos)
        << Console();
    EXPECT_EQ(Value(u"Behind"), Bytes({0xA, 0xB}));
    EXPECT_EQ(Value(u"Lang"), Bytes({'e', 'n', 'g'}));
    EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"Lang", u"Filler", u"Straddle", u"Behind"}));
    const auto buffers = GuidHobData(gVariableHeaderBufferGuid);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0][0], 0xAA); // the start marker, from in place
    EXPECT_EQ(buffers[0][1], 0x55);
    EXPECT_EQ(buffers[0][2], 0x3F);
}

TEST_F(VariableFixture, RedirectedBytesStayInsideTheSpareCopy) {
    // The last write's copy is only 0x10 bytes long: nothing from 0x10 past the target can be read.
    const FtwLastWriteHob last{kFlash + 0x1000, kFlash + 0x42000, 0x10};
    GuidHobAdd(gFtwLastWriteGuid, &last, sizeof(last));
    Start(kStraddle);
    EXPECT_EQ(Value(u"Lang"), Bytes({'e', 'n', 'g'}));
    EXPECT_EQ(Value(u"Straddle"), std::nullopt);
    EXPECT_EQ(Value(u"Behind"), std::nullopt);
    EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"Lang", u"Filler"}));
}

TEST_F(VariableFixture, StoreThatDoesNotFitItsRegionIsInvisible) {
    Start(std::string("  nv-volume\n  store auth size=0x40000\n") + kVariables);
    EXPECT_EQ(Value(u"Lang"), std::nullopt);
    EXPECT_TRUE(List().empty());
    EXPECT_NE(Console().find("does not fit its region"), std::string::npos) << Console();
}

TEST_F(VariableFixture, VolumeHeaderLengthPastTheRegionIsCorrupted) {
    const NvFlashInfo info{0, kFlash, 0x1000, kFlash + 0x42000, 0x42000, kFlash + 0x41000, 0x1000};
    GuidHobAdd(gNvFlashInfoHobGuid, &info, sizeof(info));
    FlashPlace(std::string("flash nv\n  nv-volume header-length=0x2000\n  store auth\n") + kVariables,
               kFlash);
    ASSERT_EQ(RunModule(MODULE_EarlyVariableReader, "EarlyVariableReader", "EarlyVariableReaderEntry"),
              EFI_SUCCESS);
    ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI*>(Ppi(gEfiPeiReadOnlyVariable2PpiGuid));
    EXPECT_EQ(Value(u"Lang"), std::nullopt);
    EXPECT_NE(Console().find("Firmware Volume for Variable Store is corrupted\n"), std::string::npos);
}

TEST_F(VariableFixture, SizesPastTheStoreEndTheWalk) {
    for (const char* sizes : {"name-size=0x7FFFFFF0", "data-size=0xFFFFFFF0", "name-size=0xFFFFFFF0"}) {
        SCOPED_TRACE(sizes);
        SetUp();
        Start(std::string("  nv-volume\n  store auth\n") + kVariables + "  variable Broken " + kVendor + " " +
              sizes + " data=01\n  variable After " + kVendor + " data=02\n");
        EXPECT_EQ(Value(u"Lang"), Bytes({'e', 'n', 'g'}));
        EXPECT_EQ(Value(u"Broken"), std::nullopt);
        EXPECT_EQ(Value(u"After"), std::nullopt);
        EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"Lang"}));
        EXPECT_EQ(assertions_, 0u);
        UnloadModules();
    }
}

TEST_F(VariableFixture, LiveVariableWithoutANameIsNeitherMatchedNorListed) {
    // Its header says NameSize 0 and 4 data bytes: the next variable starts 60 + 4 bytes after it.
    Start(std::string("  nv-volume\n  store auth\n  variable - ") + kVendor + " name-size=0 data-size=4\n" +
          "  variable After " + kVendor + " at=0xA4 data=02\n");
    EXPECT_EQ(Value(u"After"), Bytes({2}));
    EXPECT_EQ(Names(List()), (std::vector<std::u16string>{u"After"}));
    EXPECT_EQ(assertions_, 0u);
}

TEST_F(VariableFixture, CallersNameIsNotReadPastItsEnd) {
    // The variable's header claims a 16-byte name that begins "Ab" and its terminator.
    Start(std::string("  nv-volume\n  store auth\n  variable Ab ") + kVendor + " name-size=16 data=01\n");
    const auto name = std::make_unique<CHAR16[]>(3);
    name[0] = u'A';
    name[1] = u'b';
    name[2] = 0;
    UINTN size = 0;
    EXPECT_EQ(ppi_->GetVariable(ppi_, name.get(), &kVendorGuid, nullptr, &size, nullptr), EFI_NOT_FOUND);
}

} // namespace
