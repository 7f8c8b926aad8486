// The module load-file PPI (instance 1 of the load-file PPI, after the core's own): the system's modules
// stay shared objects, each wrapped by fv-build in a freeform-subtype-GUID section (the module wrapper GUID)
// behind a PE32+ header. Every load gets a fresh copy of the module, so a shadowed module has globals of
// its own; the answer is the header's address, the module's entry point and the section's authentication
// status.
#pragma once

#include "module_loader.h"

#include "Base.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace simvm::pei {

inline constexpr GUID kModuleWrapperGuid = {
    0x3C9F5E2A, 0x6B41, 0x4E8D, {0x9A, 0x17, 0x5D, 0x20, 0xC8, 0x4F, 0x6E, 0x11}};

void* ModuleLoadFilePpi();

// The shared object behind a wrapper section's data (the subtype GUID first), and the PE32+ header before it.
struct WrappedModule {
    const std::uint8_t* header = nullptr;
    std::uint32_t size_of_image = 0;
    std::span<const std::uint8_t> object;
};
bool WrappedModuleRead(std::span<const std::uint8_t> section_data, WrappedModule* module);

} // namespace simvm::pei
