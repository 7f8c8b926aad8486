/*
 * Plays a driver whose controllers have a scripted health, reported through driver health,
 * component name and driver binding protocols on one handle. The constructor makes the
 * controllers' handles first, then the binding, whose handle the other protocols, the controller
 * opens and the HII package lists all use. Each ControllerRecord holds the state that
 * GetHealthStatus reads and that Repair and a reconnect replace. Messages live as strings in the
 * HII database, so a status answer carries string IDs that refer to it. Calls to the health
 * functions and GetControllerName are logged in calls_.
 */
#include "devices/driver_health_driver.h"

#include <cstring>

namespace simvm::devices {

namespace {

// The header is a 16-byte GUID and a 32-bit length. The length is written last because it covers
// the header, the packages and the 4-byte end package: with no packages it is 20 + 4 = 24.
std::vector<std::uint8_t> PackageListOf(const EFI_GUID& guid,
                                        const std::vector<std::vector<std::uint8_t>>& packages) {
    std::vector<std::uint8_t> out(sizeof(EFI_HII_PACKAGE_LIST_HEADER));
    std::memcpy(out.data(), &guid, sizeof guid);
    for (const auto& package : packages) {
        out.insert(out.end(), package.begin(), package.end());
    }
    out.insert(out.end(), {4, 0, 0, EFI_HII_PACKAGE_END});
    const auto total = static_cast<std::uint32_t>(out.size());
    std::memcpy(out.data() + 16, &total, 4);
    return out;
}

// A forms package of one form set (the given GUID, of the given class) with one form holding one subtitle.
std::vector<std::uint8_t> ConfigurationForms(const EFI_GUID& guid, const EFI_GUID& class_guid) {
    // 0x80 opens a scope and 39 is this opcode's length: 2 bytes of header, 16 of GUID, 5 of
    // title, help and flags, 16 of class GUID. The class GUID thus starts at 2 + 16 + 5 = 23.
    std::vector<std::uint8_t> ifr = {EFI_IFR_FORM_SET_OP, 0x80 | 39};
    ifr.resize(2 + 16);
    std::memcpy(ifr.data() + 2, &guid, 16);
    // String 1 serves as title and as help; the last byte says that one class GUID follows.
    ifr.insert(ifr.end(), {1, 0, 1, 0, 1});
    ifr.resize(ifr.size() + 16);
    std::memcpy(ifr.data() + 23, &class_guid, 16);
    ifr.insert(ifr.end(), {EFI_IFR_FORM_OP, 0x86, 1, 0, 1, 0});
    ifr.insert(ifr.end(), {EFI_IFR_SUBTITLE_OP, 7, 1, 0, 0, 0, 0});
    // Two scopes are open, the form's and the form set's, so two end opcodes are needed.
    ifr.insert(ifr.end(), {EFI_IFR_END_OP, 2, EFI_IFR_END_OP, 2});
    std::vector<std::uint8_t> package(4);
    // The low 24 bits hold the length including this 4-byte header, the high 8 the type. The
    // opcodes take 39 + 6 + 7 + 4 = 56 bytes, so the length is 60.
    const auto header =
        static_cast<std::uint32_t>(4 + ifr.size()) | (std::uint32_t{EFI_HII_PACKAGE_FORMS} << 24);
    std::memcpy(package.data(), &header, 4);
    package.insert(package.end(), ifr.begin(), ifr.end());
    return package;
}

// The name for Language: English for "en-US", else the one of that language; nothing when there is none.
CHAR16* NameIn(std::u16string& english, std::vector<std::pair<std::string, std::u16string>>& others,
               const CHAR8* language) {
    // An empty English name means no name in any language, even if others has one. A result points
    // into the stored string, which must stay unchanged while a caller uses it.
    if (language == nullptr || english.empty()) {
        return nullptr;
    }
    if (std::strcmp(language, "en-US") == 0) {
        return english.data();
    }
    for (auto& [code, name] : others) {
        if (code == language) {
            return name.data();
        }
    }
    return nullptr;
}

void AddLanguages(std::string& languages, const std::vector<std::pair<std::string, std::u16string>>& names) {
    for (const auto& entry : names) {
        const std::string& code = entry.first;
        // The semicolons at both ends make this compare whole codes: with "en-US;fr" listed, "en"
        // is not found and gets added, while a second "fr" is skipped.
        const std::string listed = ";" + languages + ";";
        if (listed.find(";" + code + ";") == std::string::npos) {
            languages += ";" + code;
        }
    }
}

} // namespace

DriverHealthDriver::DriverHealthDriver(dxe::DxeCore& core, hii::HiiDatabase& database,
                                       DriverHealthConfig config, std::uint8_t index)
    : core_(core), database_(database) {
    // The messages and the controller names: one string package of the driver.
    hii::LanguageStrings strings;
    strings.language = "en-US";
    strings.strings.emplace_back(u"Health driver");
    for (std::size_t i = 0; i < config.controllers.size(); ++i) {
        auto controller = std::make_unique<ControllerRecord>();
        controller->config = std::move(config.controllers[i]);
        // index selects the device and i the function: for index 2, the second controller is
        // device 0x12, function 1.
        controller->path = Path(
            {PciRootNode(), PciNode(static_cast<std::uint8_t>(0x10 + index), static_cast<std::uint8_t>(i))});
        for (const auto& message : controller->config.messages) {
            strings.strings.emplace_back(message);
            // IDs count from 1, so the size after the append is the new string's ID: "Health
            // driver" has 1 and the first message gets 2.
            controller->message_ids.push_back(static_cast<EFI_STRING_ID>(strings.strings.size()));
        }
        MustInstall(core_, &controller->handle, gEfiDevicePathProtocolGuid, controller->path.data());
        controllers_.push_back(std::move(controller));
    }
    health_.self = this;
    health_.protocol.GetHealthStatus = [](EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE controller,
                                          EFI_HANDLE child, EFI_DRIVER_HEALTH_STATUS* status,
                                          EFI_DRIVER_HEALTH_HII_MESSAGE** messages,
                                          EFI_HII_HANDLE* form) EFIAPI {
        return reinterpret_cast<HealthTable*>(This)->self->GetHealthStatus(controller, child, status,
                                                                           messages, form);
    };
    health_.protocol.Repair = [](EFI_DRIVER_HEALTH_PROTOCOL* This, EFI_HANDLE controller, EFI_HANDLE,
                                 EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify) EFIAPI {
        return reinterpret_cast<HealthTable*>(This)->self->Repair(controller, notify);
    };
    driver_names_in_ = std::move(config.driver_names_in);
    AddLanguages(languages_, driver_names_in_);
    for (const auto& controller : controllers_) {
        AddLanguages(languages_, controller->config.names_in);
    }
    names_.self = this;
    // Taken only now that languages_ is complete, as appending could move its characters.
    names_.protocol.SupportedLanguages = languages_.data();
    names_.protocol.GetDriverName = [](EFI_COMPONENT_NAME_PROTOCOL* This, CHAR8* language, CHAR16** name)
                                        EFIAPI -> EFI_STATUS {
        DriverHealthDriver& self = *reinterpret_cast<NameTable*>(This)->self;
        CHAR16* found = NameIn(self.driver_name_, self.driver_names_in_, language);
        if (found == nullptr || name == nullptr) {
            return EFI_UNSUPPORTED;
        }
        *name = found;
        return EFI_SUCCESS;
    };
    names_.protocol.GetControllerName = [](EFI_COMPONENT_NAME_PROTOCOL* This, EFI_HANDLE controller,
                                           EFI_HANDLE, CHAR8* language, CHAR16** name) EFIAPI -> EFI_STATUS {
        DriverHealthDriver& self = *reinterpret_cast<NameTable*>(This)->self;
        self.calls_.push_back("GetControllerName");
        ControllerRecord* found = self.Find(controller);
        CHAR16* text =
            found == nullptr ? nullptr : NameIn(found->config.name, found->config.names_in, language);
        if (text == nullptr || name == nullptr) {
            return EFI_UNSUPPORTED;
        }
        *name = text;
        return EFI_SUCCESS;
    };
    binding_ = std::make_unique<DriverBinding>(
        core_, 0x10,
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            ControllerRecord* found = Find(controller);
            // Just this driver's own controllers qualify, and one it already manages is reported
            // as started.
            return found == nullptr ? EFI_UNSUPPORTED : found->managed ? EFI_ALREADY_STARTED : EFI_SUCCESS;
        },
        [this](EFI_HANDLE controller, EFI_DEVICE_PATH_PROTOCOL*) -> EFI_STATUS {
            ControllerRecord* found = Find(controller);
            Manage(*found);
            // A reconnect also changes the health, to whatever state the configuration gives for
            // it.
            found->config.state = found->config.after_reconnect;
            return EFI_SUCCESS;
        },
        [this](EFI_HANDLE controller, std::span<EFI_HANDLE>) -> EFI_STATUS {
            ControllerRecord* found = Find(controller);
            // Names the same agent and controller as the open in Manage, since a close is matched
            // to its open by them.
            core_.CloseProtocol(controller, gEfiDevicePathProtocolGuid, handle_, controller);
            found->managed = false;
            return EFI_SUCCESS;
        });
    // Manage opens the controllers with handle_ as the agent, so it has to be set before the loop
    // below.
    handle_ = binding_->Handle();
    MustInstall(core_, &handle_, gEfiDriverHealthProtocolGuid, &health_.protocol);
    MustInstall(core_, &handle_, gEfiComponentName2ProtocolGuid, &names_.protocol);
    // Calls Manage and not the start function, so the controllers keep their configured first
    // state instead of taking after_reconnect.
    for (auto& controller : controllers_) {
        Manage(*controller);
    }

    // index in the last byte keeps the package list GUIDs of drivers with different indexes apart.
    const EFI_GUID strings_guid = {
        0x5A1E0C3D, 0x2B4F, 0x4E6A, {0x9C, 0x8D, 0x7E, 0x6F, 0x5A, 0x4B, 0x3C, index}};
    auto list = PackageListOf(strings_guid, {hii::EncodeStringPackage(strings)});
    database_.NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(list.data()), handle_,
                             &strings_);
    if (config.configuration_form_set) {
        // The string package goes into this list too, since a form's string IDs are looked up in
        // the list it came with. When no class is configured, the form set's own GUID serves as
        // its class.
        auto forms = PackageListOf(
            *config.configuration_form_set,
            {ConfigurationForms(*config.configuration_form_set,
                                config.configuration_class.value_or(*config.configuration_form_set)),
             hii::EncodeStringPackage(strings)});
        database_.NewPackageList(reinterpret_cast<const EFI_HII_PACKAGE_LIST_HEADER*>(forms.data()), handle_,
                                 &form_);
    }
}

DriverHealthDriver::~DriverHealthDriver() {
    if (form_ != nullptr) {
        database_.RemovePackageList(form_);
    }
    if (strings_ != nullptr) {
        database_.RemovePackageList(strings_);
    }
    core_.UninstallProtocol(handle_, gEfiComponentName2ProtocolGuid, &names_.protocol);
    core_.UninstallProtocol(handle_, gEfiDriverHealthProtocolGuid, &health_.protocol);
    // The opens made by Manage are closed while handle_ still carries the binding and before the
    // device paths go. Uninstalling a path that a driver still holds open would make the DXE core
    // try to disconnect that driver first.
    for (auto& controller : controllers_) {
        if (controller->managed) {
            core_.CloseProtocol(controller->handle, gEfiDevicePathProtocolGuid, handle_, controller->handle);
        }
    }
    binding_.reset();
    for (auto& controller : controllers_) {
        if (core_.IsHandle(controller->handle)) {
            core_.UninstallProtocol(controller->handle, gEfiDevicePathProtocolGuid, controller->path.data());
        }
    }
}

DriverHealthDriver::ControllerRecord* DriverHealthDriver::Find(EFI_HANDLE handle) {
    for (auto& controller : controllers_) {
        if (controller->handle == handle) {
            return controller.get();
        }
    }
    return nullptr;
}

void DriverHealthDriver::Manage(ControllerRecord& controller) {
    void* interface = nullptr;
    // Opening BY_DRIVER is what makes the DXE core count this driver as managing the controller;
    // the returned interface is not used.
    core_.OpenProtocol(controller.handle, gEfiDevicePathProtocolGuid, &interface, handle_, controller.handle,
                       EFI_OPEN_PROTOCOL_BY_DRIVER);
    controller.managed = true;
}

EFI_STATUS DriverHealthDriver::GetHealthStatus(EFI_HANDLE controller, EFI_HANDLE child,
                                               EFI_DRIVER_HEALTH_STATUS* status,
                                               EFI_DRIVER_HEALTH_HII_MESSAGE** messages,
                                               EFI_HII_HANDLE* form) {
    // Logged before any check, so refused calls count too. A null controller asks about the driver
    // itself.
    calls_.push_back(controller == nullptr ? "GetHealthStatus(driver)" : "GetHealthStatus");
    if (status == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    // Cleared first, so that an early return leaves no stale pointers with the caller.
    if (messages != nullptr) {
        *messages = nullptr;
    }
    if (form != nullptr) {
        *form = nullptr;
    }
    if (controller == nullptr) {
        // The driver as a whole is as healthy as its least healthy controller.
        *status = EfiDriverHealthStatusHealthy;
        for (const auto& c : controllers_) {
            if (c->config.state != EfiDriverHealthStatusHealthy) {
                *status = c->config.state;
            }
        }
        // The driver-wide answer carries no messages or form, and child is not looked at.
        return EFI_SUCCESS;
    }
    ControllerRecord* found = Find(controller);
    // Health is kept per controller only, so a child handle is refused like an unknown controller.
    if (found == nullptr || child != nullptr) {
        return EFI_UNSUPPORTED;
    }
    *status = found->config.state;
    if (messages != nullptr && !found->message_ids.empty()) {
        void* block = nullptr;
        // One entry more than there are messages, for the terminator: two messages take three
        // entries. The list is pool memory because the protocol leaves freeing it to the caller.
        const UINTN size = (found->message_ids.size() + 1) * sizeof(EFI_DRIVER_HEALTH_HII_MESSAGE);
        if (core_.AllocatePool(EfiBootServicesData, size, &block) != EFI_SUCCESS) {
            return EFI_OUT_OF_RESOURCES;
        }
        auto* list = static_cast<EFI_DRIVER_HEALTH_HII_MESSAGE*>(block);
        for (std::size_t i = 0; i < found->message_ids.size(); ++i) {
            list[i] = {strings_, found->message_ids[i], i};
        }
        // A null HII handle marks the end of the list.
        list[found->message_ids.size()] = {nullptr, 0, 0};
        *messages = list;
    }
    if (form != nullptr && found->config.state == EfiDriverHealthStatusConfigurationRequired) {
        *form = form_;
    }
    return EFI_SUCCESS;
}

EFI_STATUS DriverHealthDriver::Repair(EFI_HANDLE controller, EFI_DRIVER_HEALTH_REPAIR_NOTIFY notify) {
    calls_.push_back("Repair");
    ControllerRecord* found = Find(controller);
    if (found == nullptr) {
        return EFI_UNSUPPORTED;
    }
    if (notify != nullptr) {
        // Progress is reported as step 1 of 2 and 2 of 2 before the state changes, so a status
        // query from inside notify still sees the old state.
        notify(1, 2);
        notify(2, 2);
    }
    // The outcome is scripted: the call succeeds even when after_repair is not a healthy state.
    found->config.state = found->config.after_repair;
    return EFI_SUCCESS;
}

} // namespace simvm::devices
