// The guest-type test, the string-I/O unrolling rule, the guest attribute and the TDX shared bit.
#include "guest_fixture.h"

using simvm::AccessKind;
using simvm::GuestConfig;
using simvm::GuestKind;
using Cmd = GuestModuleCommand;

namespace {

class GuestTypeTest : public GuestFixture {};

// The guest type is put in the work area before the module loads. After the first answer the byte
// is changed to one that would give the opposite result (2 becomes 0, 0 and 1 become 2), so a
// second read of the area would show up as a wrong answer. A new module per type is needed because
// the answer lives in the module's globals.
TEST_F(GuestTypeTest, TdxGuestIsTheWorkAreaByteTwoReadOnce) {
    for (const std::uint8_t type : {0, 1, 2}) {
        GuestConfig config = GuestConfig::of(GuestKind::Tdx);
        config.WorkAreaGuestType = type;
        boot(config);
        GuestModule module("tdx");
        EXPECT_EQ(module(Cmd::IsTdxGuest), type == 2 ? 1u : 0u);
        // Later phases may reuse the area; the module keeps the first answer.
        *simvm::GuestMemory::pointer(simvm::kWorkAreaAddress) = type == 2 ? 0 : 2;
        EXPECT_EQ(module(Cmd::GuestType), type);
        EXPECT_EQ(module(Cmd::IsTdxGuest), type == 2 ? 1u : 0u);
    }
}

// The machine is a TDX guest here, which shows that the answer depends on the build and not on
// what the module runs on.
TEST_F(GuestTypeTest, BuildsWithoutTdxSupportCarryNoGuestTypeTest) {
    boot(GuestKind::Tdx);
    GuestModule module("plain");
    EXPECT_EQ(module(Cmd::IsTdxGuest), kNotInThisBuild);
    EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), kNotInThisBuild);
}

// MsrReads tells how far the check got: 0 means that CPUID alone settled it, 1 that the SEV status
// register was consulted as well.
TEST_F(GuestTypeTest, StringIoIsUnrolledOnlyUnderSevWithoutSevEs) {
    struct Case {
        const char* Name;
        GuestConfig Config;
        bool Unroll;
        std::size_t MsrReads;
    };
    // Each of the next four configurations starts as a working SEV guest and changes one thing, so
    // a wrong result points at a single condition.
    GuestConfig bare = GuestConfig::of(GuestKind::Sev);
    bare.Cpuid[{1, 0}].Ecx = 0;
    GuestConfig old_cpu = GuestConfig::of(GuestKind::Sev);
    // The highest extended leaf is now one below 0x8000001F, so the SEV leaf does not count even
    // though the configuration still has an entry for it.
    old_cpu.Cpuid[{0x80000000, 0}].Eax = 0x8000001E;
    GuestConfig no_sev_bit = GuestConfig::of(GuestKind::Sev);
    no_sev_bit.Cpuid[{0x8000001F, 0}].Eax = 0;
    GuestConfig es_only = GuestConfig::of(GuestKind::Sev);
    // Sets the SEV-ES bit with the SEV bit clear. The register is read, but without bit 0 there is
    // no unrolling.
    es_only.Msrs[simvm::kSevStatusMsr] = 0x2;
    for (const Case& c : {Case{"plain", GuestConfig::of(GuestKind::Plain), false, 0},
                          Case{"sev", GuestConfig::of(GuestKind::Sev), true, 1},
                          Case{"sev-es", GuestConfig::of(GuestKind::SevEs), false, 1},
                          Case{"no hypervisor bit", bare, false, 0}, Case{"old cpu", old_cpu, false, 0},
                          Case{"no sev bit", no_sev_bit, false, 0}, Case{"status 10", es_only, false, 1}}) {
        boot(c.Config);
        GuestModule module("sev");
        EXPECT_EQ(module(Cmd::StringIoUnrollNeeded), c.Unroll ? 1u : 0u) << c.Name;
        EXPECT_EQ(vm().trace().count(AccessKind::ReadMsr), c.MsrReads) << c.Name;
    }
}

// Attributes 0x101 and 0x102 count as SEV, 0x200 and 0 do not. The loop does not boot again; the
// fresh module is what clears the cached answer between cases.
TEST_F(GuestTypeTest, GuestAttributeNamesTheSevFamilyAndIsReadOnce) {
    struct Case {
        std::uint64_t Attribute;
        bool Sev;
    };
    for (const Case& c : {Case{0x101, true}, Case{0x102, true}, Case{0x200, false}, Case{0, false}}) {
        GuestModule module("plain");
        EXPECT_EQ(module(Cmd::CcGuestIsSev, c.Attribute), c.Sev ? 1u : 0u) << std::hex << c.Attribute;
        // Passes an attribute from the other group, so the result would flip if the setting were
        // read again.
        EXPECT_EQ(module(Cmd::CcGuestIsSev, c.Sev ? 0x200 : 0x101), c.Sev ? 1u : 0u) << "cached";
    }
}

// A width of 52 gives bit 51 and a width of 48 gives bit 47. The second query must return the same
// mask without another TDCALL.
TEST_F(GuestTypeTest, SharedBitIsTheTopBitOfTheAddressWidth) {
    for (const unsigned width : {52u, 48u}) {
        GuestConfig config = GuestConfig::of(GuestKind::Tdx);
        config.TdGpaWidth = width;
        boot(config);
        GuestModule module("tdx");
        EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), 1ull << (width - 1));
        EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), 1ull << (width - 1));
        EXPECT_EQ(vm().trace().count(AccessKind::TdCall), 1u) << "cached after success";
    }
}

// One module instance serves both queries, so the correct mask at the end proves that the failed
// result of 0 was not cached. The mask is bit 51 because this guest's default address width is 52.
TEST_F(GuestTypeTest, FailedTdInfoGivesNoSharedBitAndIsRetried) {
    boot(GuestKind::Tdx);
    GuestModule module("tdx");
    vm().fail_td_info(true);
    EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), 0u);
    EXPECT_EQ(console(module), "Failed call TDCALL_TDINFO. C000010000000000\r\n");
    vm().fail_td_info(false);
    EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), 1ull << 51);
}

// The width is a shift count from outside the guest: one that no guest-physical address can have must not
// become a mask (width 0 would shift by -1).
TEST_F(GuestTypeTest, ImpossibleAddressWidthGivesNoSharedBit) {
    // 53 is the first width above the 52-bit limit, so it checks the upper boundary exactly.
    for (const unsigned width : {0u, 53u, 63u}) {
        GuestConfig config = GuestConfig::of(GuestKind::Tdx);
        config.TdGpaWidth = width;
        boot(config);
        GuestModule module("tdx");
        EXPECT_EQ(module(Cmd::TdSharedBitMaskGet), 0u) << width;
        EXPECT_NE(console(module).find("TDCALL_TDINFO"), std::string::npos);
    }
}

} // namespace
