// The boot maintenance manager's library linked into the test inside a module frame over the DXE core, its
// variable store and the HII stand-ins, with helpers that store orders and load options.
#pragma once

#include "devpath/device_path_text.h"
#include "devpath/device_path_utilities.h"
#include "devpath/tests/device_path_builder.h"
#include "dxe/dxe_core.h"
#include "hii/hii_stand_ins.h"
#include "machine.h"

#include "FrontMenuBuild.h"
#include "Library/ModuleEntryFrame.h"
#include "Library/UefiHiiServicesLib.h"
#include "Library/UefiLib.h"
#include "Protocol/DevicePathToText.h"
#include "Protocol/DevicePathUtilities.h"

#include "../BmmMenu.h"
#include "Library/UefiBootManagerLib.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// The extern keyword gives this const external linkage, so other translation units can refer to
// it. It is a definition and is not inline, so one translation unit per program can include this
// header.
extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainTdxBuild;
// The manager carries the file explorer, whose vendor path names FrontMenu's file.
extern "C" const EFI_GUID gEfiCallerIdGuid = {
    0x462CAA21, 0x7614, 0x4503, {0x83, 0x6E, 0x8A, 0xB6, 0xF4, 0x66, 0x23, 0x31}};

namespace bmm_test {

using simvm::devpath::testing::PathBuilder;
using simvm::devpath::testing::Wide;

// The entry frame takes a plain function pointer, which cannot carry captures, so InModule parks
// the test's body here for ModuleMain to call.
inline std::function<void()> gModuleBody;

// Returns success whatever the body found: a failed expectation reaches the test through
// GoogleTest and not through this status.
inline EFI_STATUS EFIAPI ModuleMain(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
    gModuleBody();
    return EFI_SUCCESS;
}

inline std::vector<std::uint8_t> FilePath(const char* name) {
    return PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, Wide(name)).End();
}

// Lays out a load option: attributes in bytes 0 to 3, path length in 4 and 5, the zero-terminated
// description from 6, then the path. For "Disk" the text takes 10 bytes, so the path starts at 16.
// The stated length is a separate argument, which lets a test store one that does not match the
// path.
inline std::vector<std::uint8_t> OptionBytes(UINT32 attributes, const std::u16string& description,
                                             const std::vector<std::uint8_t>& path, UINT16 path_length) {
    std::vector<std::uint8_t> out(6);
    std::memcpy(out.data(), &attributes, 4);
    std::memcpy(out.data() + 4, &path_length, 2);
    for (char16_t ch : description + u'\0') {
        out.push_back(static_cast<std::uint8_t>(ch));
        out.push_back(static_cast<std::uint8_t>(ch >> 8));
    }
    out.insert(out.end(), path.begin(), path.end());
    return out;
}

class BmmFixture : public ::testing::Test {
protected:
    void SetUp() override {
        simvm::machine().reset();
        // A dead loop in the code under test becomes a test failure that shows the debug console's
        // output.
        simvm::machine().set_dead_loop_handler([](const simvm::DeadLoopStop&) -> bool {
            ADD_FAILURE() << simvm::machine().debug_console().output();
            return true;
        });
        core_ = std::make_unique<simvm::dxe::DxeCore>();
        // Both installs go through image_, which starts null; the same handle is later given to
        // the entry frame and to the manager's constructor.
        core_->InstallProtocol(&image_, gEfiDevicePathUtilitiesProtocolGuid,
                               simvm::devpath::DevicePathUtilities());
        core_->InstallProtocol(&image_, gEfiDevicePathToTextProtocolGuid, simvm::devpath::DevicePathToText());
        hii_ = std::make_unique<simvm::hii::HiiStandIns>(*core_);
    }
    void TearDown() override {
        hii_.reset();
        core_.reset();
    }

    void InModule(std::function<void()> body) {
        gModuleBody = std::move(body);
        static constexpr ENTRY_FRAME_LIBRARY kLibraries[] = {
            ENTRY_FRAME_RUNTIME_SERVICES,
            ENTRY_FRAME_DEVICE_PATHS,
            ENTRY_FRAME_HOB_LIST,
            ENTRY_FRAME_DXE_SERVICES,
            {HiiServicesLibConstructor, ENTRY_FRAME_CHECK::None}};
        static constexpr ENTRY_FRAME kFrame = {
            ENTRY_FRAME_KIND::Application, FALSE, kLibraries, ModuleMain, NULL, {}};
        EntryFrameRun(&kFrame, image_, core_->SystemTable());
    }

    void Set(const std::u16string& name, const std::vector<std::uint8_t>& data) {
        // A fatal assertion here leaves just this helper; the test that called it goes on.
        ASSERT_EQ(core_->Variables().SetUnlogged(name.c_str(), &gEfiGlobalVariableGuid, 7, data.size(),
                                                 data.data()),
                  EFI_SUCCESS);
    }
    // Stores 16-bit numbers back to back: {2, 0} becomes the bytes 02 00 00 00. A list of one also
    // serves for "BootNext".
    void SetOrder(const std::u16string& name, const std::vector<UINT16>& order) {
        std::vector<std::uint8_t> bytes(order.size() * 2);
        std::memcpy(bytes.data(), order.data(), bytes.size());
        Set(name, bytes);
    }
    void SetOption(const std::u16string& name, UINT32 attributes, const std::u16string& description,
                   const char* file) {
        auto path = FilePath(file);
        Set(name, OptionBytes(attributes, description, path, static_cast<UINT16>(path.size())));
    }

    // Runs Body with the manager constructed (and destroyed after it).
    void WithManager(const std::function<void(BMM_CALLBACK_DATA&)>& body) {
        InModule([&] {
            // An assertion that fails inside body returns from body alone, so the destructor below
            // still runs. One that fails here leaves the lambda before the destructor.
            ASSERT_EQ(BootMaintenanceManagerUiLibConstructor(image_, core_->SystemTable()), EFI_SUCCESS);
            ASSERT_NE(gBmmCallback, nullptr);
            body(*gBmmCallback);
            BootMaintenanceManagerUiLibDestructor(image_, core_->SystemTable());
        });
        EXPECT_EQ(gBmmCallback, nullptr);
    }
    static EFI_HII_CONFIG_ACCESS_PROTOCOL* Access(BMM_CALLBACK_DATA& data) { return &data.BmmConfigAccess; }

    // The option numbers and descriptions of a menu.
    static std::vector<std::pair<UINTN, std::u16string>> Listed(BMM_MENU& menu) {
        std::vector<std::pair<UINTN, std::u16string>> out;
        for (UINTN i = 0; i < menu.MenuNumber; i++) {
            BMM_MENU_ENTRY* entry = BmmMenuEntryAt(&menu, i);
            out.emplace_back(entry->OptionNumber, entry->DisplayString);
        }
        return out;
    }

    std::unique_ptr<simvm::dxe::DxeCore> core_;
    std::unique_ptr<simvm::hii::HiiStandIns> hii_;
    EFI_HANDLE image_ = nullptr;
};

} // namespace bmm_test
