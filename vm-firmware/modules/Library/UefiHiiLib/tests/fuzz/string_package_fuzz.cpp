// HII package lists and string packages from outside: the database stand-in's package split and string
// package decoding, and the HII helpers' language list and string look-up over what was registered.
//
// Input: the packages of one list (each with its package header); the list header and the end package are
// put around them.
#include "hii_fuzz_firmware.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static hiifuzz::HiiFirmware firmware;
    const std::vector<std::uint8_t> body(data, data + size);
    std::vector<std::uint8_t> list = simvm::hii::testing::PackageList(hiifuzz::kListGuid, {body});
    if (auto packages = simvm::hii::SplitPackageList(simvm::hii::testing::AsList(list))) {
        for (const auto& package : *packages) {
            (void)simvm::hii::DecodeStringPackage(package);
        }
    }

    hiifuzz::PoolBalance balance(firmware.core);
    EFI_HII_HANDLE handle = firmware.Register({body});
    if (handle == nullptr) {
        return 0;
    }
    hiifuzz::Free(HiiSupportedLanguages(handle));
    for (EFI_STRING_ID id = 1; id <= 4; ++id) {
        hiifuzz::Free(HiiStringFetch(handle, id));
    }
    firmware.Remove(handle);
    return 0;
}
