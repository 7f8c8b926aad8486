// GUIDs as text, in the registry form 8C8CE578-8A3D-4F1C-9935-896185C32DD3 (upper case on output).
#pragma once

#include "Base.h"

#include <optional>
#include <string>
#include <string_view>

namespace simvm::pei {

std::optional<GUID> ParseGuid(std::string_view text);
std::string GuidText(const GUID& guid);
bool GuidEqual(const GUID& a, const GUID& b);

} // namespace simvm::pei
