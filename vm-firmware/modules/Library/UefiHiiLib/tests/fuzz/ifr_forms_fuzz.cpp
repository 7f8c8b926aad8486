// IFR opcode walks over a forms package from outside: the form-set look-up and opcode export of the HII
// helpers, the check and default engine of HiiConfigValueAction (which also parses the driver's results),
// and the stand-ins' walks for buffer stores and form defaults.
//
// Input: a 16-bit length, that many bytes of IFR, and then the driver's configuration results as 16-bit
// text (its header is put in front).
#include "hii_fuzz_firmware.h"

#include "hii/ifr_defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static hiifuzz::HiiFirmware firmware;
    if (size < 2) {
        return 0;
    }
    const std::size_t ifr_size = std::min<std::size_t>(data[0] | (data[1] << 8), size - 2);
    const std::vector<std::uint8_t> ifr(data + 2, data + 2 + ifr_size);
    const std::u16string results = hiifuzz::Text16(data + 2 + ifr_size, size - 2 - ifr_size);
    const auto forms = simvm::hii::testing::FormsPackage(ifr);

    (void)simvm::hii::BufferStoresOf(forms);
    (void)simvm::hii::DefaultsOf(forms, hiifuzz::kStoreGuid, u"Cfg");

    hiifuzz::PoolBalance balance(firmware.core);
    EFI_HII_HANDLE handle = firmware.Register({forms});
    if (handle == nullptr) {
        return 0;
    }
    UINT8* opcodes = nullptr;
    UINTN opcodes_size = 0;
    if (HiiFormSetOpCodesGet(handle, &opcodes, &opcodes_size) == EFI_SUCCESS) {
        hiifuzz::Free(opcodes);
    }
    // The front page's class: a form set of it is what the boot manager looks up.
    static const EFI_GUID kFrontPageClass = {
        0x93039971, 0x8545, 0x4B04, {0xB4, 0x5E, 0x32, 0xEB, 0x83, 0x26, 0x04, 0x0E}};
    EFI_GUID form_set{};
    EFI_STRING_ID title = 0;
    EFI_STRING_ID help = 0;
    (void)HiiFormSetLookup(handle, &kFrontPageClass, &form_set, &title, &help);

    firmware.driver->use_forced_body = true;
    firmware.driver->forced_body = results;
    std::u16string request = firmware.Header();
    (void)HiiConfigValueAction(request.data(), 0, HII_VALUE_ACTION_CHECK);
    (void)HiiConfigValueAction(request.data(), 0, HII_VALUE_ACTION_SET_DEFAULTS);
    (void)HiiConfigValueAction(nullptr, 0, HII_VALUE_ACTION_CHECK);
    firmware.driver->use_forced_body = false;
    firmware.Remove(handle);
    return 0;
}
