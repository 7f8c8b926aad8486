/*
 * Serves a graphics output protocol from a fixed list of resolutions with no display behind it.
 * The constructor fills the function table and the mode record but publishes nothing; the protocol
 * appears on a handle once Install() runs, and the destructor withdraws it only in that case.
 * QueryMode answers from the list while SetMode is refused, so the mode record keeps describing
 * the first entry.
 */
#include "devices/graphics_output.h"

namespace simvm::devices {

namespace {

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(const std::pair<UINT32, UINT32>& mode) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
    info.HorizontalResolution = mode.first;
    info.VerticalResolution = mode.second;
    info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    info.PixelsPerScanLine = mode.first;
    return info;
}

} // namespace

GraphicsOutputStandIn::GraphicsOutputStandIn(dxe::DxeCore& core, std::vector<std::pair<UINT32, UINT32>> modes)
    : core_(core), modes_(std::move(modes)) {
    table_.self = this;
    table_.protocol.QueryMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 number, UINTN* size,
                                   EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** info) EFIAPI -> EFI_STATUS {
        // The cast works because protocol is the first member of Table, so both share one address.
        GraphicsOutputStandIn& self = *reinterpret_cast<Table*>(This)->self;
        // Logged before the checks, so rejected and failing queries are in the log too.
        self.query_mode_calls_.push_back(number);
        if (size == nullptr || info == nullptr || number >= self.modes_.size()) {
            return EFI_INVALID_PARAMETER;
        }
        if (self.failing_mode_ == number) {
            return EFI_DEVICE_ERROR;
        }
        void* block = nullptr;
        // The caller gets a pool block of its own and has to free it.
        if (self.core_.AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION),
                                    &block) != EFI_SUCCESS) {
            return EFI_OUT_OF_RESOURCES;
        }
        *static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block) = InfoOf(self.modes_[number]);
        *size = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(block);
        return EFI_SUCCESS;
    };
    table_.protocol.SetMode = [](EFI_GRAPHICS_OUTPUT_PROTOCOL*, UINT32)
                                  EFIAPI -> EFI_STATUS { return EFI_UNSUPPORTED; };
    mode_.MaxMode = static_cast<UINT32>(modes_.size());
    if (!modes_.empty()) {
        info_ = InfoOf(modes_[0]);
    }
    // These pointers lead into this object, so it must keep its address while the protocol is
    // installed.
    mode_.Info = &info_;
    mode_.SizeOfInfo = sizeof(info_);
    table_.protocol.Mode = &mode_;
}

GraphicsOutputStandIn::~GraphicsOutputStandIn() {
    if (handle_ != nullptr) {
        core_.UninstallProtocol(handle_, gEfiGraphicsOutputProtocolGuid, &table_.protocol);
    }
}

void GraphicsOutputStandIn::Install() {
    core_.InstallProtocol(&handle_, gEfiGraphicsOutputProtocolGuid, &table_.protocol);
}

} // namespace simvm::devices
