/*
 * Answers which module a code address belongs to, from a cache of earlier answers first and from
 * dladdr otherwise. The cache points into the strings of Names, so both change under the exclusive
 * lock.
 */
#include "module_registry.h"

#include <dlfcn.h>

namespace simvm {

void ModuleRegistry::forget_object(const void* object_base) {
    std::unique_lock<std::shared_mutex> guard(Lock);
    Names.erase(object_base);
    // Cached pointers to the erased string would dangle, so the answers go with it.
    ByCodeAddress.clear();
}

const std::string& ModuleRegistry::module_at(const void* code_address) {
    {
        std::shared_lock<std::shared_mutex> shared(Lock);
        if (auto known = ByCodeAddress.find(code_address); known != ByCodeAddress.end()) {
            return *known->second;
        }
    }
    std::unique_lock<std::shared_mutex> guard(Lock);
    // Another thread may have added the answer between the two locks.
    if (auto known = ByCodeAddress.find(code_address); known != ByCodeAddress.end()) {
        return *known->second;
    }
    const std::string& name = look_up(code_address);
    ByCodeAddress.emplace(code_address, &name);
    return name;
}

const std::string& ModuleRegistry::look_up(const void* code_address) {
    Dl_info info{};
    if (dladdr(code_address, &info) == 0 || info.dli_fbase == nullptr) {
        return Unknown;
    }
    auto it = Names.find(info.dli_fbase);
    if (it == Names.end()) {
        std::string file = info.dli_fname ? info.dli_fname : "?";
        const auto slash = file.rfind('/');
        // A path such as /lib/libc.so.6 is kept as libc.so.6.
        it = Names.emplace(info.dli_fbase, slash == std::string::npos ? file : file.substr(slash + 1)).first;
    }
    return it->second;
}

} // namespace simvm
