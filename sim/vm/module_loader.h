// Loads a firmware module built as its own shared object, with its own copy of the base library and its
// own globals (RTLD_LOCAL), and names it for the devices that attribute output to modules. Unloading and
// loading again gives the module fresh globals, as a new boot would.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace simvm {

class LoadedModule {
public:
    LoadedModule(const std::string& path, std::string name);
    ~LoadedModule();
    // A fresh copy of the module whose shared-object bytes are given (a file of its own, so that every load
    // gets its own globals); nullptr when the bytes are not a loadable 64-bit x86 shared object with an
    // entry address.
    static std::unique_ptr<LoadedModule> FromBytes(std::span<const std::uint8_t> bytes, std::string name);
    // The ELF entry address of a module loaded from bytes, relocated (0 for a module loaded by path).
    [[nodiscard]] std::uint64_t entry_address() const { return EntryAddress; }
    [[nodiscard]] const void* base() const { return Base; }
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
    // A module loaded from bytes keeps its file open, so that no later module gets the same /proc/self/fd
    // name while this one is loaded (the dynamic loader would take it for this one).
    int ObjectFd = -1;
    std::uint64_t EntryAddress = 0;
};

} // namespace simvm
