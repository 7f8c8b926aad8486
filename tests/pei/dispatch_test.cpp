// The dispatcher seen from the PEIMs: apriori order, dependency expressions, shadow registration before and
// after memory, the progress codes around each PEIM, the security check, delayed dispatch, the reset
// service without its PPIs, and what the core and the PEIMs print.
#include "pei_suite.h"

#include "guid_text.h"

#include <algorithm>
#include <cstring>

using namespace pei_suite;
using simvm::pei::BootConfig;
using simvm::pei::BootReport;
using simvm::pei::BootResult;
using simvm::pei::PeimRecord;

namespace {

// Makes a file GUID from n padded to two digits: Guid(1) ends in 000000000101, which keeps it
// apart from MemoryPeim's GUID ending in 000000000001. Keep n within 0 to 99, since a third digit
// would make the last group 13 characters long.
std::string Guid(int n) {
    char text[40];
    std::snprintf(text, sizeof(text), "A0000000-0000-4000-8000-0000000001%02d", n);
    return text;
}

// The names of the PEIMs in the order they ran (first calls only).
std::vector<std::string> Order(const BootReport& report) {
    std::vector<std::string> names;
    for (const auto& entry : report.dispatch) {
        // A shadow call is recorded with another `how` and a refused PEIM with another `result`,
        // so neither adds a name.
        if (entry.how == "dispatch" && entry.result == "returned") {
            names.push_back(entry.name);
        }
    }
    return names;
}

// Returns the first entry that matches, whatever its result, so a refused load is found too. The
// pointer leads into report.dispatch and must not outlive the report; it is null when nothing
// matches, which is why the tests assert on it before use.
const simvm::pei::DispatchEntry* Find(const BootReport& report, const std::string& name,
                                      const std::string& how) {
    for (const auto& entry : report.dispatch) {
        if (entry.name == name && entry.how == how) {
            return &entry;
        }
    }
    return nullptr;
}

// The status records (kind 2) a file's call left: the status of each order it ran.
std::vector<std::uint64_t> Statuses(const BootReport& report, std::uint64_t handle, std::uint32_t call) {
    std::vector<std::uint64_t> statuses;
    for (const PeimRecord& record : report.RecordsOf(2)) {
        // Call 1 is the ordinary dispatch and call 2 the one that follows a shadow registration;
        // without the call number the statuses of both would run together.
        if (record.file == handle && record.call == call) {
            statuses.push_back(record.b);
        }
    }
    return statuses;
}

TEST(DispatchTest, AprioriNamesRunFirstInTheirOrderAndTheRestInFileOrder) {
    // The apriori file names a missing PEIM and one PEIM twice: both are passed over.
    const std::string files = Peim(Guid(1), "First", "") + Peim(Guid(2), "Second", "") +
                              Peim(Guid(3), "Third", "") + MemoryPeim() + "apriori " + Guid(3) +
                              " A0000000-0000-4000-8000-0000000009FF " + Guid(3) + " " + Guid(2) + "\n";
    const BootReport report = BootFiles(files);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_TRUE(report.assertions.empty()) << Describe(report);
    // Third and Second come from the apriori names, First and MemoryPeim follow as they lie in the
    // volume.
    EXPECT_EQ(Order(report), (std::vector<std::string>{"Third", "Second", "First", "MemoryPeim"}));
}

// The bytes of a GUID as a volume holds them, as fv-build's hex words.
std::string GuidHex(const std::string& text) {
    // The text has to be a well-formed GUID, because the parsed value is dereferenced directly.
    const auto guid = simvm::pei::ParseGuid(text);
    std::string hex;
    char byte[3];
    for (std::size_t i = 0; i < sizeof(GUID); ++i) {
        // The bytes are taken in memory order, so on a little-endian host the first three fields
        // come out reversed: A0000000 becomes 000000A0. Each byte needs two digits and the
        // terminator, hence the buffer of three.
        std::snprintf(byte, sizeof(byte), "%02X", reinterpret_cast<const std::uint8_t*>(&*guid)[i]);
        hex += byte;
    }
    return hex;
}

TEST(DispatchTest, TheAprioriNamesAreCountedFromTheirSectionNotTheFile) {
    // A second section after the names lines a PEIM's name up where a count from the file's data size would
    // read a third name.
    const std::string files =
        Peim(Guid(1), "First", "") + Peim(Guid(2), "Second", "") + Peim(Guid(3), "Third", "") + MemoryPeim() +
        "file 1B45CC0A-156A-428A-AF62-49864DA0E6E6 freeform\n  raw " + GuidHex(Guid(3)) +
        "\n  section 0x1A 000000000000000000000000" + GuidHex(Guid(2)) + "\n";
    const BootReport report = BootFiles(files);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    // First before Second is the proof: had Guid(2) been read as an apriori name, Second would
    // have run ahead of First.
    EXPECT_EQ(Order(report), (std::vector<std::string>{"Third", "First", "Second", "MemoryPeim"}));
}

TEST(DispatchTest, DependencyExpressionsHoldPeimsBackUntilTheyAreTrue) {
    const std::string installed = "A1000000-0000-4000-8000-000000000001";
    const std::string never = "A1000000-0000-4000-8000-000000000002";
    const std::string files = Peim(Guid(1), "WaitsForInstaller", "", "  depex PUSH " + installed + " END\n") +
                              Peim(Guid(2), "WaitsForever", "", "  depex PUSH " + never + " END\n") +
                              Peim(Guid(3), "TwoOperands", "", "  depex TRUE TRUE END\n") +
                              Peim(Guid(4), "InvalidOpcode", "", "  depex-bytes 09 06 08\n") +
                              Peim(Guid(5), "TrueEnd", "", "  depex TRUE END\n") +
                              Peim(Guid(6), "Installer", "install " + installed) + MemoryPeim();
    const BootReport report = BootFiles(files);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    // The first pass runs TrueEnd, Installer and MemoryPeim; WaitsForInstaller lies ahead of
    // Installer in the volume, so its turn comes on a later pass. The exact list also shows that
    // WaitsForever, TwoOperands and InvalidOpcode did not run: an expression that leaves two
    // operands at END does not count as true.
    EXPECT_EQ(Order(report),
              (std::vector<std::string>{"TrueEnd", "Installer", "MemoryPeim", "WaitsForInstaller"}))
        << "a later pass ran the PEIM whose PPI was installed after it";
}

TEST(DispatchTest, ShadowRegistrationBeforeMemoryIsServedAfterTheMigrationAndAfterMemoryAtOnce) {
    // EarlyShadow registers in call 1 and tries again in call 2. LateShadow first passes a handle
    // that is not its own, then registers properly. MemoryPeim stands between them, so one
    // registers before permanent memory and the other after it.
    const std::string files = Peim(Guid(1), "EarlyShadow", "shadow; 2: shadow") + MemoryPeim() +
                              Peim(Guid(2), "LateShadow", "shadow-other; shadow") +
                              Peim(Guid(3), "AfterLate", "");
    const BootReport report = BootFiles(files);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);

    const auto* early = Find(report, "EarlyShadow", "shadow");
    ASSERT_NE(early, nullptr) << Describe(report);
    EXPECT_EQ(early->where, "memory");
    EXPECT_EQ(Statuses(report, early->handle, 1), std::vector<std::uint64_t>{0});
    EXPECT_EQ(Statuses(report, early->handle, 2), std::vector<std::uint64_t>{0x8000000000000014})
        << "EFI_ALREADY_STARTED";

    // After memory the second call comes right after the first, in the same copy, before the next PEIM.
    const auto* late = Find(report, "LateShadow", "dispatch");
    const auto* after = Find(report, "AfterLate", "dispatch");
    ASSERT_NE(late, nullptr) << Describe(report);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(Statuses(report, late->handle, 1), (std::vector<std::uint64_t>{0x800000000000000E, 0}))
        << "another file's handle is EFI_NOT_FOUND";
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries; // (file, call) in the order they ran
    // Zero means that no entry address has been seen yet; from the second record on, the address
    // must equal the one before.
    std::uint64_t late_entry = 0;
    for (const PeimRecord& record : report.RecordsOf(1)) {
        entries.emplace_back(record.file, record.call);
        if (record.file == late->handle) {
            EXPECT_TRUE(late_entry == 0 || late_entry == record.entry) << "both calls in one copy";
            late_entry = record.entry;
        }
    }
    // Find LateShadow's first call, then check its neighbours. Each position is compared with
    // end() before it is dereferenced or stepped past, so a missing record fails the test instead
    // of reading beyond the vector.
    const auto first = std::find(entries.begin(), entries.end(), std::make_pair(late->handle, 1u));
    ASSERT_NE(first, entries.end());
    ASSERT_NE(first + 1, entries.end());
    EXPECT_EQ(*(first + 1), std::make_pair(late->handle, 2u));
    ASSERT_NE(first + 2, entries.end());
    EXPECT_EQ(*(first + 2), std::make_pair(after->handle, 1u));
}

TEST(DispatchTest, EachPeimRunsBetweenTwoProgressCodesCarryingItsHandle) {
    const BootReport report = BootFiles(Peim(Guid(1), "Reported", "") + MemoryPeim());
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    const auto* peim = Find(report, "Reported", "dispatch");
    ASSERT_NE(peim, nullptr);
    const GUID handle_data_type = {
        0x335984BD, 0xE805, 0x409A, {0xB8, 0xF8, 0xD2, 0x7E, 0xCE, 0x5F, 0xF7, 0xA6}};
    // The same GUID as kCoreFile, in binary form: the codes must name the core's file as their
    // caller.
    const GUID core = {0x52C05B14, 0x0B98, 0x496C, {0xBC, 0x3B, 0x04, 0xB5, 0x02, 0x11, 0xD6, 0x80}};
    // Both values are also looked up among the codes of other PEIMs, so the match goes by the
    // handle in the data and not by position.
    for (const std::uint32_t value : {0x03020002u, 0x03020003u}) {
        const auto codes = report.CodesWithValue(value);
        const auto mine =
            std::find_if(codes.begin(), codes.end(), [&](const simvm::pei::StatusCodeEntry* code) {
                std::uint64_t handle = 0;
                // Data of any other size is not copied and leaves the handle at 0, which keeps the
                // copy within the buffer.
                if (code->data.size() == 8) {
                    std::memcpy(&handle, code->data.data(), 8);
                }
                return handle == peim->handle;
            });
        ASSERT_NE(mine, codes.end()) << std::hex << value << "\n" << Describe(report);
        EXPECT_EQ((*mine)->type, 1u);
        ASSERT_TRUE((*mine)->data_type.has_value());
        EXPECT_EQ(std::memcmp(&*(*mine)->data_type, &handle_data_type, 16), 0);
        ASSERT_TRUE((*mine)->caller.has_value());
        EXPECT_EQ(std::memcmp(&*(*mine)->caller, &core, 16), 0);
    }
}

TEST(DispatchTest, ASecurityViolationKeepsAPeimWaiting) {
    // The security PPI is seen from the first notification pass on, after the first PEIM.
    BootConfig config;
    config.ppis.security = true;
    // MemoryPeim comes first in these volumes so that it runs before the PPI is consulted;
    // otherwise the refusal would hit it too and the boot would get no permanent memory.
    config.security_status = 0x800000000000001A; // EFI_SECURITY_VIOLATION
    const BootReport refused = BootFiles(MemoryPeim() + Peim(Guid(1), "Refused", ""), config);
    ASSERT_EQ(refused.result, BootResult::DxeIpl) << Describe(refused);
    EXPECT_EQ(Order(refused), std::vector<std::string>{"MemoryPeim"}) << Describe(refused);
    // Shows that the PPI was really asked, so the missing PEIM is not absent for some other
    // reason.
    EXPECT_FALSE(refused.CallsOf("Security").empty());

    // The status goes back to success so that the deferral alone can hold the PEIM back. BootFiles
    // takes the config by value, so the boot volume it inserts does not pile up over the three
    // boots.
    config.security_status = 0;
    config.security_defers = true;
    const BootReport deferred = BootFiles(MemoryPeim() + Peim(Guid(1), "Deferred", ""), config);
    EXPECT_EQ(Order(deferred), std::vector<std::string>{"MemoryPeim"}) << "a deferral is a violation";

    // The counter-check: with the PPI still present but agreeing, the PEIM runs.
    config.security_defers = false;
    const BootReport allowed = BootFiles(MemoryPeim() + Peim(Guid(1), "Allowed", ""), config);
    EXPECT_EQ(Order(allowed), (std::vector<std::string>{"MemoryPeim", "Allowed"}));
}

TEST(DispatchTest, DelayedEntriesRunBetweenPeimsAndTheEndOfPeiDrainsThem) {
    const std::string group = "A2000000-0000-4000-8000-000000000001";
    const std::string files =
        Peim(Guid(1), "Delays", "delay 0 then 300; delay 200000; delay 50 group " + group) +
        Peim(Guid(2), "Waits", "wait " + group) + MemoryPeim() + Peim(Guid(3), "Longest", "delay 4000000");
    const BootReport report = BootFiles(files);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_TRUE(report.assertions.empty()) << Describe(report);
    EXPECT_TRUE(report.ConsoleHas("PeiDelayedDispatchRegister  Adding dispatch Entry\n"));
    EXPECT_TRUE(report.ConsoleHas("Delayed dispatch Function returned delay=300\n"))
        << "the delay-0 entry ran at once";
    EXPECT_TRUE(report.ConsoleHas("Delayed dispatch on " + group + ". Count="));
    EXPECT_TRUE(report.ConsoleHas("PeiDelayedDispatchOnEndOfPei Count of dispatch cycles is "));
    // Every entry ran out before the DXE IPL: each left one "returned delay=0".
    std::size_t finished = 0;
    // Stepping one character past each hit keeps the search from finding it again. The newline in
    // the pattern rules out "delay=300", so the first entry counts once, when it finally returns
    // 0.
    for (std::size_t at = 0;
         (at = report.console.find("Function returned delay=0\n", at)) != std::string::npos; ++at) {
        ++finished;
    }
    // Three entries from Delays and one from Longest.
    EXPECT_EQ(finished, 4u) << Describe(report);
    EXPECT_LT(report.console.find("Function returned delay=0\n"), report.console.find("DXE IPL Entry"));
}

TEST(DispatchTest, ResetWithoutItsPpisIsReportedAndReturns) {
    BootConfig config;
    config.ppis.reset = false;
    config.ppis.reset2 = false;
    const BootReport report = BootFiles(Peim(Guid(1), "Resetter", "reset; reset2") + MemoryPeim(), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    const auto* peim = Find(report, "Resetter", "dispatch");
    ASSERT_NE(peim, nullptr);
    // Two records mean that the PEIM got control back after the failed first reset and went on to
    // its second order.
    EXPECT_EQ(Statuses(report, peim->handle, 1), (std::vector<std::uint64_t>{0xA000000000000002, 0}));
    const auto codes = report.CodesWithValue(0x03021000);
    ASSERT_EQ(codes.size(), 3u)
        << "ResetSystem2 and the reset PPI for the first, ResetSystem2 for the second";
    for (const auto* code : codes) {
        EXPECT_EQ(code->type, 0x40000002u);
    }
}

TEST(DispatchTest, TheCoreDropsDispatchLevelMessagesWhichPeimsPrint) {
    // Plain carries a dependency expression so that the core has one to evaluate; without it the
    // two checks for absent trace text would prove little.
    const BootReport report = BootFiles(Peim(Guid(1), "Plain", "", "  depex TRUE END\n") + "file " + Guid(2) +
                                        " peim\n  module ${PROBE}\n  ui TestProbePei\n" + MemoryPeim());
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    EXPECT_TRUE(report.ConsoleHas("TestProbePei: a dispatch-level message at call 1\n"));
    EXPECT_FALSE(report.ConsoleHas("Evaluate PEI DEPEX")) << "the core's dispatch trace is at level 0x80";
    EXPECT_FALSE(report.ConsoleHas("  TRUE\n"));
}

TEST(DispatchTest, ImagesCopiedToMemoryKeepTheirSectionAlignment) {
    const BootReport report = BootFiles(MemoryPeim() + Peim(Guid(1), "Aligned", "", "", "${PEIM_2000}"));
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    const auto* aligned = Find(report, "Aligned", "dispatch");
    ASSERT_NE(aligned, nullptr);
    EXPECT_EQ(aligned->where, "memory");
    // 0x2000 is larger than a 4 KB page, so page alignment alone is not enough: an image at
    // 0x04001000 would leave 0x1000 here and fail.
    EXPECT_EQ(aligned->image % 0x2000, 0u) << std::hex << aligned->image;
}

TEST(DispatchTest, AnImageWithoutRelocationsCannotBeShadowed) {
    BootConfig config;
    // The refused shadow load raises an assertion, and the boot is still expected to go on to the
    // DXE IPL.
    config.release_assertions = true;
    const BootReport report =
        BootFiles(Peim(Guid(1), "Stripped", "shadow", "", "${PEIM_STRIPPED}") + MemoryPeim(), config);
    ASSERT_EQ(report.result, BootResult::DxeIpl) << Describe(report);
    const auto* stripped = Find(report, "Stripped", "dispatch");
    ASSERT_NE(stripped, nullptr);
    // The boot volume spans 0x01000000 to 0x01400000, so this address lies inside it: the first
    // call ran in place.
    EXPECT_EQ(stripped->image, 0x01300000u) << "it ran at its link address";
    const auto* shadow = Find(report, "Stripped", "shadow");
    ASSERT_NE(shadow, nullptr) << "it was loaded for its second call";
    EXPECT_EQ(shadow->result, "refused");
    // Checked first because the next line reads element 0.
    ASSERT_FALSE(report.assertions.empty());
    EXPECT_NE(report.assertions[0].find("!IsStrip"), std::string::npos) << report.assertions[0];
}

} // namespace
