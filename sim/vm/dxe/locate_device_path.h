// LocateDevicePath for the DXE core stand-in: the handle whose device path is the longest node-wise prefix of
// the given path, among the handles that carry the requested protocol.
#pragma once

#include "Protocol/DevicePath.h"
#include "Uefi/UefiSpec.h"

namespace simvm::dxe {

class DxeCore;

// The boot service itself (EFIAPI), working on the current core.
EFI_STATUS EFIAPI LocateDevicePathService(EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                          EFI_HANDLE* device);

// Puts LocateDevicePathService into the core's boot services table.
void InstallLocateDevicePath(DxeCore& core);

} // namespace simvm::dxe
