// Stand-in for the device-path-to-text protocol. Nodes are written in the UEFI text forms; instances are
// separated by ',' and nodes by '/'. Results of the protocol are 16-bit pool memory of the current DXE core.
#pragma once

#include "Protocol/DevicePathToText.h"

#include <optional>
#include <string>

namespace simvm::devpath {

// The text of one node, or of a whole path; nothing for a malformed path.
std::string NodeToText(const EFI_DEVICE_PATH_PROTOCOL* node);
std::optional<std::string> PathToText(const EFI_DEVICE_PATH_PROTOCOL* path);

EFI_DEVICE_PATH_TO_TEXT_PROTOCOL* DevicePathToText();

// A GUID in the registry form with lower-case digits, as the text forms write it.
std::string GuidText(const EFI_GUID& guid);

} // namespace simvm::devpath
