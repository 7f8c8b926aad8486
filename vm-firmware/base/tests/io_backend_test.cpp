// Port and MMIO primitives on each guest kind: host calls on TDX, unrolled string I/O under SEV without
// SEV-ES, plain instructions elsewhere.
#include <array>
#include <vector>

#include "guest_fixture.h"

using simvm::AccessKind;
using simvm::GuestConfig;
using simvm::GuestKind;
using Cmd = GuestModuleCommand;

namespace {

// A register block that answers reads with a running counter and keeps every write.
class CountingDevice final : public simvm::BusDevice {
public:
    // The answer does not depend on offset or width, so values show the order of reads across
    // ports and MMIO. The log keeps 0 as the value, since only writes carry one.
    std::uint64_t read(std::uint64_t offset, unsigned width, const simvm::AccessContext&) override {
        Reads.push_back({offset, width, 0});
        return Next++;
    }
    void write(std::uint64_t offset, unsigned width, std::uint64_t value,
               const simvm::AccessContext&) override {
        Writes.push_back({offset, width, value});
    }
    // The defaulted comparison lets a test match the whole write log at once, which also catches
    // extra or reordered writes.
    struct Op {
        std::uint64_t Offset;
        unsigned Width;
        std::uint64_t Value;
        bool operator==(const Op&) const = default;
    };
    // Starts above zero, so a result of 0 cannot have come from the device.
    std::uint64_t Next = 0x11;
    std::vector<Op> Reads, Writes;
};

constexpr std::uint16_t kPort = 0x600;
constexpr std::uint64_t kMmio = 0xFED40000;

class IoBackendTest : public GuestFixture {
protected:
    // The claims come after the boot because booting resets the machine. Ports and MMIO share one
    // device, and so one counter and one log: a port read that returns 0x11 is followed by an MMIO
    // read that returns 0x12.
    void boot_with_device(const GuestConfig& config) {
        boot(config);
        vm().ports().claim(kPort, 4, Device);
        vm().mmio().claim(kMmio, 0x1000, Device);
    }
    // Booting does not touch its counter and logs, so tests that loop assign a fresh device at the
    // end of each pass.
    CountingDevice Device;
};

// The machine is a TDX guest in all three passes; only the work area's type byte differs. Type 2
// must turn each access into a host call, while 0 and 1 must use the real port instructions.
TEST_F(IoBackendTest, PortAccessIsOneHostCallPerAccessOnlyOnTdx) {
    for (const std::uint8_t type : {0, 1, 2}) {
        GuestConfig config = GuestConfig::of(GuestKind::Tdx);
        config.WorkAreaGuestType = type;
        boot_with_device(config);
        GuestModule module("tdx");
        EXPECT_EQ(module(Cmd::PortRead32, kPort), 0x11u);
        EXPECT_EQ(module(Cmd::PortWrite32, kPort, 0xCAFE), 0xCAFEu);
        EXPECT_EQ(Device.Writes, (std::vector<CountingDevice::Op>{{0, 4, 0xCAFE}}));
        if (type == 2) {
            const auto calls = vm().trace().of(AccessKind::TdCall);
            ASSERT_EQ(calls.size(), 2u);
            for (const auto& call : calls) {
                // For the port request, Args[0] is the access size in bytes, Args[1] the direction
                // (0 reads, 1 writes) and Args[2] the port.
                EXPECT_EQ(call.SubFunction, 30u);
                EXPECT_EQ(call.Args[0], 4u);
                EXPECT_EQ(call.Args[2], kPort);
            }
            EXPECT_EQ(calls[0].Args[1], 0u);
            EXPECT_EQ(calls[1].Args[1], 1u);
            // The device was reached by the host calls alone; a port instruction here would mean
            // that the access was made twice or took the wrong path.
            EXPECT_EQ(vm().trace().count(AccessKind::PortIn) + vm().trace().count(AccessKind::PortOut), 0u);
        } else {
            EXPECT_EQ(vm().trace().count(AccessKind::TdCall), 0u);
            EXPECT_EQ(vm().trace().count(AccessKind::PortIn), 1u);
            EXPECT_EQ(vm().trace().count(AccessKind::PortOut), 1u);
        }
        Device = CountingDevice{};
    }
}

// The two injected failures hit the write and the first byte read, and each is followed by a halt
// request, sub-function 12. The halts do not use up failures, or the count would not reach 2. The
// last read succeeds and still returns 0x11, because the failed read never reached the device to
// advance its counter.
TEST_F(IoBackendTest, FailedHostPortCallIsFollowedByAHalt) {
    boot_with_device(GuestConfig::of(GuestKind::Tdx));
    GuestModule module("tdx");
    vm().fail_next_host_calls(2);
    module(Cmd::PortWrite32, kPort, 5);
    module(Cmd::TdxPortRead8, kPort);
    EXPECT_EQ(vm().trace().count_vmcalls(12), 2u);
    EXPECT_TRUE(Device.Writes.empty());
    EXPECT_EQ(module(Cmd::TdxPortRead8, kPort), 0x11u);
    EXPECT_EQ(Device.Reads.back().Width, 1u);
}

// Builds without TDX support carry no guest-type test: on a TDX guest they still execute the instructions.
TEST_F(IoBackendTest, BuildsWithoutTdxSupportUseTheInstructionsOnATdxGuest) {
    for (const char* variant : {"plain", "sev"}) {
        boot_with_device(GuestConfig::of(GuestKind::Tdx));
        GuestModule module(variant);
        EXPECT_EQ(module(Cmd::PortRead32, kPort), 0x11u) << variant;
        module(Cmd::PortWrite32, kPort, 3);
        // The second read from the shared device, hence 0x12 after the port read's 0x11.
        EXPECT_EQ(module(Cmd::MmioLoad32, kMmio), 0x12u) << variant;
        EXPECT_EQ(vm().trace().count(AccessKind::TdCall), 0u) << variant;
        EXPECT_EQ(vm().trace().count(AccessKind::PortIn), 1u) << variant;
        EXPECT_EQ(vm().trace().count(AccessKind::PortOut), 1u) << variant;
        EXPECT_EQ(vm().trace().count(AccessKind::MmioLoad), 1u) << variant;
        Device = CountingDevice{};
    }
}

// A TDCALL that the TDX module itself refuses is a failed port access like a host failure.
TEST_F(IoBackendTest, RefusedTdCallIsFollowedByAHalt) {
    // With TDCALL unavailable the refusal comes before any host sees the request. The trace still
    // records both attempts: the port write with its non-zero status, then the halt.
    GuestConfig config = GuestConfig::of(GuestKind::Tdx);
    config.TdCallAvailable = false;
    boot_with_device(config);
    GuestModule module("tdx");
    module(Cmd::PortWrite32, kPort, 5);
    EXPECT_TRUE(Device.Writes.empty());
    const auto calls = vm().trace().of(AccessKind::TdCall);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].SubFunction, 30u);
    EXPECT_NE(calls[0].Value, 0u) << "the refusal status";
    EXPECT_EQ(calls[1].SubFunction, 12u);
}

// The data must be the same on every guest kind; only the trace tells the paths apart. Sixteen
// elements are either sixteen single port reads or one REP INS.
TEST_F(IoBackendTest, StringReadsAreUnrolledUnderSevWithoutSevEs) {
    struct Case {
        GuestKind Kind;
        bool Unrolled;
    };
    for (const Case& c :
         {Case{GuestKind::Sev, true}, Case{GuestKind::SevEs, false}, Case{GuestKind::Plain, false}}) {
        boot_with_device(GuestConfig::of(c.Kind));
        GuestModule module("sev");
        std::array<std::uint8_t, 16> bytes{};
        module(Cmd::PortReadFifo8, kPort, bytes.size(), module.ptr(bytes.data()));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            // Sixteen reads from the counter fill the buffer with 0x11 to 0x20.
            EXPECT_EQ(bytes[i], 0x11 + i) << "elements arrive in order";
        }
        EXPECT_EQ(vm().trace().count(AccessKind::PortIn), c.Unrolled ? 16u : 0u);
        EXPECT_EQ(vm().trace().count(AccessKind::RepIns), c.Unrolled ? 0u : 1u);
        Device = CountingDevice{};
    }
}

// Runs the unrolled path (SEV) and the string instructions (SEV-ES) with the same expectations.
// Splitting a 32-bit element into bytes would advance the counter four times and spoil the values.
TEST_F(IoBackendTest, WideStringAccessesKeepTheirElementWidth) {
    for (const GuestKind kind : {GuestKind::Sev, GuestKind::SevEs}) {
        boot_with_device(GuestConfig::of(kind));
        GuestModule module("sev");
        std::array<std::uint32_t, 3> words{};
        module(Cmd::PortReadFifo32, kPort, words.size(), module.ptr(words.data()));
        EXPECT_EQ(words, (std::array<std::uint32_t, 3>{0x11, 0x12, 0x13}));
        const std::array<std::uint16_t, 2> halves{0xA1A2, 0xB1B2};
        module(Cmd::PortWriteFifo16, kPort, halves.size(), module.ptr(halves.data()));
        // Both elements go to offset 0, since a FIFO transfer advances through the buffer and not
        // through the ports.
        EXPECT_EQ(Device.Writes, (std::vector<CountingDevice::Op>{{0, 2, 0xA1A2}, {0, 2, 0xB1B2}}));
        // Single port writes appear only when unrolled, one for each of the two elements.
        EXPECT_EQ(vm().trace().count(AccessKind::PortOut), kind == GuestKind::Sev ? 2u : 0u);
        Device = CountingDevice{};
    }
}

// The first MMIO access needs the shared bit, so it is preceded by one TD information call. The
// store reuses the cached mask, which is why there are three calls and not four.
TEST_F(IoBackendTest, TdxMmioGoesToTheHostAtTheSharedAddress) {
    boot_with_device(GuestConfig::of(GuestKind::Tdx));
    GuestModule module("tdx");
    EXPECT_EQ(module(Cmd::MmioLoad32, kMmio + 0x10), 0x11u);
    EXPECT_EQ(module(Cmd::MmioStore32, kMmio + 0x14, 0x77), 0x77u);
    const auto calls = vm().trace().of(AccessKind::TdCall);
    ASSERT_EQ(calls.size(), 3u); // TD information, then the two accesses
    EXPECT_EQ(calls[1].SubFunction, 48u);
    // The host is given the address with bit 51 set, yet the device still sees plain offsets such
    // as 0x14, so the shared bit is not part of the location.
    EXPECT_EQ(calls[1].Args[2], (kMmio + 0x10) | (1ull << 51));
    EXPECT_EQ(calls[2].Args[3], 0x77u);
    EXPECT_EQ(Device.Writes, (std::vector<CountingDevice::Op>{{0x14, 4, 0x77}}));
    EXPECT_EQ(vm().trace().count(AccessKind::MmioLoad) + vm().trace().count(AccessKind::MmioStore), 0u);
}

// Both host calls fail, and each access is then made once with an ordinary load or store. The load
// returns 0x11, the counter's first value, so the failed call had not read the device.
TEST_F(IoBackendTest, FailedTdxMmioFallsBackToThePlainAccess) {
    boot_with_device(GuestConfig::of(GuestKind::Tdx));
    GuestModule module("tdx");
    vm().fail_next_host_calls(2);
    EXPECT_EQ(module(Cmd::MmioLoad32, kMmio), 0x11u);
    module(Cmd::MmioStore32, kMmio + 4, 9);
    EXPECT_EQ(vm().trace().count(AccessKind::MmioLoad), 1u);
    EXPECT_EQ(vm().trace().count(AccessKind::MmioStore), 1u);
    EXPECT_EQ(vm().trace().count_vmcalls(12), 0u) << "an MMIO failure asks for no halt";
    EXPECT_EQ(Device.Writes, (std::vector<CountingDevice::Op>{{4, 4, 9}}));
}

TEST_F(IoBackendTest, PlainMmioAndUnalignedAddressAssertion) {
    boot_with_device(GuestConfig::of(GuestKind::Plain));
    GuestModule module("plain");
    EXPECT_EQ(module(Cmd::MmioLoad32, kMmio), 0x11u);
    EXPECT_EQ(vm().trace().count(AccessKind::TdCall), 0u);
    // The address ends in 2, so (Address & 3) is 2 and the alignment assertion fails. The
    // fixture's hook releases the dead loop after three pauses, which lets the call return and the
    // test go on.
    module(Cmd::MmioLoad32, kMmio + 2);
    EXPECT_EQ(vm().dead_loop_entries(), 1u);
    EXPECT_NE(console(module).find("): (Address & 3) == 0\r\n"), std::string::npos) << console(module);
}

} // namespace
