#include "module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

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
    machine().modules().forget_object(Base);
    dlclose(Handle);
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
