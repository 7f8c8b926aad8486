// The device path library's text conversion in the test module (fresh module globals for each test): the
// device-path-to-text protocol is looked up until it is found, then kept, and asked for the full form.
#include "probe_fixture.h"

#include "Protocol/DevicePathToText.h"

#include <cstring>

namespace probe_test {
namespace {

class DevicePathTextLookupTest : public ProbeFixture {
protected:
    static CHAR16* EFIAPI Convert(const EFI_DEVICE_PATH_PROTOCOL*, BOOLEAN display_only,
                                  BOOLEAN allow_shortcuts) {
        asked_.emplace_back(display_only, allow_shortcuts);
        void* text = nullptr;
        if (EFI_ERROR(
                simvm::dxe::DxeCore::Current().AllocatePool(EfiBootServicesData, sizeof(u"t"), &text))) {
            return nullptr;
        }
        std::memcpy(text, u"t", sizeof(u"t"));
        return static_cast<CHAR16*>(text);
    }
    std::size_t TextLookups() const {
        std::size_t n = 0;
        for (const auto& call : core_->ServiceCalls()) {
            n += call.service == "LocateProtocol" && call.protocol &&
                 simvm::dxe::operator==(*call.protocol, gEfiDevicePathToTextProtocolGuid);
        }
        return n;
    }
    static inline std::vector<std::pair<BOOLEAN, BOOLEAN>> asked_;
    EFI_DEVICE_PATH_TO_TEXT_PROTOCOL to_text_{nullptr, Convert};
    const std::uint8_t path_[4] = {0x7F, 0xFF, 4, 0};
};

TEST_F(DevicePathTextLookupTest, LooksAgainUntilFoundThenKeepsTheProtocol) {
    asked_.clear();
    Boot();
    ASSERT_EQ(Start(), EFI_SUCCESS);
    EXPECT_EQ(Run(TestProbeCommand::DevicePathToText, Ptr(path_)), 0u);
    EXPECT_EQ(TextLookups(), 1u);

    EFI_HANDLE handle = nullptr;
    ASSERT_EQ(core_->InstallProtocol(&handle, gEfiDevicePathToTextProtocolGuid, &to_text_), EFI_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        auto* text = reinterpret_cast<CHAR16*>(Run(TestProbeCommand::DevicePathToText, Ptr(path_)));
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::u16string(text), u"t");
        core_->FreePool(text);
    }
    EXPECT_EQ(TextLookups(), 2u); // looked up again after the miss, then kept
    // The full text form: neither display-only nor shortcuts.
    EXPECT_EQ(asked_, (std::vector<std::pair<BOOLEAN, BOOLEAN>>{{FALSE, FALSE}, {FALSE, FALSE}}));
}

} // namespace
} // namespace probe_test
