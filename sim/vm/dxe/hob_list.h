// The HOB list handed to DXE: a hand-off HOB, the HOBs a test adds, and the end HOB, in one contiguous
// 8-byte-aligned buffer that is republished as the HOB-list configuration table after every change.
#pragma once

#include "Pi/PiHob.h"

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace simvm::dxe {

class HobList {
public:
    HobList();

    void AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data);
    // Adds a HOB as raw bytes (a header of any type and length, for malformed lists).
    void AddRawHob(std::span<const std::uint8_t> bytes);
    void Clear();
    // The boot mode the hand-off HOB reports (0: full configuration).
    void SetBootMode(UINT32 mode);

    void* Start() { return words_.data(); }
    std::size_t Size() const { return words_.size() * 8; }
    void SetPublisher(std::function<void(void*)> publish) { publish_ = std::move(publish); }

private:
    void Rebuild();

    std::vector<std::vector<std::uint8_t>> hobs_;
    std::vector<std::uint64_t> words_;
    UINT32 boot_mode_ = 0;
    std::function<void(void*)> publish_;
};

} // namespace simvm::dxe
