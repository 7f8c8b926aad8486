// EarlySafeWriteCheck on NV images that fv-build makes: which work spaces publish a last write, where it
// points, the copy in the spare area, the older signature, and work spaces whose sizes do not fit.
#include "pei_module_fixture.h"

#include "Guid/FtwLastWrite.h"

namespace {

// Expected addresses follow from this base: the work space is at base + 0x41000 and 0x1000 long,
// the spare area at base + 0x42000 and 0x42000 long. The at= values in the statements count from
// the same base.
constexpr std::uint64_t kFlash = 0x20000000;
constexpr const char* kCaller = "caller=5C4F9E2B-1A3D-4E6F-8B7A-0C1D2E3F4A5B";

// Flash bits are cleared as a step finishes, so a lower state means more progress. A write header
// in state 0xFC is open and in 0xF8 complete. A record in 0xFE has no complete spare copy yet, in
// 0xFC has the spare copy but not the target, and in 0xF8 has both.
class LastWriteTest : public pei_module_test::PeiModuleFixture {
protected:
    // The flash information HOB has to be there before the module runs, because without it the
    // module falls back to its default addresses instead of the image placed here.
    EFI_STATUS Check(const std::string& flash_statements) {
        FlashPlace("flash nv\n  nv-volume\n  store auth\n" + flash_statements, kFlash);
        FlashInfoHobAdd(kFlash);
        return RunModule(MODULE_EarlySafeWriteCheck, "EarlySafeWriteCheck", "EarlySafeWriteCheckEntry");
    }
    std::vector<FtwLastWriteHob> LastWrites() {
        std::vector<FtwLastWriteHob> found;
        for (UINT8* data : GuidHobData(gFtwLastWriteGuid)) {
            FtwLastWriteHob entry{};
            std::memcpy(&entry, data, sizeof(entry));
            found.push_back(entry);
        }
        return found;
    }
};

TEST_F(LastWriteTest, NothingToPublishStillInstallsThePpi) {
    struct Case {
        const char* what;
        std::string statements;
    };
    // In the second case the walk passes both records, as their targets are written, and ends on
    // the last one. Its state 0xF8 has the target bit cleared too, so nothing is published.
    const Case cases[] = {
        {"every write header complete", std::string("  working-block\n  write state=0xF8 ") + kCaller +
                                            "\n  record state=0xF8\n  write state=0xF8 private-size=8\n  "
                                            "record state=0xF8 private=0102030405060708\n"},
        {"the last record of an open write done on both sides",
         std::string("  working-block\n  write state=0xFC ") + kCaller +
             "\n  record state=0xF8\n  record state=0xF8\n"},
        {"spare not complete yet", "  working-block\n  write state=0xFC\n  record state=0xFE\n"},
        {"older signature, nothing recorded", "  working-block signature=old\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Check adds a flash information HOB each time and a second one would assert, so each case
        // needs the fresh HOB list that SetUp gives it.
        SetUp();
        EXPECT_EQ(Check(c.statements), EFI_SUCCESS);
        EXPECT_TRUE(LastWrites().empty());
        // The PPI and the last-write HOB share one GUID. The PPI tells that the check has run, the
        // HOB that there is something to recover, so the first must appear without the second.
        EXPECT_TRUE(HasPpi(gFtwLastWriteGuid));
        EXPECT_EQ(Ppi(gFtwLastWriteGuid), nullptr); // no interface
        // The older signature does log a signature error, but the work space is still accepted, so
        // the search of the spare area and its "invalid" message must not be reached.
        EXPECT_EQ(Console().find("invalid"), std::string::npos) << Console();
        EXPECT_EQ(assertions_, 0u);
        UnloadModules();
    }
}

// The walk skips the completed first write and stops in the open one at its second record, the
// first whose target is not written. The third record, in state 0xFE, is not looked at.
TEST_F(LastWriteTest, SpareCompleteTargetNotPointsAtTheSpareBase) {
    ASSERT_EQ(
        Check(std::string("  working-block\n  write state=0xF8\n  record state=0xF8\n  write state=0xFC ") +
              kCaller + "\n  record state=0xF8\n  record state=0xFC relative=0\n  record state=0xFE\n"),
        EFI_SUCCESS);
    const auto writes = LastWrites();
    ASSERT_EQ(writes.size(), 1u);
    // The target is the spare base plus the record's relative offset, here 0, so both addresses
    // are equal.
    EXPECT_EQ(writes[0].TargetAddress, 0x20042000u);
    EXPECT_EQ(writes[0].SpareAddress, 0x20042000u);
    EXPECT_EQ(writes[0].Length, 0x42000u);
    EXPECT_NE(
        Console().find("SafeWriteProbe last write data: TargetAddress - 0x20042000 SpareAddress - 0x20042000 "
                       "Length - 0x42000\n"),
        std::string::npos)
        << Console();
}

TEST_F(LastWriteTest, NegativeRelativeOffsetPointsBelowTheSpare) {
    ASSERT_EQ(Check("  working-block\n  write state=0xFC\n  record state=0xFC relative=-0x42000\n"),
              EFI_SUCCESS);
    const auto writes = LastWrites();
    ASSERT_EQ(writes.size(), 1u);
    // The signed offset is added to the spare base modulo 2^64: 0x20042000 - 0x42000 = 0x20000000.
    EXPECT_EQ(writes[0].TargetAddress, 0x20000000u);
}

TEST_F(LastWriteTest, ErasedWorkSpaceWithAValidCopyAtTheTopOfTheSpare) {
    // The working block region (0x41000 bytes up to the work space's end) copied to the spare's start puts
    // the work space's copy at spare + 0x41000, the highest place the search looks.
    ASSERT_EQ(Check("  working-block state=0xFF\n  working-block at=0x83000\n"), EFI_SUCCESS);
    const auto writes = LastWrites();
    ASSERT_EQ(writes.size(), 1u);
    // The search starts at offset 0x42000 - 0x1000 = 0x41000 and matches at once. Taking that
    // offset from the work space address gives the target that corresponds to the spare's first
    // byte, 0x20000000.
    EXPECT_EQ(writes[0].TargetAddress, 0x20041000u - (0x42000u - 0x1000u));
    EXPECT_EQ(writes[0].SpareAddress, 0x20042000u);
    EXPECT_EQ(writes[0].Length, 0x42000u);
    EXPECT_NE(Console().find("SafeWriteProbe: Work block header valid bit check error\n"), std::string::npos);
    EXPECT_NE(Console().find("SafeWriteProbe: workspace in spare block is at 0x20083000.\n"),
              std::string::npos);
}

TEST_F(LastWriteTest, CopyFoundLowerInTheSpare) {
    // A queue size of 0 fails the size check after the state check has passed. The copy is at
    // spare offset 0x10, one 16-byte step above the end of the downward search, which gives the
    // target 0x20040FF0.
    ASSERT_EQ(Check("  working-block queue-size=0\n  working-block at=0x42010\n"), EFI_SUCCESS);
    const auto writes = LastWrites();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].TargetAddress, 0x20041000u - 0x10);
    EXPECT_NE(Console().find("SafeWriteProbe: Work block header WriteQueueSize check error\n"),
              std::string::npos);
}

TEST_F(LastWriteTest, BothInvalid) {
    // The first image has no copy in the spare area. The second has one whose signature matches
    // but whose state is bad, and the search ends at that first match.
    for (const char* statements :
         {"  working-block state=0xFC\n", "  working-block state=0xFF\n  working-block "
                                          "at=0x83000 state=0xFC\n"}) {
        SetUp();
        EXPECT_EQ(Check(statements), EFI_SUCCESS);
        EXPECT_TRUE(LastWrites().empty());
        EXPECT_TRUE(HasPpi(gFtwLastWriteGuid));
        EXPECT_NE(Console().find("SafeWriteProbe: Both working and spare block are invalid.\n"),
                  std::string::npos)
            << Console();
        UnloadModules();
    }
}

TEST_F(LastWriteTest, OlderSignatureWithARecordedWriteAsserts) {
    EXPECT_EQ(Check("  working-block signature=old\n  write state=0xFC\n  record state=0xFC\n"), EFI_SUCCESS);
    EXPECT_NE(Console().find("SafeWriteProbe: Work block header signature check error, it should be "
                             "gMervoWorkingBlockSignatureGuid\n"),
              std::string::npos);
    EXPECT_NE(Console().find("SafeWriteProbe: Old format FTW structure can't be handled\n"),
              std::string::npos);
    // The first byte after the header is no longer 0xFF, so the old format is refused with one
    // assertion. Execution goes on from there to the spare search, and the entry point still
    // succeeds.
    EXPECT_EQ(assertions_, 1u);
    EXPECT_TRUE(LastWrites().empty());
}

// Sizes from flash: a write count that makes the next header wrap around, records past the work space, and a
// private size that overflows a record's size all end the walk with nothing reported.
TEST_F(LastWriteTest, SizesThatDoNotFitEndTheWalk) {
    // The record in state 0xFC behind the oversized count would be published if the walk reached
    // it, so an empty result shows that the walk stopped at the count.
    const char* cases[] = {
        "  working-block\n  write state=0xF8 count=0x0666666666666667\n  write state=0xFC\n  record "
        "state=0xFC\n",
        "  working-block\n  write state=0xFC count=200\n  record state=0xF8\n",
        "  working-block\n  write state=0xFC count=1 private-size=0xFFFFFFFFFFFFFFF0\n",
    };
    for (const char* statements : cases) {
        SCOPED_TRACE(statements);
        SetUp();
        EXPECT_EQ(Check(statements), EFI_SUCCESS);
        EXPECT_TRUE(LastWrites().empty());
        EXPECT_TRUE(HasPpi(gFtwLastWriteGuid));
        EXPECT_EQ(assertions_, 0u);
        UnloadModules();
    }
}

TEST_F(LastWriteTest, TwoFlashInformationHobs) {
    // Check adds the second HOB. The module asserts once and carries on with the first, which
    // describes the same flash.
    FlashInfoHobAdd(kFlash);
    EXPECT_EQ(Check("  working-block\n"), EFI_SUCCESS);
    EXPECT_NE(Console().find("ERROR: Found two variable flash information HOBs\n"), std::string::npos);
    EXPECT_EQ(assertions_, 1u);
}

} // namespace
