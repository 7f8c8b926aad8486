// A fresh simulated machine for each test of the boot-manager library: the DXE core with the device-path and
// HII stand-ins, and the probe module (the library with its own globals) loaded and started, its functions
// reached through the probe protocol.
#pragma once

#include "BootManagerProbeProtocol.h"

#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "Library/UefiLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace bm_test {

inline const EFI_GUID kProbeGuid = BOOT_MANAGER_PROBE_PROTOCOL_GUID_INIT;

class BootManagerFixture : public ::testing::Test {
protected:
    void SetUp() override { Boot(); }
    void TearDown() override { Shutdown(); }
    void Shutdown() {
        while (!devices_.empty()) {
            devices_.pop_back(); // the last made first: children before their parents
        }
        hii_.reset();
        core_.reset();
    }
    // A device stand-in that lives until the machine goes.
    template <typename T, typename... Args> T& Add(Args&&... args) {
        auto device = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *device;
        devices_.push_back(std::move(device));
        return ref;
    }

    // A new machine; `before_start` runs after the stand-ins exist and before the probe module starts.
    void Boot(const std::function<void()>& before_start = {}) {
        Shutdown();
        simvm::machine().reset();
        simvm::machine().set_dead_loop_handler([this](const simvm::DeadLoopStop&) {
            ++stops_;
            return true; // released at once, so that the test sees what follows the assertion
        });
        core_ = std::make_unique<simvm::dxe::DxeCore>(options_);
        EFI_HANDLE handle = nullptr;
        core_->InstallProtocol(&handle, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        core_->InstallProtocol(&handle, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
        if (before_start) {
            before_start();
        }
        std::ifstream in(std::string(BOOT_MANAGER_PROBE_DIR) + "/" + probe_ + ".so", std::ios::binary);
        in.seekg(0, std::ios::end);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(in.tellg()));
        in.seekg(0);
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        EFI_HANDLE image = nullptr;
        ASSERT_EQ(core_->LoadImage(handle, nullptr, bytes.data(), bytes.size(), &image), EFI_SUCCESS);
        ASSERT_EQ(core_->StartImage(image), EFI_SUCCESS);
        void* probe = nullptr;
        ASSERT_EQ(core_->HandleProtocol(image, kProbeGuid, &probe), EFI_SUCCESS);
        bm_ = static_cast<BOOT_MANAGER_PROBE_PROTOCOL*>(probe);
    }

    // Variables under the global GUID, as the host sees them.
    void SetGlobal(const std::u16string& name, const std::vector<std::uint8_t>& data, UINT32 attributes = 7) {
        ASSERT_EQ(core_->Variables().Set(name.c_str(), &gEfiGlobalVariableGuid, attributes, data.size(),
                                         data.data()),
                  EFI_SUCCESS);
    }
    std::optional<std::vector<std::uint8_t>> Global(const std::u16string& name) const {
        const auto* variable = core_->Variables().Find(name, gEfiGlobalVariableGuid);
        return variable ? std::optional(variable->data) : std::nullopt;
    }
    std::optional<UINT32> GlobalAttributes(const std::u16string& name) const {
        const auto* variable = core_->Variables().Find(name, gEfiGlobalVariableGuid);
        return variable ? std::optional(variable->attributes) : std::nullopt;
    }
    void SetOrder(const std::u16string& name, const std::vector<UINT16>& order) {
        std::vector<std::uint8_t> bytes(order.size() * 2);
        std::memcpy(bytes.data(), order.data(), bytes.size());
        SetGlobal(name, bytes);
    }
    std::vector<UINT16> Order(const std::u16string& name) const {
        std::vector<UINT16> order;
        if (auto bytes = Global(name)) {
            order.resize(bytes->size() / 2);
            std::memcpy(order.data(), bytes->data(), order.size() * 2);
        }
        return order;
    }
    // The debug console's text with CR LF line ends as LF.
    static std::string Console() {
        std::string text = simvm::machine().debug_console().output();
        std::erase(text, '\r');
        return text;
    }

    simvm::dxe::DxeCoreOptions options_;
    std::string probe_ = "BootManagerProbe"; // or "BootManagerProbePlain": the plain build's settings
    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::vector<std::shared_ptr<void>> devices_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    BOOT_MANAGER_PROBE_PROTOCOL* bm_ = nullptr;
    unsigned stops_ = 0;
};

// The bytes of an EFI_LOAD_OPTION: attributes, path length, description, path, optional data.
inline std::vector<std::uint8_t> LoadOptionBytes(UINT32 attributes, const std::u16string& description,
                                                 const std::vector<std::uint8_t>& path,
                                                 const std::vector<std::uint8_t>& optional = {},
                                                 std::optional<UINT16> path_length = std::nullopt) {
    std::vector<std::uint8_t> out(6);
    std::memcpy(out.data(), &attributes, 4);
    const UINT16 length = path_length.value_or(static_cast<UINT16>(path.size()));
    std::memcpy(out.data() + 4, &length, 2);
    for (char16_t ch : description + u'\0') {
        out.push_back(static_cast<std::uint8_t>(ch));
        out.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    out.insert(out.end(), path.begin(), path.end());
    out.insert(out.end(), optional.begin(), optional.end());
    return out;
}

inline std::u16string Text(const CHAR16* text) {
    return text == nullptr ? u"<null>" : std::u16string(text);
}

} // namespace bm_test
