// Debug output and assertions as each flavour of a module produces them on each guest kind.
#include <regex>

#include "Library/DebugLib.h"
#include "guest_fixture.h"

using simvm::AccessKind;
using simvm::GuestKind;
using Cmd = GuestModuleCommand;

namespace {

// Levels are bit masks, so one message can carry several: 0x44 in a test below includes the bit of
// kInfo.
constexpr std::uint64_t kInfo = 0x40;
constexpr std::uint64_t kError = 0x80000000;
constexpr std::uint64_t kVerbose = 0x400000;

// The ways message bytes can leave a guest: one string instruction for the whole message, one port
// write per byte, or one host call per byte.
enum class Backend { RepOutsb, OutPerByte, HostCallPerByte };

// Variant selects the module flavour to load and Kind the guest it runs on; the two vary
// independently, so a flavour also meets guests it is not named after.
struct BackendCase {
    const char* Variant;
    GuestKind Kind;
    Backend Expected;
};

class DebugBackendTest : public GuestFixture, public ::testing::WithParamInterface<BackendCase> {};

// The line feed is sent as two bytes, so the message makes three: A, carriage return and line
// feed. The counts of 3 below follow from that.
TEST_P(DebugBackendTest, WritesTheMessageBytesWithTheGuestKindsInstruction) {
    const BackendCase& c = GetParam();
    boot(c.Kind);
    GuestModule module(c.Variant);
    module(Cmd::Print, kInfo, module.ptr("A\n"));

    EXPECT_EQ(console(module), "A\r\n");
    const auto& trace = vm().trace();
    // Counts the port writes made as host calls: sub-function 30 with Args[1] equal to 1, where 0
    // would be a read. The checks inside are EXPECT, because a fatal ASSERT returns without a
    // value and would not compile in a lambda that returns a count.
    const std::size_t host_writes = [&] {
        std::size_t n = 0;
        for (const auto& a : trace.all()) {
            if (a.Kind == AccessKind::TdCall && a.SubFunction == 30 && a.Args[1] == 1) {
                EXPECT_EQ(a.Args[0], 1u); // size
                EXPECT_EQ(a.Args[2], 0x402u);
                ++n;
            }
        }
        return n;
    }();
    switch (c.Expected) {
    case Backend::RepOutsb:
        // This check is fatal because the next line indexes the first element of the list.
        ASSERT_EQ(trace.count(AccessKind::RepOuts), 1u);
        EXPECT_EQ(trace.of(AccessKind::RepOuts)[0].Count, 3u);
        EXPECT_EQ(trace.count(AccessKind::PortOut), 0u);
        EXPECT_EQ(host_writes, 0u);
        break;
    case Backend::OutPerByte:
        EXPECT_EQ(trace.count(AccessKind::PortOut), 3u);
        EXPECT_EQ(trace.count(AccessKind::RepOuts), 0u);
        break;
    case Backend::HostCallPerByte:
        EXPECT_EQ(host_writes, 3u);
        EXPECT_EQ(trace.count(AccessKind::PortOut) + trace.count(AccessKind::RepOuts), 0u);
        EXPECT_EQ(trace.count(AccessKind::PortIn), 0u); // the probe was a host call too
        break;
    }
}

// The table is indexed by the value of GuestKind, so its order must follow the enumeration. Test
// names may hold only letters, digits and underscores and must be unique, as in plain_tdx_on_Sev.
std::string BackendCaseName(const ::testing::TestParamInfo<BackendCase>& info) {
    static const char* const kinds[] = {"Plain", "Sev", "SevEs", "Tdx"};
    return std::string(info.param.Variant) + "_on_" + kinds[static_cast<int>(info.param.Kind)];
}

// The instruction depends on flavour and guest together. plain_tdx runs on all four kinds and
// changes its way of writing with each, whereas plain and sev use the string instruction even on a
// Tdx guest.
INSTANTIATE_TEST_SUITE_P(FlavoursAndGuests, DebugBackendTest,
                         ::testing::Values(BackendCase{"plain", GuestKind::Plain, Backend::RepOutsb},
                                           BackendCase{"plain", GuestKind::Sev, Backend::OutPerByte},
                                           BackendCase{"plain_tdx", GuestKind::Plain, Backend::RepOutsb},
                                           BackendCase{"plain_tdx", GuestKind::Sev, Backend::OutPerByte},
                                           BackendCase{"plain_tdx", GuestKind::SevEs, Backend::RepOutsb},
                                           BackendCase{"plain_tdx", GuestKind::Tdx, Backend::HostCallPerByte},
                                           BackendCase{"sev", GuestKind::Sev, Backend::OutPerByte},
                                           BackendCase{"sev", GuestKind::SevEs, Backend::RepOutsb},
                                           BackendCase{"plain", GuestKind::Tdx, Backend::RepOutsb},
                                           BackendCase{"sev", GuestKind::Tdx, Backend::RepOutsb},
                                           BackendCase{"tdx", GuestKind::Tdx, Backend::HostCallPerByte},
                                           BackendCase{"tdx", GuestKind::Plain, Backend::RepOutsb}),
                         BackendCaseName);

class DebugOutputTest : public GuestFixture {};

// Of the three probe values only 0xE9 announces a console. Three messages are printed in each
// case, so a single probe shows that its result is remembered, whether it was good or bad.
TEST_F(DebugOutputTest, ProbesThePortOnceAndWritesNothingWithoutTheConsole) {
    struct Case {
        const char* Variant;
        GuestKind Kind;
    };
    for (const Case& c : {Case{"plain", GuestKind::Plain}, Case{"tdx", GuestKind::Tdx}}) {
        for (const std::uint8_t probe : {0xE9, 0xFF, 0x00}) {
            boot(c.Kind);
            vm().debug_console().set_probe_value(probe);
            GuestModule module(c.Variant);
            for (int i = 0; i < 3; ++i) {
                module(Cmd::Print, kError, module.ptr("x"));
            }
            std::size_t probes = vm().trace().count(AccessKind::PortIn);
            std::size_t writes =
                vm().trace().count(AccessKind::RepOuts) + vm().trace().count(AccessKind::PortOut);
            // On a Tdx guest the port accesses are host calls: sub-function 30 counts as a probe
            // when Args[1] is 0 and as a write otherwise. Other sub-functions add 0.
            for (const auto& a : vm().trace().of(AccessKind::TdCall)) {
                (a.Args[1] == 0 ? probes : writes) += a.SubFunction == 30 ? 1 : 0;
            }
            EXPECT_EQ(probes, 1u) << c.Variant << " probe " << int(probe);
            EXPECT_EQ(console(module), probe == 0xE9 ? "xxx" : "") << c.Variant << " probe " << int(probe);
            if (probe != 0xE9) {
                EXPECT_EQ(writes, 0u) << c.Variant << " probe " << int(probe);
            }
        }
    }
}

// The first module probes while the console answers and goes on printing after the value has
// changed. The second probes only after the change and finds nothing, so the result cannot be
// shared between them.
TEST_F(DebugOutputTest, EachModuleKeepsItsOwnProbeResult) {
    GuestModule first("plain");
    GuestModule second("plain_b");
    first(Cmd::Print, kInfo, first.ptr("one "));
    vm().debug_console().set_probe_value(0xFF);
    second(Cmd::Print, kInfo, second.ptr("lost"));
    first(Cmd::Print, kInfo, first.ptr("two"));

    EXPECT_EQ(console(first), "one two");
    EXPECT_EQ(console(second), "");
    const auto probes = vm().trace().of(AccessKind::PortIn);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].Module, "plain");
    EXPECT_EQ(probes[1].Module, "plain_b");
}

// Only the tdx flavour filters here; plain_tdx prints a verbose message even on a Tdx guest. Level
// 0x44 passes the mask, while 0x80 and kVerbose do not.
TEST_F(DebugOutputTest, TdxFlavourDropsLevelsOutsideItsPrintMask) {
    struct Case {
        const char* Variant;
        GuestKind Kind;
        std::uint64_t Level;
        bool Printed;
    };
    for (const Case& c :
         {Case{"tdx", GuestKind::Tdx, kVerbose, false}, Case{"tdx", GuestKind::Tdx, 0x80, false},
          Case{"tdx", GuestKind::Tdx, kError, true}, Case{"tdx", GuestKind::Tdx, 0x44, true},
          Case{"plain", GuestKind::Plain, kVerbose, true}, Case{"plain_tdx", GuestKind::Tdx, kVerbose, true},
          Case{"sev", GuestKind::Sev, kVerbose, true}}) {
        boot(c.Kind);
        GuestModule module(c.Variant);
        module(Cmd::Print, c.Level, module.ptr("m"));
        EXPECT_EQ(console(module), c.Printed ? "m" : "") << c.Variant << " level " << std::hex << c.Level;
        // The level is checked before the port is touched, so a dropped message leaves neither a
        // port read nor a host call of sub-function 30.
        if (!c.Printed) {
            EXPECT_EQ(vm().trace().count(AccessKind::PortIn) + vm().trace().count_vmcalls(30), 0u)
                << "a filtered message must not probe the port";
        }
    }
}

// Safe-string failures are verbose messages: the TDX flavour's mask drops them, the others print them.
TEST_F(DebugOutputTest, SafeStringFailuresPrintAtTheVerboseLevel) {
    for (const char* variant : {"tdx", "plain", "sev"}) {
        boot(std::string(variant) == "tdx" ? GuestKind::Tdx : GuestKind::Plain);
        GuestModule module(variant);
        // The source has 7 characters and the destination room for 4, so the check DestMax >
        // SourceLen fails. The status is code 5 with the top bit set, which marks an error.
        EXPECT_EQ(module(Cmd::StrCpyS, 4, module.ptr("toolong")), 0x8000000000000005ull) << variant;
        const std::string text = console(module);
        if (std::string(variant) == "tdx") {
            EXPECT_EQ(text, "");
        } else {
            // The line number is matched as plain digits, so that edits to the library source do
            // not break the test.
            EXPECT_TRUE(
                std::regex_match(text, std::regex(".*\\([0-9]+\\) StrCpyS: SAFE_STRING_CONSTRAINT_CHECK"
                                                  "\\(\\(DestMax > SourceLen\\)\\) failed\\.  "
                                                  "Return Buffer Too Small\r\n")))
                << variant << ": " << text;
        }
        // A failed string check is only reported and returned as a status; it does not stop the
        // module as an assertion would.
        EXPECT_EQ(vm().dead_loop_entries(), 0u) << variant;
    }
}

// Checks both sides of the limit: 511 characters come out whole, while of 600 the last 89, the X
// characters, are lost. The console ends up with 1022 characters.
TEST_F(DebugOutputTest, CutsMessagesAt511Characters) {
    GuestModule module("plain");
    const std::string exact(511, 'e');
    const std::string longer = std::string(511, 'l') + std::string(89, 'X');
    module(Cmd::Print, kInfo, module.ptr(exact.c_str()));
    module(Cmd::Print, kInfo, module.ptr(longer.c_str()));
    EXPECT_EQ(console(module), exact + longer.substr(0, 511));
}

TEST_F(DebugOutputTest, FailedHostCallIsFollowedByAHaltAndPrintingGoesOn) {
    boot(GuestKind::Tdx);
    GuestModule module("tdx");
    // Makes the module probe now, so that the failure injected below hits the first message byte
    // and not the probe. Clearing the trace then leaves only the calls of the print to be counted.
    ASSERT_EQ(module(Cmd::DebugPortPresent), 1u);
    vm().trace().clear();
    vm().fail_next_host_calls(1);
    module(Cmd::Print, kError, module.ptr("AB"));
    // The byte A is lost and not sent again. Two calls of sub-function 30 are still made, one per
    // byte, with a single call of sub-function 12 for the halt after the failure.
    EXPECT_EQ(console(module), "B");
    EXPECT_EQ(vm().trace().count_vmcalls(12), 1u);
    EXPECT_EQ(vm().trace().count_vmcalls(30), 2u);
}

// There is no earlier probe here, so the injected failure hits the probe itself and the message is
// dropped.
TEST_F(DebugOutputTest, FailedProbeOnTdxMeansNoConsole) {
    boot(GuestKind::Tdx);
    GuestModule module("tdx");
    vm().fail_next_host_calls(1);
    module(Cmd::Print, kError, module.ptr("A"));
    EXPECT_EQ(console(module), "");
    EXPECT_EQ(vm().trace().count_vmcalls(12), 1u);
}

class AssertionTest : public GuestFixture {};

TEST_F(AssertionTest, PrintsTheAssertLineAndStopsUntilReleased) {
    for (const char* variant : {"plain", "tdx"}) {
        boot(std::string(variant) == "tdx" ? GuestKind::Tdx : GuestKind::Plain);
        GuestModule module(variant);
        // The module asserts that its argument equals 0, so 0 passes silently and 7 fails.
        EXPECT_EQ(module(Cmd::Assert, 0), 1u);
        EXPECT_EQ(vm().dead_loop_entries(), 0u);

        EXPECT_EQ(module(Cmd::Assert, 7), 1u); // returns only once the hook released it
        // File and line are asked of the module itself, so the exact text can be compared without
        // fixing a path or line number here.
        const std::string file = reinterpret_cast<const char*>(module(Cmd::AssertSourceFile));
        EXPECT_EQ(console(module),
                  "ASSERT " + file + "(" + std::to_string(module(Cmd::AssertLine)) + "): A == 0\r\n");
        EXPECT_EQ(vm().dead_loop_entries(), 1u);
        EXPECT_EQ(vm().last_stopped_module(), variant);
        EXPECT_EQ(LastPauses, kPausesBeforeRelease);
    }
}

// An error has the top bit set. 0x2 lacks it and passes as a warning, while 0x800000000000000E is
// error code 14, printed as Not Found.
TEST_F(AssertionTest, AssertEfiErrorPrintsTheStatusThenTheAssertLine) {
    boot(GuestKind::Tdx);
    GuestModule module("tdx");
    EXPECT_EQ(module(Cmd::AssertEfiError, 0), 1u);
    EXPECT_EQ(module(Cmd::AssertEfiError, 0x2), 1u); // a warning is no error
    EXPECT_EQ(vm().dead_loop_entries(), 0u);

    module(Cmd::AssertEfiError, 0x800000000000000Eull);
    // The assertion text shows the condition with its macros already expanded, so a change to the
    // error macro's definition also changes this expected text.
    const std::regex expected("\r\nASSERT_EFI_ERROR \\(Status = Not Found\\)\r\n"
                              "ASSERT .*guest_module\\.cpp\\([0-9]+\\): "
                              "!\\(\\(\\(RETURN_STATUS\\)\\(Status\\)\\) >= 0x8000000000000000ULL\\)\r\n");
    EXPECT_TRUE(std::regex_match(console(module), expected)) << console(module);
    EXPECT_EQ(vm().dead_loop_entries(), 1u);
}

// The record-from-member check and the status assertion that follows a failed library constructor, as
// every module's code expands them.
TEST_F(AssertionTest, BadSignatureAndReturnErrorStopTheModule) {
    // Member lies 8 bytes into the record, so CR has to subtract that offset to get back from the
    // member's address to the record's.
    struct Record {
        UINT64 Signature;
        UINT32 Member;
    };
    constexpr UINT64 kSignature = SIGNATURE_32('T', 'E', 'S', 'T');
    Record record{kSignature, 0};
    // CR and the status assertions expand in this file, so their stops happen in the test process
    // and their messages name this source file.
    EXPECT_EQ(CR(&record.Member, Record, Member, kSignature), &record);
    ASSERT_RETURN_ERROR(RETURN_SUCCESS);
    ASSERT_RETURN_ERROR(RETURN_WARN_BUFFER_TOO_SMALL);
    EXPECT_EQ(vm().dead_loop_entries(), 0u);

    // One differing letter is enough to fail the signature check. CR still yields the computed
    // address after the stop is released.
    record.Signature = SIGNATURE_32('T', 'E', 'S', 'X');
    EXPECT_EQ(CR(&record.Member, Record, Member, kSignature), &record) << "returned once released";
    EXPECT_EQ(vm().dead_loop_entries(), 1u);
    EXPECT_TRUE(std::regex_match(
        vm().debug_console().output(),
        std::regex("ASSERT .*debug_output_test\\.cpp\\([0-9]+\\): CR has Bad Signature\r\n")))
        << vm().debug_console().output();

    // Booting again starts a new count and an empty console, which is why one stop is expected
    // below and not two.
    boot(GuestKind::Plain);
    ASSERT_RETURN_ERROR(RETURN_NOT_FOUND);
    EXPECT_EQ(vm().dead_loop_entries(), 1u);
    const std::regex expected("\r\nASSERT_RETURN_ERROR \\(Status = Not Found\\)\r\n"
                              "ASSERT .*debug_output_test\\.cpp\\([0-9]+\\): "
                              "!\\(\\(\\(RETURN_STATUS\\)\\(Status\\)\\) >= 0x8000000000000000ULL\\)\r\n");
    EXPECT_TRUE(std::regex_match(vm().debug_console().output(), expected)) << vm().debug_console().output();
}

// The stop must not depend on the output: with a probe value of 0xFF the message is lost, but the
// dead loop is still entered.
TEST_F(AssertionTest, StopsEvenWithoutTheConsole) {
    vm().debug_console().set_probe_value(0xFF);
    GuestModule module("plain");
    module(Cmd::Assert, 1);
    EXPECT_EQ(console(module), "");
    EXPECT_EQ(vm().dead_loop_entries(), 1u);
}

// A plain TEST is used because GuestFixture would release the stop. The threadsafe style runs the
// test binary anew for the child process, and the machine is reset inside the statement so that
// the setup happens in that child.
TEST(AssertionDeathTest, AStoppedModuleNeverContinuesOnItsOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            simvm::machine().reset();
            GuestModule module("plain");
            module(Cmd::Assert, 1);
        },
        "stopped in its dead loop");
}

} // namespace
