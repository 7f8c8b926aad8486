// Stand-in for the firmware's device path utilities protocol. Results are pool memory of the current DXE
// core.
#pragma once

#include "Protocol/DevicePathUtilities.h"

namespace simvm::devpath {

// The protocol's function table; install it with the core's InstallProtocol.
EFI_DEVICE_PATH_UTILITIES_PROTOCOL* DevicePathUtilities();

} // namespace simvm::devpath
