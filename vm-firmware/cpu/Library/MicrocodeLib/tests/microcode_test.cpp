// Microcode selection against iucode_tool: regions of updates built here (revisions, platform flags,
// extended signature tables, bad checksums) are handed to the tool, which names the update a processor
// must load; the firmware's scan must pick the same revision, and loading it must make MSR 0x8B report it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Library/MicrocodeLib.h"
#include "machine.h"

namespace {

// One entry of an update's extended table. Flags is a mask of platform bits like the one in the
// header, so 0x06 covers platform IDs 1 and 2.
struct ExtendedSignature {
    std::uint32_t Signature;
    std::uint32_t Flags;
};

// What BuildUpdate turns into the bytes of one update. TotalSize counts the 48-byte header, the
// data and the extended table, and must be a multiple of 4 because the sums go word by word.
struct UpdateRecipe {
    std::uint32_t Revision;
    std::uint32_t Signature;
    std::uint32_t Flags;
    std::uint32_t TotalSize = 1024; // data fills what the header and extended table leave
    std::vector<ExtendedSignature> Extended = {};
    // Stores a checksum that is one too high, so the words sum to 1. Use it without Extended
    // entries: the last balancing step of BuildUpdate would bring the sum back to 0.
    bool BadChecksum = false;
    // Overrides TotalSize. It does not combine with Extended, whose table would start at 48 + 2000
    // = 2048, the end of the buffer.
    bool LegacySize = false; // data size 0: 2,000 bytes in 2,048
};

// Copies through memcpy, so the offset needs no alignment. Nothing checks the bounds: at + 4 must
// not exceed the size.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

// Adds 32-bit words modulo 2^32, which is what lets a checksum bring a sum to exactly 0. The
// length must be a multiple of 4 and the range must lie inside the bytes.
std::uint32_t Sum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t length) {
    std::uint32_t sum = 0;
    for (std::size_t at = from; at < from + length; at += 4) {
        sum += WordAt(bytes, at);
    }
    return sum;
}

// Builds the image in a fixed order: data and header first, then the header checksum over them,
// then the table with checksums derived from the header's. Each checksum is computed while its own
// word is still 0.
std::vector<std::uint8_t> BuildUpdate(const UpdateRecipe& recipe) {
    const std::uint32_t total = recipe.LegacySize ? 2048 : recipe.TotalSize;
    // The table has a 20-byte head and 12 bytes per entry, so two entries take 44 bytes and leave
    // 2048 - 48 - 44 = 1956 bytes of data.
    const std::uint32_t table =
        recipe.Extended.empty() ? 0 : 20 + 12 * static_cast<std::uint32_t>(recipe.Extended.size());
    const std::uint32_t data = recipe.LegacySize ? 2000 : total - 48 - table;
    std::vector<std::uint8_t> bytes(total, 0);
    // The revision shifts the byte pattern, so updates of different revisions also differ in their
    // data.
    for (std::uint32_t i = 0; i < data; ++i) {
        bytes[48 + i] = static_cast<std::uint8_t>(i * 7 + recipe.Revision);
    }
    PutWord(bytes, 0, 1);
    PutWord(bytes, 4, recipe.Revision);
    PutWord(bytes, 8, 0x01012024);
    PutWord(bytes, 12, recipe.Signature);
    PutWord(bytes, 20, 1);
    PutWord(bytes, 24, recipe.Flags);
    PutWord(bytes, 28, recipe.LegacySize ? 0 : data);
    PutWord(bytes, 32, recipe.LegacySize ? 0 : total);
    // The checksum word and the table are still 0 here, so this is the negated sum of header and
    // data alone. A sum of 0x10 gives 0xFFFFFFF0.
    const std::uint32_t checksum = 0u - Sum(bytes, 0, total);
    PutWord(bytes, 16, recipe.BadChecksum ? checksum + 1 : checksum);
    if (!recipe.Extended.empty()) {
        const std::size_t at = 48 + data;
        PutWord(bytes, at, static_cast<std::uint32_t>(recipe.Extended.size()));
        // Signature, flags and checksum of an entry must add up to the same value as the header's
        // three. Putting an entry's words in place of the header's then leaves the update's sum
        // unchanged.
        const std::uint32_t header_sum = recipe.Signature + recipe.Flags + checksum;
        for (std::size_t i = 0; i < recipe.Extended.size(); ++i) {
            const std::size_t entry = at + 20 + 12 * i;
            PutWord(bytes, entry, recipe.Extended[i].Signature);
            PutWord(bytes, entry + 4, recipe.Extended[i].Flags);
            PutWord(bytes, entry + 8, header_sum - recipe.Extended[i].Signature - recipe.Extended[i].Flags);
        }
        // The table's own checksum is its second word. It has to follow the loop, since it covers
        // the entries.
        PutWord(bytes, at + 4, 0u - Sum(bytes, at, table));
        // The table is part of the update: its words must keep the whole update's sum at 0 as well.
        const std::uint32_t whole = Sum(bytes, 0, total);
        // The word at 48 is the first data word. Correcting the sum there leaves the header and
        // the table checksums as they are.
        PutWord(bytes, 48, WordAt(bytes, 48) - whole);
    }
    return bytes;
}

// Lays the updates end to end in recipe order without a gap: after one of 1024 bytes, the next
// starts at offset 1024.
std::vector<std::uint8_t> BuildRegion(const std::vector<UpdateRecipe>& recipes) {
    std::vector<std::uint8_t> region;
    for (const UpdateRecipe& recipe : recipes) {
        const std::vector<std::uint8_t> update = BuildUpdate(recipe);
        region.insert(region.end(), update.begin(), update.end());
    }
    return region;
}

// The revision iucode_tool selects for the processor (0: none), or -1 when it refuses the region.
long OracleRevision(const std::string& name, const std::vector<std::uint8_t>& region, std::uint32_t signature,
                    std::uint8_t platform_id) {
    // The case name keeps the files of different cases apart in the working directory.
    const std::string file = "microcode_oracle_" + name + ".bin";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the tool opens it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(region.data()), static_cast<std::streamsize>(region.size()));
    char filter[64];
    // The tool takes a mask of platform bits where the firmware takes a number: platform ID 2
    // becomes 0x04.
    std::snprintf(filter, sizeof(filter), "0x%08x,0x%02x", signature, 1u << platform_id);
    const std::string command = "iucode_tool -tb -l -s " + std::string(filter) + " " + file + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return -1;
    }
    long best = 0;
    char line[256];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        const char* rev = std::strstr(line, " rev 0x");
        if (rev != nullptr) {
            // Skipping five characters lands on the "0x", which strtol accepts in base 16. The
            // tool may list several updates, and the highest revision counts.
            best = std::max(best, std::strtol(rev + 5, nullptr, 16));
        }
    }
    // A non-zero exit status discards whatever was parsed, so a refusal cannot be mistaken for "no
    // update", which is 0. A missing tool also ends here, because the shell then exits with an
    // error.
    return pclose(pipe) == 0 ? best : -1;
}

// Maps "nothing found" to 0 as OracleRevision does, so the two results can be compared directly. A
// found patch is the address of the update's header inside the region, which must therefore
// outlive the call.
std::uint32_t ChosenRevision(const std::vector<std::uint8_t>& region, std::uint32_t signature,
                             std::uint8_t platform_id) {
    const MICROCODE_CPU_ID id{signature, platform_id, {}};
    const UINTN patch = MicrocodeFindPatch(reinterpret_cast<UINTN>(region.data()), region.size(), &id);
    return patch == 0 ? 0 : reinterpret_cast<const CPU_MICROCODE_HEADER*>(patch)->UpdateRevision;
}

constexpr std::uint32_t kSignature = 0x000906EA;

// PlatformId is the number, not the mask: 1 goes with recipes whose Flags contain 0x02. Expected
// is 0 when no update fits.
struct OracleCase {
    const char* Name;
    std::vector<UpdateRecipe> Updates;
    std::uint8_t PlatformId;
    std::uint32_t Expected;
};

// The highest revision wins only among updates that fit. In "platform_flags" platform ID 1 means
// bit 0x02, so 6 is chosen although 9 and 8 are present. In "extended_table" platform ID 2 means
// bit 0x04, which only the second extended entry (0x06) contains, so 11 is chosen through the
// table.
TEST(MicrocodeTest, TheScanChoosesTheUpdateIucodeToolSelects) {
    const OracleCase cases[] = {
        {"revisions", {{5, kSignature, 0x02}, {7, kSignature, 0x02, 4096}, {6, kSignature, 0x02}}, 1, 7},
        {"platform_flags", {{9, kSignature, 0x01}, {6, kSignature, 0x02}, {8, kSignature, 0x04}}, 1, 6},
        {"other_platform", {{9, kSignature, 0x01}}, 1, 0},
        {"other_signature", {{9, 0x000806EC, 0x02}}, 1, 0},
        {"extended_table",
         {{3, kSignature, 0x02}, {11, 0x000806EC, 0x01, 2048, {{0x000806EB, 0x01}, {kSignature, 0x06}}}},
         2,
         11},
        {"extended_other_flags",
         {{3, kSignature, 0x02}, {11, 0x000806EC, 0x01, 2048, {{kSignature, 0x01}}}},
         1,
         3},
        {"legacy_size", {{4, kSignature, 0x80, 0, {}, false, true}, {2, kSignature, 0x80}}, 7, 4},
    };
    for (const OracleCase& c : cases) {
        const std::vector<std::uint8_t> region = BuildRegion(c.Updates);
        const long oracle = OracleRevision(c.Name, region, kSignature, c.PlatformId);
        // Ends the whole test at the first refusal, as the comparisons below mean nothing without
        // the tool's answer.
        ASSERT_GE(oracle, 0) << c.Name << ": iucode_tool refused the region";
        // Checking the tool against the written value as well shows whether a mismatch comes from
        // the recipes or from the scan.
        EXPECT_EQ(oracle, c.Expected) << c.Name;
        EXPECT_EQ(ChosenRevision(region, kSignature, c.PlatformId), c.Expected) << c.Name;
    }
}

TEST(MicrocodeTest, AnUpdateWithABadChecksumIsPassedOver) {
    const std::vector<UpdateRecipe> good = {{5, kSignature, 0x02}, {6, kSignature, 0x02}};
    std::vector<UpdateRecipe> with_bad = good;
    // The corrupt update goes in the middle with the highest revision, giving 5, 9, 6. The scan
    // must neither take the 9 nor stop there, or it would miss the 6.
    with_bad.insert(with_bad.begin() + 1, UpdateRecipe{9, kSignature, 0x02, 1024, {}, true});
    // The tool refuses a region holding a corrupt update; without it, it names the one the scan must take.
    EXPECT_EQ(OracleRevision("bad_checksum", BuildRegion(with_bad), kSignature, 1), -1);
    EXPECT_EQ(OracleRevision("bad_checksum_removed", BuildRegion(good), kSignature, 1), 6);
    EXPECT_EQ(ChosenRevision(BuildRegion(with_bad), kSignature, 1), 6u);
}

// The updates fill 0 to 1023 and 4096 to 5119. The zeros between them hold no header, so the scan
// has to step over 1024, 2048 and 3072 to reach the second one.
TEST(MicrocodeTest, TheSpaceBetweenUpdatesIsPassedOverInKilobyteSteps) {
    std::vector<std::uint8_t> region(8192, 0);
    const std::vector<std::uint8_t> low = BuildUpdate({5, kSignature, 0x02});
    const std::vector<std::uint8_t> high = BuildUpdate({7, kSignature, 0x02});
    std::memcpy(region.data(), low.data(), low.size());
    std::memcpy(region.data() + 4096, high.data(), high.size());
    const MICROCODE_CPU_ID id{kSignature, 1, {}};
    const UINTN patch = MicrocodeFindPatch(reinterpret_cast<UINTN>(region.data()), region.size(), &id);
    // Compares the address instead of the revision, which pins down where the match was found.
    EXPECT_EQ(patch, reinterpret_cast<UINTN>(region.data()) + 4096);
}

TEST(MicrocodeTest, MalformedHeadersNeverMatch) {
    const MICROCODE_CPU_ID id{kSignature, 1, {}};
    std::vector<std::uint8_t> update = BuildUpdate({5, kSignature, 0x02, 2048, {{kSignature, 0x02}}});
    // The unchanged update must match first. Otherwise the refusals below could have some other
    // cause than the one argument each of them changes.
    EXPECT_TRUE(MicrocodeUpdateMatches(update.data(), update.size(), 0, &id, 1, TRUE));
    // Revision 5 against a best of 5 is refused: a candidate has to be strictly newer.
    EXPECT_FALSE(MicrocodeUpdateMatches(update.data(), update.size(), 5, &id, 1, TRUE))
        << "not above the best";
    EXPECT_FALSE(MicrocodeUpdateMatches(update.data(), 1024, 0, &id, 1, TRUE)) << "larger than the region";
    EXPECT_FALSE(MicrocodeUpdateMatches(update.data(), 40, 0, &id, 1, TRUE)) << "shorter than a header";

    // A data size beyond the total size less the header would put the extended table outside the
    // update: such an update never matches, even through an extended signature.
    const std::uint32_t signature_elsewhere = 0x000806EC;
    std::vector<std::uint8_t> overrun = BuildUpdate({5, signature_elsewhere, 0x01, 1024});
    // 984 bytes of data where at most 1024 - 48 = 976 fit, so the data would end at 48 + 984 =
    // 1032, 8 bytes behind the update.
    PutWord(overrun, 28, 1024 - 40);
    // The old checksum must be cleared before summing, or it would be counted into the new one.
    PutWord(overrun, 16, 0);
    PutWord(overrun, 16, 0u - Sum(overrun, 0, overrun.size()));
    // The larger buffer keeps offset 1032 inside the region, so the region's size gives no reason
    // for the refusal.
    std::vector<std::uint8_t> tail(2048, 0);
    std::memcpy(tail.data(), overrun.data(), overrun.size());
    PutWord(tail, 1024 - 40 + 48, 1); // what would be read as a one-entry table behind the update
    // The first entry follows the 20-byte table head, at 1032 + 20 = 1052. It names exactly the
    // processor asked for, so a matcher that trusted the data size would accept the update.
    PutWord(tail, 1024 - 40 + 48 + 20, kSignature);
    PutWord(tail, 1024 - 40 + 48 + 24, 0x02);
    EXPECT_FALSE(MicrocodeUpdateMatches(tail.data(), tail.size(), 0, &id, 1, FALSE));

    // 1000 is no multiple of 1024, 0xFFFFFC00 is one but far exceeds the buffer, and 0 stands
    // beside a data size of 976, unlike the legacy form, where both sizes are 0.
    const std::uint32_t total_sizes[] = {1000, 0xFFFFFC00, 0};
    for (std::uint32_t total : total_sizes) {
        std::vector<std::uint8_t> bad = BuildUpdate({5, kSignature, 0x02});
        PutWord(bad, 32, total);
        EXPECT_FALSE(MicrocodeUpdateMatches(bad.data(), bad.size(), 0, &id, 1, FALSE)) << total;
    }
}

TEST(MicrocodeTest, LoadingAnUpdateMakesTheProcessorReportItsRevision) {
    // The simulated machine is shared state, so the revision is 0 below only after a reset.
    simvm::machine().reset();
    const std::vector<std::uint8_t> update = BuildUpdate({0x2C, kSignature, 0x02});
    EXPECT_EQ(MicrocodeGetCurrentRevision(), 0u);
    MicrocodeLoadPatch(reinterpret_cast<UINTN>(update.data()));
    // The processor is given the address of the update's data, which lies 48 bytes behind the
    // header that MicrocodeLoadPatch receives.
    EXPECT_EQ(simvm::machine().read_msr(0x79), reinterpret_cast<UINTN>(update.data()) + 48);
    EXPECT_EQ(MicrocodeGetCurrentRevision(), 0x2Cu);

    // When the processor refuses an update, the reported revision must stay at the one loaded
    // before, here 0x2C and not 0x2D.
    simvm::machine().processor().RejectsMicrocode = true;
    const std::vector<std::uint8_t> newer = BuildUpdate({0x2D, kSignature, 0x02});
    MicrocodeLoadPatch(reinterpret_cast<UINTN>(newer.data()));
    EXPECT_EQ(MicrocodeGetCurrentRevision(), 0x2Cu);
}

TEST(MicrocodeTest, ThePlatformIdComesFromMsr17UnlessAmd) {
    simvm::GuestConfig config = simvm::GuestConfig::of(simvm::GuestKind::Plain);
    // CPUID leaf 1 returns the processor signature in EAX, the first of the four registers.
    config.Cpuid[{1, 0}] = simvm::CpuidResult{kSignature, 0, 0, 0};
    simvm::machine().reset(config);
    // The platform ID occupies bits 50 to 52 of this MSR. The write has to follow the reset that
    // installs the configuration.
    simvm::machine().write_msr(0x17, 5ull << 50);
    const MICROCODE_CPU_ID id = MicrocodeGetCpuId();
    EXPECT_EQ(id.ProcessorSignature, kSignature);
    EXPECT_EQ(id.PlatformId, 5u);
}

} // namespace
