// A driver that reports driver health: a driver handle with the driver binding, driver health and component
// name 2 protocols, and the controllers it manages, each with a health state (0 to 5), messages (strings of a
// package list of its own), the state Repair leaves it in and the state a reconnect (its driver stopped and
// started again) leaves it in. A configuration form set can come with it, so that the boot
// manager has something to send to the browser.
#pragma once

#include "devices/device_path_nodes.h"
#include "devices/driver_binding.h"
#include "dxe/dxe_core.h"
#include "hii/hii_database.h"

#include "Protocol/ComponentName.h"
#include "Protocol/DriverHealth.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace simvm::devices {

struct HealthControllerConfig {
    EFI_DRIVER_HEALTH_STATUS state = EfiDriverHealthStatusHealthy;
    EFI_DRIVER_HEALTH_STATUS after_repair = EfiDriverHealthStatusHealthy;
    EFI_DRIVER_HEALTH_STATUS after_reconnect = EfiDriverHealthStatusHealthy;
    std::vector<std::u16string> messages = {};
    std::u16string name = {}; // its "en-US" name; empty: no component name for it
    // Its names in further languages (RFC 4646 codes such as "fr-FR"); a language it has no name in is
    // refused as EFI_UNSUPPORTED, as a component name protocol refuses it.
    std::vector<std::pair<std::string, std::u16string>> names_in = {};
};

struct DriverHealthConfig {
    std::vector<HealthControllerConfig> controllers = {};
    std::optional<EFI_GUID> configuration_form_set = {}; // registered as a package list of the driver
    std::optional<EFI_GUID> configuration_class = {};    // its class GUID; the form set's own GUID without
    // The driver's names in further languages ("Health driver" is its "en-US" name); the languages of these
    // and of the controllers' names follow "en-US" in the supported languages.
    std::vector<std::pair<std::string, std::u16string>> driver_names_in = {};
};

class DriverHealthDriver {
public:
    DriverHealthDriver(dxe::DxeCore& core, hii::HiiDatabase& database, DriverHealthConfig config,
                       std::uint8_t index = 0);
    ~DriverHealthDriver();
    DriverHealthDriver(const DriverHealthDriver&) = delete;
    DriverHealthDriver& operator=(const DriverHealthDriver&) = delete;

    EFI_HANDLE Handle() const { return handle_; }
    EFI_HANDLE Controller(std::size_t index) const { return controllers_[index]->handle; }
    EFI_DRIVER_HEALTH_STATUS State(std::size_t index) const { return controllers_[index]->config.state; }
    void SetState(std::size_t index, EFI_DRIVER_HEALTH_STATUS state) {
        controllers_[index]->config.state = state;
    }
    // The calls made: "GetHealthStatus" (with or without a controller), "Repair", "GetControllerName".
    const std::vector<std::string>& Calls() const { return calls_; }

private:
    struct ControllerRecord {
        HealthControllerConfig config;
        Bytes path;
        EFI_HANDLE handle = nullptr;
        std::vector<EFI_STRING_ID> message_ids;
        bool managed = false;
    };
    void Manage(ControllerRecord& controller);
    ControllerRecord* Find(EFI_HANDLE handle);
    EFI_STATUS GetHealthStatus(EFI_HANDLE controller, EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS* status,
                               EFI_DRIVER_HEALTH_HII_MESSAGE** messages, EFI_HII_HANDLE* form);
    EFI_STATUS Repair(EFI_HANDLE controller, EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify);

    dxe::DxeCore& core_;
    hii::HiiDatabase& database_;
    std::unique_ptr<DriverBinding>
        binding_; // the driver manages its controllers: a reconnect stops and starts it
    EFI_HANDLE handle_ = nullptr;
    std::vector<std::unique_ptr<ControllerRecord>> controllers_;
    struct HealthTable {
        EFI_DRIVER_HEALTH_PROTOCOL protocol;
        DriverHealthDriver* self;
    } health_{};
    struct NameTable {
        EFI_COMPONENT_NAME2_PROTOCOL protocol;
        DriverHealthDriver* self;
    } names_{};
    std::u16string driver_name_ = u"Health driver";
    std::vector<std::pair<std::string, std::u16string>> driver_names_in_;
    std::string languages_ = "en-US"; // "en-US;fr-FR;...": the component name protocol's SupportedLanguages
    EFI_HII_HANDLE strings_ = nullptr;
    EFI_HII_HANDLE form_ = nullptr;
    std::vector<std::string> calls_;
};

} // namespace simvm::devices
