// How a handle search gives its result to the caller (LocateHandle in the boot services and in SMM):
// EFI_NOT_FOUND for none, the size needed and EFI_BUFFER_TOO_SMALL when the buffer is too small,
// EFI_INVALID_PARAMETER without a buffer, else the handles and their size.
#pragma once

#include <cstring>
#include <vector>

#include "Uefi/UefiBaseType.h"

namespace simvm::dxe {

inline EFI_STATUS HandOutHandles(const std::vector<EFI_HANDLE>& found, UINTN* size, EFI_HANDLE* buffer) {
    if (found.empty()) {
        return EFI_NOT_FOUND;
    }
    const UINTN needed = found.size() * sizeof(EFI_HANDLE);
    if (*size < needed) {
        *size = needed;
        return EFI_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    std::memcpy(buffer, found.data(), needed);
    *size = needed;
    return EFI_SUCCESS;
}

} // namespace simvm::dxe
