// The test side's handle on one loaded copy of the small test module (guest_module.cpp), which is built
// once per flavour as its own shared object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "guest_module_commands.h"
#include "module_loader.h"

using GuestModuleEntry = std::uint64_t
    __attribute__((ms_abi)) (std::uint64_t command, std::uint64_t a, std::uint64_t b, std::uint64_t c);

class GuestModule {
public:
    // Variant: plain, plain_b, plain_tdx, sev or tdx. Each load gives fresh module globals.
    explicit GuestModule(const std::string& variant)
        : Module(std::make_unique<simvm::LoadedModule>(
              std::string(VMBASE_TEST_MODULE_DIR) + "/vmbase_test_module_" + variant + ".so", variant)),
          Entry(Module->entry<GuestModuleEntry>("ModuleEntry")) {}

    std::uint64_t operator()(GuestModuleCommand command, std::uint64_t a = 0, std::uint64_t b = 0,
                             std::uint64_t c = 0) const {
        return Entry(static_cast<std::uint64_t>(command), a, b, c);
    }
    template <typename T> std::uint64_t ptr(const T* p) const { return reinterpret_cast<std::uintptr_t>(p); }
    const std::string& name() const { return Module->name(); }

private:
    std::unique_ptr<simvm::LoadedModule> Module;
    GuestModuleEntry* Entry;
};
