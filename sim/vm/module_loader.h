// Loads a firmware module built as its own shared object, with its own copy of the base library and its
// own globals (RTLD_LOCAL), and names it for the devices that attribute output to modules. Unloading and
// loading again gives the module fresh globals, as a new boot would.
#pragma once

#include <string>

namespace simvm {

class LoadedModule {
public:
    LoadedModule(const std::string& path, std::string name);
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    [[nodiscard]] const std::string& name() const { return Name; }
    // The exported entry point; aborts with a message when the module has none of that name.
    [[nodiscard]] void* symbol(const char* symbol_name) const;
    template <typename F> [[nodiscard]] F* entry(const char* symbol_name) const {
        return reinterpret_cast<F*>(symbol(symbol_name));
    }

private:
    std::string Name;
    void* Handle = nullptr;
    const void* Base = nullptr;
};

} // namespace simvm
