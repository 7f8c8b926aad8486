// The display resolution form reached from the device manager: a resolution chosen from the graphics
// output's modes and committed is saved in "PlatformConfig", and the next boot applies it to the resolution
// settings before the graphics console starts, so the console comes up in it and the form shows it; in every
// build, whose resolution settings have numbers of their own.
#include "suite_support.h"

#include "Protocol/GraphicsOutput.h"

#include <algorithm>

namespace vm_suite {
namespace {

constexpr EFI_GUID kPlatformConfigGuid = {
    0x7235C51C, 0x0C80, 0x4CAB, {0x87, 0xAC, 0x3B, 0x08, 0x4A, 0x63, 0x04, 0xB1}};

std::pair<UINT32, UINT32> GraphicsResolution(Machine& machine) {
    void* found = nullptr;
    if (machine.Core().LocateProtocol(gEfiGraphicsOutputProtocolGuid, nullptr, &found) != EFI_SUCCESS) {
        return {0, 0};
    }
    const auto* gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL*>(found);
    return {gop->Mode->Info->HorizontalResolution, gop->Mode->Info->VerticalResolution};
}

class DisplayModeFormBuilds : public ::testing::TestWithParam<const char*> {
protected:
    static MachineConfig Config() {
        MachineConfig config;
        config.build = GetParam();
        return config;
    }
};

// Every build: the settings DisplayModeForm applies "PlatformConfig" to are the ones the console starts in.
TEST_P(DisplayModeFormBuilds, TheCommittedResolutionIsSavedAndTheNextBootStartsInIt) {
    Drive first{Config()};
    first.Select("Device Manager").Select("IXRA Platform Configuration");
    first.Then([](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "[Unset]")) << Drive::Screen(machine);
        EXPECT_TRUE(Drive::Shows(machine, "<800x600>")) << Drive::Screen(machine);
        ASSERT_TRUE(fp::SelectItem(machine, "Change Preferred"));
    });
    first.Select("1024x768").Select("Commit Changes and Exit");
    first.Then([](Machine& machine) {
        EXPECT_EQ(machine.Hii().Forms().View()->title, u"Device Manager");
        fp::PressKey(machine, SCAN_ESC, 0);
    });
    first.Select("Continue");
    std::optional<std::vector<std::uint8_t>> saved;
    first.Run([&](Machine& machine) {
        UINT32 attributes = 0;
        UINTN size = 16;
        std::vector<std::uint8_t> bytes(size);
        if (machine.Core().Variables().Get(u"PlatformConfig", &kPlatformConfigGuid, &attributes, &size,
                                           bytes.data()) == EFI_SUCCESS) {
            bytes.resize(size);
            saved = bytes;
            EXPECT_EQ(attributes, 7u);
        }
        EXPECT_EQ(GraphicsResolution(machine), (std::pair<UINT32, UINT32>{800, 600}));
    });
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, (std::vector<std::uint8_t>{0x00, 0x04, 0, 0, 0x00, 0x03, 0, 0})); // {1024, 768}

    Drive second{Config()};
    second.Select("Device Manager").Select("IXRA Platform Configuration");
    second.Then([](Machine& machine) {
        EXPECT_TRUE(Drive::Shows(machine, "[1024x768]")) << Drive::Screen(machine);
        EXPECT_TRUE(Drive::Shows(machine, "<1024x768>")) << Drive::Screen(machine);
        fp::PressKey(machine, SCAN_ESC, 0, 2);
    });
    second.Select("Continue");
    second.Run(
        [](Machine& machine) {
            EXPECT_EQ(GraphicsResolution(machine), (std::pair<UINT32, UINT32>{1024, 768}));
        },
        &first.Variables());
}

INSTANTIATE_TEST_SUITE_P(Builds, DisplayModeFormBuilds, ::testing::Values("plain-tdx", "plain", "sev", "tdx"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace vm_suite
