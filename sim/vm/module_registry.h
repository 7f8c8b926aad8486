// Which module executed an instruction: each module is its own shared object, so the code address of the
// caller tells the module. A loader names the objects it loads; any other object is known by its file name.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

namespace simvm {

class ModuleRegistry {
public:
    void name_object(const void* object_base, std::string name) {
        std::unique_lock<std::shared_mutex> guard(Lock);
        Names[object_base] = std::move(name);
        ByCodeAddress.clear();
    }
    void forget_object(const void* object_base);
    // The module whose code contains the address. Safe from any thread.
    [[nodiscard]] const std::string& module_at(const void* code_address);

private:
    const std::string& look_up(const void* code_address);

    std::map<const void*, std::string> Names;
    // The answers given so far: every port and MMIO access asks, from a few call sites, and the dynamic
    // loader's look-up is slow. Forgotten whenever an object is named or forgotten.
    std::unordered_map<const void*, const std::string*> ByCodeAddress;
    std::string Unknown = "?";
    // Every processor's thread asks: look-ups share the lock, new answers and naming take it alone.
    std::shared_mutex Lock;
};

} // namespace simvm
