// A graphics output stand-in that a driver meets after it started: Install() puts a graphics output
// protocol with the given modes on a new handle (no modes: MaxMode 0). Every QueryMode is logged, and one
// mode's query can be made to fail.
#pragma once

#include "dxe/dxe_core.h"

#include "Protocol/GraphicsOutput.h"

#include <optional>
#include <utility>
#include <vector>

namespace simvm::devices {

class GraphicsOutputStandIn {
public:
    GraphicsOutputStandIn(dxe::DxeCore& core, std::vector<std::pair<UINT32, UINT32>> modes);
    ~GraphicsOutputStandIn();
    GraphicsOutputStandIn(const GraphicsOutputStandIn&) = delete;
    GraphicsOutputStandIn& operator=(const GraphicsOutputStandIn&) = delete;

    void Install();
    EFI_HANDLE Handle() const { return handle_; }
    // Fault injection: QueryMode of this mode answers EFI_DEVICE_ERROR.
    void FailQueryMode(UINT32 mode) { failing_mode_ = mode; }
    const std::vector<UINT32>& QueryModeCalls() const { return query_mode_calls_; }

private:
    struct Table {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        GraphicsOutputStandIn* self;
    };
    dxe::DxeCore& core_;
    std::vector<std::pair<UINT32, UINT32>> modes_;
    Table table_{};
    EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
    EFI_HANDLE handle_ = nullptr;
    std::optional<UINT32> failing_mode_;
    std::vector<UINT32> query_mode_calls_;
};

} // namespace simvm::devices
