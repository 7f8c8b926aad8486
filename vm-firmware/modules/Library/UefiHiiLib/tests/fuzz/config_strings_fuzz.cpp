// Configuration strings from outside: the routing stand-in's block conversions (ConfigToBlock,
// BlockToConfig), alternative configurations, extract and route of requests and results, and the HII
// helpers' parsers of elements, numbers, headers and requests.
//
// Input: the text (16-bit units); its bytes are also the block that BlockToConfig spells.
#include "hii_fuzz_firmware.h"

namespace {

constexpr std::size_t kBlockSize = 32;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static hiifuzz::HiiFirmware firmware;
    hiifuzz::PoolBalance balance(firmware.core);
    std::u16string text = hiifuzz::Text16(data, size);
    EFI_HII_CONFIG_ROUTING_PROTOCOL* routing = firmware.hii->Routing().Protocol();

    std::vector<UINT8> block(kBlockSize, 0);
    std::memcpy(block.data(), data, std::min(size, kBlockSize));
    EFI_STRING result = nullptr;
    EFI_STRING progress = nullptr;
    if (routing->BlockToConfig(routing, text.data(), block.data(), block.size(), &result, &progress) ==
        EFI_SUCCESS) {
        hiifuzz::Free(result);
    }
    UINTN block_size = block.size();
    (void)routing->ConfigToBlock(routing, text.data(), block.data(), &block_size, &progress);
    const UINT16 alt_id = 0;
    result = nullptr;
    if (routing->GetAltConfig(routing, text.data(), &hiifuzz::kStoreGuid, const_cast<CHAR16*>(u"Cfg"),
                              reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(hiifuzz::kDriverPath.data()),
                              &alt_id, &result) == EFI_SUCCESS) {
        hiifuzz::Free(result);
    }
    // A request and a configuration for the driver's store, the fuzzed elements after its header.
    std::u16string addressed = firmware.Header() + text;
    for (std::u16string* request : {&text, &addressed}) {
        result = nullptr;
        if (routing->ExtractConfig(routing, request->data(), &progress, &result) == EFI_SUCCESS) {
            hiifuzz::Free(result);
        }
        (void)routing->RouteConfig(routing, request->data(), &progress);
        (void)HiiConfigValueAction(request->data(), 0, HII_VALUE_ACTION_CHECK);
    }

    UINT64 value = 0;
    for (const CHAR16* key : {u"&OFFSET=", u"&WIDTH=", u"&VALUE="}) {
        (void)HiiConfigElementValueGet(key, text.data(), &value);
    }
    UINT8* number = nullptr;
    UINTN digits = 0;
    if (HiiConfigNumberParse(text.data(), &number, &digits) == EFI_SUCCESS) {
        hiifuzz::Free(number);
    }
    // Each two digits make a byte (four a character): the text's length in bytes is always room enough.
    std::vector<UINT8> converted(text.size() + 2, 0);
    for (UINT8 kind = 0; kind < 3; ++kind) {
        (void)HiiConfigStringToBuffer(converted.data(), kind, text.data());
    }
    std::u16string header = firmware.Header();
    (void)HiiConfigElementCompare(text.data(), header.data(), const_cast<CHAR16*>(u"GUID="),
                                  const_cast<CHAR16*>(u"&NAME="));
    (void)HiiConfigHeaderMatch(text.data(), &hiifuzz::kStoreGuid, u"Cfg");
    return 0;
}
