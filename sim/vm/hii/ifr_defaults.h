// The defaults of a buffer store as a form's IFR declares them: default opcodes inside a question, the
// default flags of one-of options and the default bits of check boxes. Routing adds them to extracted
// settings as alternative configurations, one per default id.
#pragma once

#include "Uefi/UefiInternalFormRepresentation.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace simvm::hii {

struct DefaultValue {
    std::uint16_t width = 0;
    std::uint64_t value = 0;
};

// default id -> offset -> value
using StoreDefaults = std::map<std::uint16_t, std::map<std::uint16_t, DefaultValue>>;

struct IfrStore {
    EFI_GUID guid{};
    std::u16string name;
    std::uint16_t id = 0;
    std::uint16_t size = 0;
    bool variable = false;        // a UEFI variable store (0x26)
    std::uint32_t attributes = 0; // the variable's attributes
};

// The buffer stores (0x24) and UEFI variable stores (0x26) declared in a forms package (with its package
// header); an opcode whose length is below its header or past the package ends the walk.
std::vector<IfrStore> BufferStoresOf(const std::vector<std::uint8_t>& forms);

// The defaults of the store named by guid and name in a forms package; nothing when the store is not declared
// there or the IFR is malformed (an opcode of length 0, or one that runs past the package).
std::optional<StoreDefaults> DefaultsOf(const std::vector<std::uint8_t>& forms, const EFI_GUID& guid,
                                        const std::u16string& name);

} // namespace simvm::hii
