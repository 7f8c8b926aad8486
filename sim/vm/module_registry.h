// Which module executed an instruction: each module is its own shared object, so the code address of the
// caller tells the module. A loader names the objects it loads; any other object is known by its file name.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace simvm {

class ModuleRegistry {
public:
    void name_object(const void* object_base, std::string name) { Names[object_base] = std::move(name); }
    void forget_object(const void* object_base);
    // The module whose code contains the address.
    [[nodiscard]] const std::string& module_at(const void* code_address);

private:
    std::map<const void*, std::string> Names;
    std::string Unknown = "?";
};

} // namespace simvm
