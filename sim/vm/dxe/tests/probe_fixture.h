// A fresh simulated machine, chipset and DXE core for each test, and the test module (TestProbeDxe) loaded
// through gBS->LoadImage from its bytes and started through its entry frame, so that every test sees the
// module's library copy with fresh globals.
#pragma once

#include "chipset_devices.h"
#include "dxe/dxe_core.h"
#include "machine.h"

#include "Library/AcpiTimerLib.h"
#include "Library/PciAccessLib.h"
#include "Protocol/DevicePath.h"
#include "Protocol/DevicePathUtilities.h"

#include "TestProbeProtocol.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace probe_test {

inline const EFI_GUID kProbeGuid = TEST_PROBE_PROTOCOL_GUID_INIT;

inline std::vector<std::uint8_t> ReadModuleFile(const std::string& variant) {
    std::ifstream in(std::string(TEST_PROBE_MODULE_DIR) + "/" + variant + ".so", std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file-path device path naming the module, as a boot manager would hand it to LoadImage.
inline std::vector<std::uint8_t> FilePathOf(const std::u16string& name) {
    std::vector<std::uint8_t> path;
    const std::size_t node = 4 + (name.size() + 1) * 2;
    path.insert(path.end(), {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, static_cast<std::uint8_t>(node),
                             static_cast<std::uint8_t>(node >> 8)});
    for (char16_t ch : name + u'\0') {
        path.push_back(static_cast<std::uint8_t>(ch));
        path.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    path.insert(path.end(), {END_DEVICE_PATH_TYPE, 0xFF, 4, 0});
    return path;
}

struct ProbeSetup {
    simvm::GuestKind kind = simvm::GuestKind::Plain;
    simvm::HostBridge bridge = simvm::HostBridge::Q35;
    std::optional<std::uint16_t> platform_info_device_id = 0x29C0; // nullopt: no platform information HOB
    std::uint16_t device_id_setting = 0x29C0;                      // PCD token 20
    bool device_path_utilities = true;                             // false: the utilities protocol is missing
};

class ProbeFixture : public ::testing::Test {
protected:
    void Boot(const ProbeSetup& setup = {}) {
        simvm::machine().reset(simvm::GuestConfig::of(setup.kind));
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++stops_;
            return true; // released at once, as a debugger would, so that the test sees what follows
        });
        chipset_.reset();
        core_.reset();
        core_ = std::make_unique<simvm::dxe::DxeCore>(options_);
        chipset_ = std::make_unique<simvm::ChipsetDevices>(setup.bridge, simvm::machine().ports(),
                                                           simvm::machine().mmio());
        if (setup.platform_info_device_id) {
            std::vector<std::uint8_t> info(32, 0);
            info[PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET] =
                static_cast<std::uint8_t>(*setup.platform_info_device_id);
            info[PLATFORM_INFO_HOST_BRIDGE_DEVICE_ID_OFFSET + 1] =
                static_cast<std::uint8_t>(*setup.platform_info_device_id >> 8);
            core_->Hobs().AddGuidHob(gPlatformInfoHobGuid, info);
        }
        core_->Pcd().Set(PCD_HOST_BRIDGE_DEVICE_ID_TOKEN, setup.device_id_setting);
        if (setup.device_path_utilities) {
            EFI_HANDLE h = nullptr;
            core_->InstallProtocol(&h, gEfiDevicePathUtilitiesProtocolGuid, &device_path_utilities_);
        }
        parent_ = nullptr;
        core_->InstallProtocol(&parent_, kParentMarkerGuid, &parent_marker_);
    }
    void TearDown() override {
        chipset_.reset();
        core_.reset();
    }

    EFI_STATUS Load(const std::string& variant, EFI_HANDLE* image) {
        const auto bytes = ReadModuleFile(variant);
        auto path = FilePathOf(u"\\EFI\\" + std::u16string(variant.begin(), variant.end()) + u".efi");
        return core_->BootServices()->LoadImage(FALSE, parent_,
                                                reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                                const_cast<std::uint8_t*>(bytes.data()), bytes.size(), image);
    }
    // Loads and starts the module; the probe protocol is then on the image handle (drivers).
    EFI_STATUS Start(const std::string& variant = "TestProbeDxe") {
        EFI_STATUS status = Load(variant, &image_);
        if (EFI_ERROR(status)) {
            return status;
        }
        simvm::machine().trace().clear();
        start_call_ = core_->ServiceCalls().size();
        return core_->BootServices()->StartImage(image_, nullptr, nullptr);
    }
    TEST_PROBE_PROTOCOL* Probe(EFI_HANDLE image = nullptr) {
        void* probe = nullptr;
        if (EFI_ERROR(core_->HandleProtocol(image != nullptr ? image : image_, kProbeGuid, &probe))) {
            return nullptr;
        }
        return static_cast<TEST_PROBE_PROTOCOL*>(probe);
    }
    std::uint64_t Run(TestProbeCommand command, std::uint64_t a = 0, std::uint64_t b = 0,
                      std::uint64_t c = 0) {
        TEST_PROBE_PROTOCOL* probe = Probe();
        EXPECT_NE(probe, nullptr);
        return probe == nullptr ? ~0ull : probe->Command(static_cast<std::uint64_t>(command), a, b, c);
    }
    template <typename T> static std::uint64_t Ptr(T* p) { return reinterpret_cast<std::uintptr_t>(p); }
    // The debug console's text with the console's CR LF line ends as plain LF.
    std::string Console() const {
        std::string text = simvm::machine().debug_console().output();
        std::erase(text, '\r');
        return text;
    }
    // The service calls the module made since it was started.
    std::vector<simvm::dxe::ServiceCall> CallsSinceStart() const {
        const auto& all = core_->ServiceCalls();
        return std::vector<simvm::dxe::ServiceCall>(all.begin() + static_cast<std::ptrdiff_t>(start_call_),
                                                    all.end());
    }

    static constexpr EFI_GUID kParentMarkerGuid = {0x1, 0x2, 0x3, {0x4, 0x5, 0x6, 0x7, 0x8, 0x9, 0xA, 0xB}};
    simvm::dxe::DxeCoreOptions options_;
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::ChipsetDevices> chipset_;
    EFI_DEVICE_PATH_UTILITIES_PROTOCOL device_path_utilities_{};
    int parent_marker_ = 0;
    EFI_HANDLE parent_ = nullptr;
    EFI_HANDLE image_ = nullptr;
    std::size_t start_call_ = 0;
    unsigned stops_ = 0;
};

} // namespace probe_test
