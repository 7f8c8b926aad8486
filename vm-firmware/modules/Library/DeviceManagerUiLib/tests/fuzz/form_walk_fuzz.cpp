// The device manager's walk over other drivers' form sets from outside: a package list whose forms package
// is the input is registered for a driver whose path ends in a MAC node, and the three lists are built (the
// constructor builds the device list, the network-list goto and a MAC entry's goto build the others), so
// that the class GUIDs, titles and help strings are read from the input's form-set opcodes.
//
// Input: the IFR of the forms package.
#include "../../../UefiHiiLib/tests/fuzz/hii_fuzz_firmware.h"

#include "FrontMenuBuild.h"
#include "Library/DeviceManagerUiLib.h"
#include "Library/DxeServicesTableLib.h"
#include "Library/HobLib.h"

extern const FRONT_MENU_BUILD gFrontMenuBuild = kFrontMenuPlainTdxBuild;

namespace {

// The fuzz driver's path: a MAC node (address 52:54:00:12:34:56, interface type 1), then the end, so that
// its form sets count as network forms.
std::vector<std::uint8_t> MacDriverPath() {
    std::vector<std::uint8_t> path = {0x03, 0x0B, 37, 0, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    path.resize(4 + 32, 0);
    path.push_back(1);
    path.insert(path.end(), {0x7F, 0xFF, 4, 0});
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static hiifuzz::HiiFirmware firmware;
    // Connecting controllers reads the DXE services table.
    static const bool kServices =
        (HobLibConstructor(nullptr, gST), DxeServicesTableLibConstructor(nullptr, gST), true);
    (void)kServices;
    static simvm::hii::testing::BufferStoreDriver network(firmware.core, firmware.hii->Routing().Protocol(),
                                                          hiifuzz::kStoreGuid, u"Net", MacDriverPath(), 16);
    const std::vector<std::uint8_t> ifr(data, data + size);
    const auto forms = simvm::hii::testing::FormsPackage(ifr);
    const auto list = simvm::hii::testing::PackageList(hiifuzz::kListGuid, {forms});
    EFI_HII_HANDLE handle = nullptr;
    if (firmware.hii->Database().NewPackageList(simvm::hii::testing::AsList(list), network.handle, &handle) !=
        EFI_SUCCESS) {
        return 0;
    }
    DeviceManagerUiLibConstructor(nullptr, gST);
    EFI_IFR_TYPE_VALUE value{};
    EFI_BROWSER_ACTION_REQUEST request = EFI_BROWSER_ACTION_REQUEST_NONE;
    DeviceListCallback(nullptr, EFI_BROWSER_ACTION_CHANGING, 0x3FFF, 0, &value, &request);
    DeviceListCallback(nullptr, EFI_BROWSER_ACTION_CHANGING, 0x2000, 0, &value, &request);
    DeviceManagerUiLibDestructor(nullptr, gST);
    firmware.Remove(handle);
    return 0;
}
