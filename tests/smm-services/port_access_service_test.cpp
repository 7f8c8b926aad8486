// PortAccessService: the MM CPU I/O protocol and the MM system table's I/O member, the parameter check of
// every request (widths, counts against the address space, alignment) and one access of the width per
// element.
#include <cstring>

#include "Protocol/MmCpuIo.h"
#include "guest_memory.h"
#include "services_fixture.h"

namespace {

using services_tests::ServicesFixture;
using simvm::AccessKind;

// Calls PortAccessService through its protocol and judges each request both by its status and by
// the accesses it left in the machine's trace. SetUp() loads the driver and looks up the protocol;
// Run() then makes one call in SMM and collects only what that call added. A refused request must
// therefore show no accesses at all, and an accepted one exactly one per element.
class PortAccessServiceTest : public ServicesFixture {
protected:
    void SetUp() override {
        simvm::smm::SmmServicesOptions options;
        options.Flash = false;
        Start(options, {"PortAccessService"});
        ASSERT_EQ(Loaded["PortAccessService"], EFI_SUCCESS);
        Io = Protocol<EFI_MM_CPU_IO_PROTOCOL>(gEfiMmCpuIoProtocolGuid);
        ASSERT_NE(Io, nullptr);
    }
    // One request in SMM; the port and MMIO accesses it made.
    struct Outcome {
        EFI_STATUS Status;
        std::vector<simvm::Access> Accesses;
    };
    // The width is a plain number so that case tables can hold values the service must refuse. It
    // is the exponent of the element size: 0 means 1 byte, 3 means 8.
    Outcome Run(EFI_SMM_CPU_IO2 service, UINT32 width, UINT64 address, UINTN count, void* buffer) {
        Outcome outcome{};
        InSmm([&] {
            // The trace keeps growing, so its length before the call marks where this request's
            // entries begin.
            const std::size_t before = simvm::machine().trace().all().size();
            outcome.Status = service(Io, static_cast<EFI_MM_IO_WIDTH>(width), address, count, buffer);
            const auto& all = simvm::machine().trace().all();
            for (std::size_t i = before; i < all.size(); ++i) {
                // Other kinds of trace entry are skipped so that they do not upset the access
                // counts.
                if (all[i].Kind == AccessKind::PortIn || all[i].Kind == AccessKind::PortOut ||
                    all[i].Kind == AccessKind::MmioLoad || all[i].Kind == AccessKind::MmioStore) {
                    outcome.Accesses.push_back(all[i]);
                }
            }
        });
        return outcome;
    }
    EFI_MM_CPU_IO_PROTOCOL* Io = nullptr;
};

TEST_F(PortAccessServiceTest, TheSystemTableCarriesTheSameServices) {
    const EFI_SMM_CPU_IO2_PROTOCOL& in_table = M->Smm().Smst()->SmmIo;
    // Comparing the bytes of both structures shows that they hold the same function pointers, not
    // just equivalent services.
    EXPECT_EQ(std::memcmp(&in_table, Io, sizeof(*Io)), 0);
}

TEST_F(PortAccessServiceTest, PortRequestsAreCheckedAgainstThePortSpace) {
    struct Case {
        UINT32 width;
        UINT64 port;
        UINTN count;
        EFI_STATUS status;
        std::size_t accesses;
    };
    // Large enough for the biggest accepted case, 16 one-byte elements.
    std::uint8_t buffer[16] = {};
    // The last byte must not pass port 0xFFFF: two bytes at 0xFFFE fit, while two 4-byte elements
    // at 0xFFFC would end at 0x10004. A zero count does not excuse a port outside the space, so
    // 0x10000 is refused and 0x80 accepted. Port 0x82 is not a multiple of 4.
    for (const Case c : {Case{1, 0xFFFE, 1, EFI_SUCCESS, 1}, Case{1, 0xFFFF, 1, EFI_UNSUPPORTED, 0},
                         Case{2, 0xFFFC, 1, EFI_SUCCESS, 1}, Case{2, 0xFFFC, 2, EFI_UNSUPPORTED, 0},
                         Case{0, 0x10000, 0, EFI_UNSUPPORTED, 0}, Case{0, 0x80, 0, EFI_SUCCESS, 0},
                         Case{0, 0xFFF0, 16, EFI_SUCCESS, 16}, Case{3, 0x80, 1, EFI_INVALID_PARAMETER, 0},
                         Case{4, 0x80, 1, EFI_INVALID_PARAMETER, 0}, Case{2, 0x82, 1, EFI_UNSUPPORTED, 0}}) {
        SCOPED_TRACE(testing::Message() << "width " << c.width << " port " << c.port << " count " << c.count);
        const Outcome read = Run(Io->Io.Read, c.width, c.port, c.count, buffer);
        EXPECT_EQ(read.Status, c.status);
        EXPECT_EQ(read.Accesses.size(), c.accesses);
        for (const auto& access : read.Accesses) {
            EXPECT_EQ(access.Kind, AccessKind::PortIn);
            EXPECT_EQ(access.Width, 1u << c.width);
        }
    }
    EXPECT_EQ(Run(Io->Io.Read, 0, 0x80, 1, nullptr).Status, EFI_INVALID_PARAMETER);
}

TEST_F(PortAccessServiceTest, EachElementIsOneAccessOfItsWidth) {
    constexpr std::uint64_t kRam = 0x30000000;
    auto* ram = simvm::GuestMemory::pointer(kRam);
    for (unsigned i = 0; i < 16; ++i) {
        ram[i] = static_cast<std::uint8_t>(i);
    }
    std::uint64_t words[2] = {};
    // Two 8-byte elements: the second starts at kRam + 8 and holds bytes 8 to 15, which read
    // 0x0F0E0D0C0B0A0908 in little-endian order.
    const Outcome read = Run(Io->Mem.Read, 3, kRam, 2, words);
    EXPECT_EQ(read.Status, EFI_SUCCESS);
    ASSERT_EQ(read.Accesses.size(), 2u);
    EXPECT_EQ(read.Accesses[1].Target, kRam + 8);
    EXPECT_EQ(read.Accesses[1].Width, 8u);
    EXPECT_EQ(words[1], 0x0F0E0D0C0B0A0908ull);
    std::uint16_t halves[3] = {0xAAAA, 0xBBBB, 0xCCCC};
    // Three 2-byte elements from offset 2 cover bytes 2 to 7, so byte 7 is the upper half of
    // 0xCCCC.
    const Outcome write = Run(Io->Mem.Write, 1, kRam + 2, 3, halves);
    EXPECT_EQ(write.Status, EFI_SUCCESS);
    EXPECT_EQ(write.Accesses.size(), 3u);
    EXPECT_EQ(ram[7], 0xCC);
    // Offset 4 is not a multiple of the 8-byte width.
    EXPECT_EQ(Run(Io->Mem.Write, 3, kRam + 4, 1, words).Status, EFI_UNSUPPORTED);
    // Two bytes from the highest address would wrap to 0; with a count of 0, the next call touches
    // nothing and passes.
    EXPECT_EQ(Run(Io->Mem.Read, 0, ~0ull, 2, words).Status, EFI_UNSUPPORTED);
    EXPECT_EQ(Run(Io->Mem.Read, 0, ~0ull, 0, words).Status, EFI_SUCCESS);
    // Port writes go out in order with their values.
    std::uint8_t bytes[2] = {0x12, 0x34};
    // The port number advances with each element, so the second byte goes to 0x81.
    const Outcome out = Run(Io->Io.Write, 0, 0x80, 2, bytes);
    ASSERT_EQ(out.Accesses.size(), 2u);
    EXPECT_EQ(out.Accesses[1].Target, 0x81u);
    EXPECT_EQ(out.Accesses[1].Value, 0x34u);
}

} // namespace
