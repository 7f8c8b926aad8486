/*
 * Brings a shared object into the process, from a path or from bytes copied into an anonymous
 * memory file, and registers its load address under a name. The bytes route checks the ELF header,
 * tries the load once, then goes through the same constructor as the path route. Its own failures
 * come back as nullptr, while a failure inside the constructor ends the process.
 */
#include "module_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"

namespace simvm {

LoadedModule::LoadedModule(const std::string& path, std::string name) : Name(std::move(name)) {
    Handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Handle == nullptr) {
        std::fprintf(stderr, "sim/vm: cannot load module %s: %s\n", path.c_str(), dlerror());
        std::abort();
    }
    link_map* map = nullptr;
    if (dlinfo(Handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        std::fprintf(stderr, "sim/vm: no link map for module %s\n", path.c_str());
        std::abort();
    }
    Base = reinterpret_cast<const void*>(map->l_addr);
    machine().modules().name_object(Base, Name);
}

LoadedModule::~LoadedModule() {
    // The registration goes before the object does: once dlclose has unmapped it, another object
    // may be loaded at the same address and would be reported under this name.
    machine().modules().forget_object(Base);
    dlclose(Handle);
    if (ObjectFd >= 0) {
        close(ObjectFd);
    }
}

std::unique_ptr<LoadedModule> LoadedModule::FromBytes(std::span<const std::uint8_t> bytes, std::string name) {
    Elf64_Ehdr header{};
    if (bytes.size() < sizeof(header)) {
        return nullptr;
    }
    std::memcpy(&header, bytes.data(), sizeof(header));
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_type != ET_DYN || header.e_machine != EM_X86_64 || header.e_entry == 0) {
        return nullptr;
    }
    const int fd = memfd_create("firmware-module", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // write may take fewer bytes than asked, so the loop goes on from the count so far; zero or an
    // error gives up.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n <= 0) {
            close(fd);
            return nullptr;
        }
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    // A first open tells a loadable object from a broken one without ending the process; the loader's own
    // open then shares it.
    void* probe = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (probe == nullptr) {
        close(fd);
        return nullptr;
    }
    auto module = std::make_unique<LoadedModule>(path, std::move(name));
    // The module holds its own handle by now, so dropping the probe's leaves the object mapped.
    dlclose(probe);
    module->ObjectFd = fd;
    // e_entry is relative to the load base: with Base 0x7f0000000000 and e_entry 0x1040 the result
    // is 0x7f0000001040.
    module->EntryAddress = reinterpret_cast<std::uintptr_t>(module->Base) + header.e_entry;
    return module;
}

void* LoadedModule::symbol(const char* symbol_name) const {
    void* address = dlsym(Handle, symbol_name);
    if (address == nullptr) {
        std::fprintf(stderr, "sim/vm: module %s exports no %s\n", Name.c_str(), symbol_name);
        std::abort();
    }
    return address;
}

} // namespace simvm
