/*
 * Keeps each added HOB as its own zero-padded block and writes the whole list afresh on every
 * change: hand-off HOB, the blocks in the order added, end HOB. Rebuild may move the buffer, so an
 * address taken from Start() holds only until the next change; the publisher, if set, is then
 * given the new one. Setting a publisher publishes nothing by itself.
 */
#include "dxe/hob_list.h"

#include <cstring>

namespace simvm::dxe {

HobList::HobList() {
    Rebuild();
}

void HobList::AddGuidHob(const EFI_GUID& name, std::span<const std::uint8_t> data) {
    // The length covers header, data and padding to 8 bytes: 5 data bytes behind the 24-byte
    // header give 36 & ~7 = 32.
    const std::size_t length = (sizeof(EFI_HOB_GUID_TYPE) + data.size() + 7) & ~std::size_t{7};
    std::vector<std::uint8_t> hob(length, 0);
    EFI_HOB_GUID_TYPE header{{EFI_HOB_TYPE_GUID_EXTENSION, static_cast<UINT16>(length), 0}, name};
    std::memcpy(hob.data(), &header, sizeof(header));
    if (!data.empty()) {
        std::memcpy(hob.data() + sizeof(header), data.data(), data.size());
    }
    hobs_.push_back(std::move(hob));
    Rebuild();
}

void HobList::AddRawHob(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> hob(bytes.begin(), bytes.end());
    // Pads only the stored copy, 10 bytes to 16 say; the length field inside the bytes stays as
    // given.
    hob.resize((hob.size() + 7) & ~std::size_t{7}, 0);
    hobs_.push_back(std::move(hob));
    Rebuild();
}

void HobList::SetBootMode(UINT32 mode) {
    boot_mode_ = mode;
    Rebuild();
}

void HobList::Clear() {
    hobs_.clear();
    Rebuild();
}

void HobList::Rebuild() {
    std::size_t total = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + sizeof(EFI_HOB_GENERIC_HEADER);
    for (const auto& hob : hobs_) {
        total += hob.size();
    }
    words_.assign(total / 8, 0);
    auto* bytes = reinterpret_cast<std::uint8_t*>(words_.data());

    EFI_HOB_HANDOFF_INFO_TABLE handoff{};
    handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
    handoff.Version = 9;
    handoff.BootMode = boot_mode_;
    handoff.EfiEndOfHobList =
        reinterpret_cast<std::uintptr_t>(bytes + total - sizeof(EFI_HOB_GENERIC_HEADER));
    std::memcpy(bytes, &handoff, sizeof(handoff));
    std::size_t at = sizeof(handoff);
    for (const auto& hob : hobs_) {
        std::memcpy(bytes + at, hob.data(), hob.size());
        at += hob.size();
    }
    const EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
    std::memcpy(bytes + at, &end, sizeof(end));
    if (publish_) {
        publish_(Start());
    }
}

} // namespace simvm::dxe
